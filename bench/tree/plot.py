#!/usr/bin/python3
"""Turns tree_sweep's CSV into SVG plots and a ratio table.

    bench/tree/plot.py SWEEP_CSV OUT_DIR [RUN_NOTES]

The CSV may carry a sixth column, repeat, as sweep.sh writes it: the same
measurements taken again later in the run. A plotted point is then the
median of its repeats, and a ratio is taken within each repeat (tree and
peer taking turns phase by phase) and shown as the median of those; a
cell meets or misses its goal only when every repeat says so, and is
undecided otherwise, with the repeats' range beside it.

RUN_NOTES is the file sweep.sh writes beside the CSV (machine, load,
settings); its lines head ratios.md and name the machine in the plots.

Writes OUT_DIR/sweep-<shape>.svg (ns per op against items, one panel per
operation, one line per structure, hot passes dashed), OUT_DIR/sweep-bytes.svg
(bytes per item against items, one panel per layout) and OUT_DIR/ratios.md:
the radix tree against the best library peer in each cell and the other
goals, each cell marked met or missed, then the tree against each peer.

The library peers are JudyL and the maps called through a shared object, as
the tree is: those are what a library chosen at run time can offer. The maps
used inline by the caller are shown beside them for information and judge
nothing, as does the sorted array of the walks' floor (FLOOR below).
"""
import csv
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TREE = "radix"
LIBRARY_PEERS = ["JudyL", "std::map (called)", "absl::btree_map (called)"]
INLINE = ["std::map", "absl::btree_map"]
PEERS = LIBRARY_PEERS + INLINE
# Not a peer: the items in one array behind the same calls, both walks only.
# What a walk by steps costs over a callback walk even when a step costs
# next to nothing, shown beside the tree's own ratio.
FLOOR = "sorted array (called)"
SHORT = {"JudyL": "J", "std::map (called)": "M", "absl::btree_map (called)": "B",
         "std::map": "Mi", "absl::btree_map": "Bi"}
OPS = ["insert", "delete", "lookup present", "lookup absent", "successor step", "workload step",
       "walk by callback", "walk by iterator", "filtered walk", "remove tags 0+1", "remove the rest"]
# Passes that visit each item once, each against a callback walk of the items it
# hands over: the whole tree's for the iterator walk, a tree of just those items
# for the others.
PASSES = ["walk by iterator", "filtered walk", "remove tags 0+1", "remove the rest"]
SAME_ITEMS = "callback walk of the same items as "
HOT = " (hot)"
BYTES = ["bytes/item (heap)", "bytes/item (own count)"]
SHAPES = ["keychurn", "random64", "sequential", "scattered"]
STYLE = {
    TREE: dict(color="tab:blue", marker="o"),
    "JudyL": dict(color="tab:orange", marker="s"),
    "std::map (called)": dict(color="tab:green", marker="^"),
    "absl::btree_map (called)": dict(color="tab:red", marker="D"),
    # The inline maps judge nothing: thin and pale, beside their called twins.
    "std::map": dict(color="tab:olive", marker="v", linewidth=0.8, markersize=4),
    "absl::btree_map": dict(color="tab:pink", marker="d", linewidth=0.8, markersize=4),
    FLOOR: dict(color="tab:gray", marker=".", linewidth=0.8, markersize=4),
}


def yardstick(op):
    return "walk by callback" if op == "walk by iterator" else SAME_ITEMS + op


def load(path):
    data = defaultdict(dict)  # (shape, op, structure) -> {items: {repeat: value}}
    with open(path) as f:
        for row in csv.DictReader(f):
            at = data[(row["shape"], row["op"], row["structure"])].setdefault(int(row["items"]), {})
            at[int(row.get("repeat") or 1)] = float(row["value"])
    return data


def per_repeat(a, b):
    """a over b in each repeat both have, b positive; empty when none."""
    return [a[r] / b[r] for r in sorted(a) if r in b and b[r] > 0]


def load_notes(path):
    if not path:
        return []
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def machine_of(notes):
    for line in notes:
        if line.startswith("machine:"):
            return line.split(":", 1)[1].strip()
    return "unnamed machine"


def structures(data):
    present = {who for (_, _, who) in data}
    return [w for w in [TREE] + PEERS + [FLOOR] if w in present]


def series(data, shape, op, who):
    pts = data.get((shape, op, who))
    if pts:
        xs = sorted(pts)
        return xs, [statistics.median(pts[x].values()) for x in xs]
    return None


def plot_shape(data, shape, out, machine):
    fig, axes = plt.subplots(3, 4, figsize=(18, 12), constrained_layout=True)
    for ax, op in zip(axes.flat, OPS):
        for who in structures(data):
            s = series(data, shape, op, who)
            if s:
                ax.plot(*s, label=who, **STYLE[who])
            s = series(data, shape, op + HOT, who)
            if s:
                ax.plot(*s, linestyle="--", alpha=0.6, label=f"{who}, hot", **STYLE[who])
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_title(op)
        ax.set_xlabel("items")
        ax.set_ylabel("ns per item handed over" if "walk" in op or "remove" in op else "ns per op")
        ax.grid(True, which="both", alpha=0.3)
    legend = axes.flat[-1]
    legend.axis("off")
    handles, labels = [], []
    for ax in axes.flat[:len(OPS)]:
        for h, label in zip(*ax.get_legend_handles_labels()):
            if label not in labels:
                handles.append(h)
                labels.append(label)
    legend.legend(handles, labels, loc="center", title="solid: from cold caches; dashed: hot")
    fig.suptitle(f"radix tree and its peers, {shape} keys (log scales; {machine})")
    fig.savefig(out)
    plt.close(fig)


