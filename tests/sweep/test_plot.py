#!/usr/bin/python3
"""bench/tree/plot.py's verdicts: a cell is met or missed only when every
repeat agrees, each ratio taken within one repeat.

    test_plot.py PLOT_PY
"""
import csv
import importlib
import io
import os
import runpy
import sys
import tempfile
import types
import unittest

PLOT = None


def load_plot(path):
    # Run as a module of its own name, so its main() stays unrun.
    return types.SimpleNamespace(**runpy.run_path(path, run_name="plot"))


def table(rows):
    """ratios.md and its summary for rows of (op, structure, repeat, value) at 2^10 keychurn keys."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "sweep.csv")
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["shape", "items", "op", "structure", "value", "repeat"])
            for op, who, rep, value in rows:
                w.writerow(["keychurn", 1024, op, who, value, rep])
        return PLOT.ratios(PLOT.load(path), [])


def cell(text, op):
    for line in io.StringIO(text):
        if line.startswith(f"| keychurn | {op} |"):
            return line.split("|")[3].strip()
    raise AssertionError(f"no row for {op}")


class Verdicts(unittest.TestCase):
    def test_cells(self):
        B = "absl::btree_map (called)"
        # (tree's figures by repeat, the peer's, the cell as written, met/missed/undecided)
        cases = [
            ([9], [10], "0.90 B ✓", (1, 0, 0)),
            ([11], [10], "**1.10 B ✗**", (0, 1, 0)),
            ([10], [10], "1.00 B ✓", (1, 0, 0)),  # the goal itself is met
            ([9, 8, 9.5], [10, 10, 10], "0.90 B ✓", (1, 0, 0)),
            ([11, 12, 10.5], [10, 10, 10], "**1.10 B ✗**", (0, 1, 0)),
            ([9, 11, 10.5], [10, 10, 10], "1.05 B ? 0.90–1.10", (0, 0, 1)),
            # Ratios within a repeat: a slow repeat for both sides is no miss.
            ([9, 18], [10, 20], "0.90 B ✓", (1, 0, 0)),
        ]
        for tree, peer, want, counts in cases:
            with self.subTest(tree=tree, peer=peer):
                rows = [("insert", "radix", r + 1, v) for r, v in enumerate(tree)]
                rows += [("insert", B, r + 1, v) for r, v in enumerate(peer)]
                text, summary = table(rows)
                self.assertEqual(cell(text, "insert"), want)
                self.assertIn("Against the best library peer: %d met, %d missed, %d undecided;" % counts, summary)

    def test_best_peer_per_repeat(self):
        # JudyL is faster in the first repeat, the B-tree in the second: each
        # ratio is against that repeat's best, and the letter names the peer
        # best by median.
        rows = [("delete", "radix", 1, 10), ("delete", "radix", 2, 10),
                ("delete", "JudyL", 1, 8), ("delete", "JudyL", 2, 30),
                ("delete", "absl::btree_map (called)", 1, 20), ("delete", "absl::btree_map (called)", 2, 12)]
        text, _ = table(rows)
        self.assertEqual(cell(text, "delete"), "1.04 B ? 0.83–1.25")

    def test_repeat_missing_on_one_side(self):
        # A repeat the peer lacks judges nothing.
        rows = [("lookup present", "radix", 1, 5), ("lookup present", "radix", 2, 50),
                ("lookup present", "JudyL", 1, 10)]
        text, _ = table(rows)
        self.assertEqual(cell(text, "lookup present"), "0.50 J ✓")

    def test_floor_is_shown_not_judged(self):
        # The sorted array's walks put their ratio beside the tree's on the
        # iterator walk's row, and it is no peer: faster than the tree
        # everywhere, it neither becomes the best peer nor gets a column.
        F = "sorted array (called)"
        rows = [("walk by iterator", "radix", 1, 30), ("walk by callback", "radix", 1, 15),
                ("walk by iterator", F, 1, 14), ("walk by callback", F, 1, 10),
                ("walk by iterator", "absl::btree_map (called)", 1, 40)]
        text, summary = table(rows)
        rows = [line for line in io.StringIO(text) if line.startswith("| keychurn | walk by iterator |")]
        # Against the best peer, against the callback walk, against each peer
        # (the B-tree alone).
        self.assertEqual([r.split("|")[3].strip() for r in rows],
                         ["0.75 B ✓", "**2.00 ✗** · floor 1.40", "0.75"])
        self.assertIn("passes against the callback walk: 0 met, 1 missed, 0 undecided.", summary)


if __name__ == "__main__":
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        print("python3-matplotlib is missing: plot.py cannot be loaded", file=sys.stderr)
        sys.exit(77)
    PLOT = load_plot(sys.argv.pop(1))
    unittest.main()
