#!/usr/bin/python3
"""Turns tree_sweep's CSV into SVG plots and a ratio table.

    bench/tree/plot.py SWEEP_CSV OUT_DIR [MACHINE]

Writes OUT_DIR/sweep-<shape>.svg (ns per op against items, one panel per
operation, one line per structure), OUT_DIR/sweep-bytes.svg (bytes per item
against items, one panel per layout) and OUT_DIR/ratios.md (radix/JudyL per
cell against its goal: 0.8 for the workload step, 1.0 for the rest).
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

OPS = ["insert", "delete", "lookup present", "lookup absent", "successor step",
       "full walk", "filtered walk", "workload step"]
BYTES = ["bytes/item (own count)", "bytes/item (heap)"]
SHAPES = ["keychurn", "random64", "sequential", "scattered"]
STYLE = {"radix": dict(color="tab:blue", marker="o"), "JudyL": dict(color="tab:orange", marker="s")}


def load(path):
    data = defaultdict(dict)  # (shape, op, structure) -> {items: value}
    with open(path) as f:
        for row in csv.DictReader(f):
            data[(row["shape"], row["op"], row["structure"])][int(row["items"])] = float(row["value"])
    return data


def series(data, shape, op):
    for who in ("radix", "JudyL"):
        pts = data.get((shape, op, who))
        if pts:
            xs = sorted(pts)
            yield who, xs, [pts[x] for x in xs]


def plot_shape(data, shape, out, machine):
    fig, axes = plt.subplots(2, 4, figsize=(16, 7.5), constrained_layout=True)
    for ax, op in zip(axes.flat, OPS):
        for who, xs, ys in series(data, shape, op):
            ax.plot(xs, ys, label=who, **STYLE[who])
        ax.set_xscale("log", base=2)
        ax.set_ylim(bottom=0)
        ax.set_title(op)
        ax.set_xlabel("items")
        ax.set_ylabel("ns per op" if "walk" not in op else "ns per item visited")
        ax.grid(True, alpha=0.3)
    axes.flat[0].legend()
    fig.suptitle(f"radix tree vs JudyL, {shape} keys ({machine})")
    fig.savefig(out)
    plt.close(fig)


def plot_bytes(data, out, machine):
    fig, axes = plt.subplots(1, 4, figsize=(16, 4), constrained_layout=True)
    for ax, shape in zip(axes, SHAPES):
        for op, dash in zip(BYTES, ("-", "--")):
            for who, xs, ys in series(data, shape, op):
                ax.plot(xs, ys, linestyle=dash, label=f"{who}, {op.split('(')[1][:-1]}", **STYLE[who])
        ax.set_xscale("log", base=2)
        ax.set_ylim(bottom=0)
        ax.set_title(shape)
        ax.set_xlabel("items")
        ax.set_ylabel("bytes per item")
        ax.grid(True, alpha=0.3)
    axes[0].legend(fontsize="small")
    fig.suptitle(f"memory per item, radix tree vs JudyL ({machine})")
    fig.savefig(out)
    plt.close(fig)


def ratios(data, out):
    lines = []
    sizes = sorted({n for pts in data.values() for n in pts})
    head = "| layout | op | " + " | ".join(f"2^{n.bit_length() - 1}" for n in sizes) + " | goal |"
    lines += [head, "|" + "---|" * (len(sizes) + 3)]
    missed = 0
    for shape in SHAPES:
        for op in OPS + BYTES:
            a, b = data.get((shape, op, "radix"), {}), data.get((shape, op, "JudyL"), {})
            if not a:
                continue
            goal = 0.8 if op == "workload step" else 1.0
            cells = []
            for n in sizes:
                if n in a and n in b and b[n] > 0:
                    r = a[n] / b[n]
                    miss = r > goal
                    missed += miss
                    cells.append(f"**{r:.2f}**" if miss else f"{r:.2f}")
                else:
                    cells.append("-")
            lines.append(f"| {shape} | {op} | " + " | ".join(cells) + f" | ≤{goal} |")
    lines.append("")
    lines.append(f"{missed} cells miss their goal (bold).")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    return "\n".join(lines)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    data = load(sys.argv[1])
    out = sys.argv[2]
    machine = sys.argv[3] if len(sys.argv) > 3 else "unnamed machine"
    for shape in SHAPES:
        plot_shape(data, shape, f"{out}/sweep-{shape}.svg", machine)
    plot_bytes(data, f"{out}/sweep-bytes.svg", machine)
    print(ratios(data, f"{out}/ratios.md"))


if __name__ == "__main__":
    main()