def plot_bytes(data, out, machine):
    fig, axes = plt.subplots(1, 4, figsize=(18, 4.5), constrained_layout=True)
    for ax, shape in zip(axes, SHAPES):
        for op, dash in zip(BYTES, ("-", "--")):
            for who in structures(data):
                s = series(data, shape, op, who)
                if s:
                    ax.plot(*s, linestyle=dash, label=f"{who}, {op.split('(')[1][:-1]}", **STYLE[who])
        ax.set_xscale("log", base=2)
        ax.set_ylim(bottom=0)
        ax.set_title(shape)
        ax.set_xlabel("items")
        ax.set_ylabel("bytes per item")
        ax.grid(True, alpha=0.3)
    for ax in axes:
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small")
            break
    fig.suptitle(f"memory per item, radix tree and its peers ({machine})")
    fig.savefig(out)
    plt.close(fig)


class Table:
    """One markdown table of ratios, each cell marked against its goal."""

    def __init__(self, sizes):
        self.sizes = sizes
        self.lines = ["| layout | op | " + " | ".join(f"2^{n.bit_length() - 1}" for n in sizes) + " | goal |",
                      "|" + "---|" * (len(sizes) + 3)]
        self.met = self.missed = self.undecided = 0

    def row(self, shape, label, cell_of, goal):
        cells = []
        for n in self.sizes:
            got = cell_of(n)
            if got is None:
                cells.append("-")
                continue
            ratios, note, aside = got
            lo, hi = min(ratios), max(ratios)
            text = f"{statistics.median(ratios):.2f}{note}"
            if hi <= goal:
                self.met += 1
                cells.append(f"{text} ✓{aside}")
            elif lo > goal:
                self.missed += 1
                cells.append(f"**{text} ✗**{aside}")
            else:
                self.undecided += 1
                cells.append(f"{text} ? {lo:.2f}–{hi:.2f}{aside}")
        if any(c != "-" for c in cells):
            self.lines.append(f"| {shape} | {label} | " + " | ".join(cells) + f" | ≤{goal} |")

    def text(self):
        return "\n".join(self.lines) + (f"\n\n{self.met} cells met, {self.missed} missed (bold, ✗), "
                                        f"{self.undecided} undecided (?, the repeats' range after it).\n")

    def counts(self):
        return f"{self.met} met, {self.missed} missed, {self.undecided} undecided"


def best_peer(data, shape, op, n, peers):
    """The peers' best figure at n in each repeat, and the peer best by median."""
    have = [p for p in peers if n in data.get((shape, op, p), {})]
    if not have:
        return None
    at = {p: data[(shape, op, p)][n] for p in have}
    best = {r: min(at[p][r] for p in have if r in at[p]) for r in {r for p in have for r in at[p]}}
    return best, min(have, key=lambda p: statistics.median(at[p].values()))


def ratios(data, notes):
    sizes = sorted({n for pts in data.values() for n in pts})
    peers = [p for p in structures(data) if p not in (TREE, FLOOR)]
    library = [p for p in peers if p in LIBRARY_PEERS]
    inline = [p for p in peers if p in INLINE]
    out = ["# Tree sweep: ratios against the goals", ""]
    out += [f"- {line}" for line in notes]
    repeats = max((r for pts in data.values() for by in pts.values() for r in by), default=1)
    out += ["", "Each figure is the radix tree's, divided by another; ✓ marks a cell that meets its goal,",
            "bold and ✗ one that misses it. All from one run of `bench/tree/sweep.sh`; the raw",
            "figures are in `sweep.csv`."]
    if repeats > 1:
        out += [f"The run measured everything {repeats} times over, each time every layout and size in turn.",
                "A figure is the median of the ratios of those repeats, each ratio within one repeat; a cell",
                "is met or missed only when every repeat says so, and undecided (?) otherwise, the repeats'",
                "range after the mark."]
    out.append("")

    def vs_best(shape, op, only=None, beside=()):
        tree = data.get((shape, op, TREE), {})

        def cell(n):
            b = best_peer(data, shape, op, n, only or library)
            got = per_repeat(tree[n], b[0]) if n in tree and b else []
            if not got:
                return None
            aside = ""
            i = best_peer(data, shape, op, n, beside) if beside else None
            if i and (inl := per_repeat(tree[n], i[0])):
                aside = f" · {statistics.median(inl):.2f} {SHORT[i[1]]}"
            return got, f" {SHORT[b[1]]}", aside
        return cell

    inline_note = ("After the dot, for information and judging nothing: the tree over the faster of the maps "
                   "used inline by the caller (" + ", ".join(f"{SHORT[p]} {p}" for p in inline) +
                   "), which no library chosen at run time can offer." if inline else "")
    out += ["## Every operation against the best library peer", "",
            "The tree's time over the smallest of the library peers' (" +
            ", ".join(f"{SHORT[p]} {p}" for p in library) + ") in the same cell; the letter names that peer.",
            "The maps are called as the tree is: through a C ABI in a shared object of their own, with the",
            "tree's caller code. " + inline_note,
            "Operations on one item are ns per op; walks and removal passes ns per item handed to the caller.",
            ""]
    def fill(rows, goal):
        t = Table(sizes)
        for shape, label, cell in rows:
            t.row(shape, label, cell, goal)
        return t

    def vs_walk(shape, op, walk, who=TREE):
        a, b = data.get((shape, op, who), {}), data.get((shape, walk, who), {})
        def cell(n):
            got = per_repeat(a[n], b[n]) if n in a and n in b else []
            if not got:
                return None
            aside = ""
            if who == TREE and op.startswith("walk by iterator"):
                floor = vs_walk(shape, op, walk, FLOOR)(n)
                aside = f" · floor {statistics.median(floor[0]):.2f}" if floor else ""
            return got, "", aside
        return cell

    t = fill([(sh, o, vs_best(sh, o, beside=inline)) for sh in SHAPES for op in OPS for o in (op, op + HOT)], 1.0)
    out += [t.text(), "## The workload step against JudyL", ""]
    t2 = fill([(sh, "workload step", vs_best(sh, "workload step", only=["JudyL"])) for sh in SHAPES
               if "JudyL" in peers], 0.8)
    out.append(t2.text() if "JudyL" in peers else "JudyL was not in this run.\n")

    out += ["## Bytes per item against the best library peer", "",
            "The heap's in-use growth while building, against every library peer (the inline maps after",
            "the dot, not judged); the structures' own counts against the peers that have one (JudyL).", ""]
    t3 = fill([(sh, op, vs_best(sh, op, beside=inline)) for sh in SHAPES for op in BYTES], 1.0)
    out.append(t3.text())

    out += ["## Passes against a callback walk of the items they hand over", "",
            "The tree's ns per item of each pass over its ns per item of a callback walk that visits",
            "the same items: for the iterator walk, a callback walk of the same tree; for the",
            "filtered walk and the removal passes, a callback walk of a second tree holding exactly",
            "the items that pass handed over. Cold against cold, hot against hot (hot passes run up",
            "to 2^20 items).", "After the dot on an iterator walk's row, judging nothing: the same ratio for the tree's",
            f"items in one sorted array behind the same calls ({FLOOR}), whose step costs next to",
            "nothing: how far above 1 a walk by steps stays over those items whatever holds them.", ""]
    t4 = fill([(sh, op + sfx, vs_walk(sh, op + sfx, yardstick(op) + sfx))
               for sh in SHAPES for op in PASSES for sfx in ("", HOT)], 1.5)
    out.append(t4.text())

    out += ["## The tree against each peer", "",
            "The tree's figure over each peer's, " + " / ".join(f"{SHORT[p]} {p}" for p in peers) +
            "; below 1 the tree is faster or smaller.", ""]
    out += ["| layout | op | " + " | ".join(f"2^{n.bit_length() - 1}" for n in sizes) + " |",
            "|" + "---|" * (len(sizes) + 2)]
    for shape in SHAPES:
        for op in [o + s for o in OPS for s in ("", HOT)] + BYTES:
            tree = data.get((shape, op, TREE), {})
            if not tree:
                continue
            cells = []
            for n in sizes:
                parts = []
                for p in peers:
                    v = data.get((shape, op, p), {}).get(n)
                    got = per_repeat(tree[n], v) if n in tree and v else []
                    parts.append(f"{statistics.median(got):.2f}" if got else "-")
                cells.append(" / ".join(parts))
            out.append(f"| {shape} | {op} | " + " | ".join(cells) + " |")
    out.append("")
    summary = (f"Against the best library peer: {t.counts()}; workload step against JudyL: {t2.counts()}; "
               f"bytes: {t3.counts()}; passes against the callback walk: {t4.counts()}.")
    i = out.index("## Every operation against the best library peer")
    out[i:i] = [summary, ""]
    return "\n".join(out) + "\n", summary


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    data = load(sys.argv[1])
    if not data:
        sys.exit(f"plot.py: {sys.argv[1]} holds no measurements")
    out = sys.argv[2]
    notes = load_notes(sys.argv[3] if len(sys.argv) > 3 else None)
    machine = machine_of(notes)
    for shape in SHAPES:
        if any(k[0] == shape for k in data):
            plot_shape(data, shape, f"{out}/sweep-{shape}.svg", machine)
    plot_bytes(data, f"{out}/sweep-bytes.svg", machine)
    text, summary = ratios(data, notes)
    with open(f"{out}/ratios.md", "w") as f:
        f.write(text)
    print(summary)


if __name__ == "__main__":
    main()
