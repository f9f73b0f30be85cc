#!/usr/bin/env python3
"""Tests of kvo-campaign.

    test_campaign.py --driver D --double-dir DIR --fake-ssh S [--sanitize X] [unittest args]

Seeds: the time of day derived for each seed gives keychurn back exactly that
seed, over 2,000,000 runs. Double: against a stand-in library that fails for
some seeds only and never changes the exit status, the campaign finds exactly
those runs, each replay.sh reproduces its failure, the shrunk count fails at
the recorded site and one less does not. Timeout, two hosts through a stand-in
ssh, usage errors, the installed tool, and 50 runs of each program on the real
library.

Whole-program tests exit 77 (skipped) in sanitizer builds and without GNU
parallel (name the classes to run); every child starts
from the caller's environment less LD_LIBRARY_PATH, LD_PRELOAD and KVO_*.
"""

import argparse
import ctypes
import importlib.machinery
import importlib.util
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

OPTS = None
ITERATIONS = 2000  # enough for the double's fault (at most the 219th insertion) to fire


def load_driver():
    loader = importlib.machinery.SourceFileLoader("kvo_campaign", OPTS.driver)
    module_plan = importlib.util.spec_from_loader("kvo_campaign", loader)
    mod = importlib.util.module_from_spec(module_plan)
    loader.exec_module(mod)
    return mod


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD") and not k.startswith("KVO_")}
    env.update(extra)
    return env


def campaign(*args, env=None, cwd=None, timeout=300):
    return subprocess.run([OPTS.driver] + [str(a) for a in args], capture_output=True, text=True,
                          env=env or clean_env(), cwd=cwd, timeout=timeout, stdin=subprocess.DEVNULL)


_libc = ctypes.CDLL(None)
_libc.random.restype = ctypes.c_long


def key_base(seed):
    """keychurn's key base for a seed: its first non-zero random() after srandom(seed)."""
    _libc.srandom(ctypes.c_uint(seed))
    while True:
        k = _libc.random()
        if k != 0:
            return k


def double_fails(seed):
    return key_base(seed) % 4 == 0


class Seeds(unittest.TestCase):
    def test_two_million_runs_get_two_million_seeds(self):
        d = load_driver()
        runs = 2_000_000
        first = 2**32 - runs // 2  # the runs wrap around 2^32 halfway
        times = [d.replay_time(d.seed_of_run(first, i)) for i in range(runs)]
        self.assertTrue(all(0 <= usec < 1_000_000 and 0 <= sec < 2**32 for sec, usec in times))
        # What keychurn computes from each time: run i's seed, so all distinct.
        seeds = [(sec ^ usec) & 0xFFFFFFFF for sec, usec in times]
        self.assertEqual(seeds, [(first + i) % 2**32 for i in range(runs)])
        self.assertEqual(len(set(seeds)), runs)

    def test_setting_is_what_the_shim_reads(self):
        d = load_driver()
        for seed in (0, 1, 0x7FFFF, 0x80000, 123456789, 0xFFFFFFFF):
            s = d.replay_setting(seed)
            sec, usec = s.split(".")
            self.assertEqual(len(usec), 6)
            self.assertEqual(d.seed_from_time(int(sec), int(usec)), seed)

    def test_time_plus_run_would_repeat_seeds(self):
        # Why the time is derived from the seed: T + i microseconds repeats seeds
        # across a second boundary, and so do times a second apart.
        d = load_driver()
        s, u = 1765785600, 123456
        self.assertEqual(d.seed_from_time(s, u), d.seed_from_time(s + 1, u ^ 1))
        self.assertEqual(d.seed_from_time(s + 2, u), d.seed_from_time(s + 3, u ^ 1))


class CampaignCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="campaign-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def summary(self, out):
        with open(os.path.join(out, "summary.json")) as f:
            return json.load(f)


def pick_first_seed(runs, at_least):
    """A fixed first seed whose runs include some the double fails."""
    first = 1000
    while sum(double_fails(first + i) for i in range(runs)) < at_least:
        first += runs
    return first


class Double(CampaignCase):
    def test_finds_exactly_the_failing_seeds_replays_and_shrinks(self):
        runs = 24
        first = pick_first_seed(runs, 3)
        expected = [i for i in range(runs) if double_fails(first + i)]
        out, junit = os.path.join(self.tmp, "out"), os.path.join(self.tmp, "report.xml")
        p = campaign("keychurn", "--runs", runs, "--iterations", ITERATIONS, "--first-seed", first,
                     "--lib", OPTS.double_dir, "--shrink", "--out", out, "--junit", junit, "--jobs", 2)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertEqual(p.stderr, "")  # not a terminal: the summary only, on stdout
        s = self.summary(out)
        self.assertEqual(s["program"], "keychurn")
        self.assertEqual((s["runs"], s["failed"], s["first_seed"], s["iterations"]),
                         (runs, len(expected), first, ITERATIONS))
        self.assertEqual(os.path.realpath(s["library"]),
                         os.path.realpath(os.path.join(OPTS.double_dir, "libkvo_io.so.1")))
        self.assertEqual([f["run"] for f in s["failures"]], expected)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "failures"))), sorted(str(r) for r in expected))
        self.assertEqual(sum(s["sites"].values()), sum(len(f["sites"]) for f in s["failures"]))

        for f in s["failures"]:
            d = os.path.join(out, "failures", str(f["run"]))
            self.assertEqual(f["seed"], first + f["run"])
            self.assertEqual(f["exit"], 0)  # the double keeps status 0: only the recorder tells
            self.assertFalse(f["timeout"])
            self.assertTrue(f["sites"][0].endswith(": add_item"), f["sites"])
            with open(os.path.join(d, "sites")) as fh:
                self.assertEqual(fh.read().splitlines(), f["sites"])
            with open(os.path.join(d, "stdout")) as fh:
                self.assertEqual(fh.readline(), "%d iterations\n" % ITERATIONS)
            with open(os.path.join(d, "stderr")) as fh:
                first_report = next(l for l in fh if l.startswith("campaign-double: CHECK FAILED"))

            # replay.sh reproduces the failure: the same first report, word for word.
            r = subprocess.run(["sh", os.path.join(d, "replay.sh")], capture_output=True, text=True,
                               env=clean_env(), cwd=self.tmp, timeout=120)
            self.assertEqual(r.returncode, 0)
            reports = [l + "\n" for l in r.stderr.splitlines() if l.startswith("campaign-double: CHECK FAILED")]
            self.assertEqual(reports[0], first_report)

            # The shrunk count fails at the recorded site, one less does not fail at all.
            n = f["shrunk_iterations"]
            self.assertIsNotNone(n)
            self.assertLess(n, ITERATIONS)
            r = subprocess.run(["sh", os.path.join(d, "replay.sh"), "shrunk"], capture_output=True,
                               text=True, env=clean_env(), cwd=self.tmp, timeout=120)
            self.assertIn("%d iterations" % n, r.stdout)
            reports = [l + "\n" for l in r.stderr.splitlines() if l.startswith("campaign-double: CHECK FAILED")]
            self.assertEqual(reports[0], first_report)
            self.assertIn("campaign-double trace", r.stderr)  # KVO_LOG_LEVEL=7
            less = shlex.split(f["replay"])
            less[-1] = str(n - 1)
            r = subprocess.run(less, capture_output=True, text=True, env=clean_env(), timeout=120)
            self.assertNotIn("CHECK FAILED", r.stderr)

        suite = ET.parse(junit).getroot().find("testsuite")
        cases = suite.findall("testcase")
        self.assertEqual(len(cases), runs)
        self.assertEqual(int(suite.get("failures")), len(expected))
        failed = sorted(int(c.get("name").split()[1]) for c in cases if c.find("failure") is not None)
        self.assertEqual(failed, expected)
        case = next(c for c in cases if c.get("name").split()[1] == str(expected[0]))
        self.assertIn("add_item", case.find("failure").get("message"))

    def test_inherits_the_callers_environment(self):
        # KVO_ABORT_ON_BUG means nothing to the double, but every KVO_ setting reaches
        # the runs and is written into replay.sh.
        first = pick_first_seed(8, 1)
        out = os.path.join(self.tmp, "out")
        p = campaign("keychurn", "--runs", 8, "--iterations", ITERATIONS, "--first-seed", first,
                     "--lib", OPTS.double_dir, "--out", out, "--quiet",
                     env=clean_env(KVO_IO_BACKEND="threads", KVO_LOG_LEVEL="7"))
        self.assertEqual(p.returncode, 1, p.stderr)
        s = self.summary(out)
        self.assertGreater(s["failed"], 0)
        f = s["failures"][0]
        self.assertIn("KVO_IO_BACKEND=threads", f["replay"])
        with open(os.path.join(out, "failures", str(f["run"]), "stderr")) as fh:
            self.assertIn("campaign-double trace", fh.read())  # KVO_LOG_LEVEL=7 reached the run


class Timeout(CampaignCase):
    def test_run_past_the_limit_is_a_timeout_and_the_campaign_ends(self):
        out = os.path.join(self.tmp, "out")
        start = time.monotonic()
        p = campaign("keychurn", "--runs", 3, "--iterations", 10, "--lib", OPTS.double_dir, "--time-limit", 1,
                     "--out", out, "--jobs", 3, env=clean_env(CAMPAIGN_DOUBLE_HANG="60"), timeout=120)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        s = self.summary(out)
        self.assertEqual(s["failed"], 3)
        for f in s["failures"]:
            self.assertTrue(f["timeout"])
            self.assertEqual(f["reason"], "timeout")
        self.assertIn("3 failed", p.stdout)


class Hosts(CampaignCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("rsync"):
            print("skipped: rsync is not installed")
            sys.exit(77)
        self.root = os.path.join(self.tmp, "hosts")
        os.makedirs(self.root)
        self.env = clean_env(PARALLEL_SSH=OPTS.fake_ssh, FAKE_SSH_ROOT=self.root)
        self.env["KVO_LOG_LEVEL"] = "7"  # must reach the runs through an ssh that carries no environment

    def write_hosts(self, *hosts):
        path = os.path.join(self.tmp, "hostlist")
        with open(path, "w") as f:
            f.write("".join(h + "\n" for h in hosts))
        return path

    def test_runs_spread_over_two_hosts_and_results_come_back(self):
        runs = 16
        first = pick_first_seed(runs, 2)
        expected = [i for i in range(runs) if double_fails(first + i)]
        out = os.path.join(self.tmp, "out")
        p = campaign("keychurn", "--runs", runs, "--iterations", ITERATIONS, "--first-seed", first,
                     "--lib", OPTS.double_dir, "--hosts", self.write_hosts("1/h1", "1/h2"), "--out", out,
                     env=self.env)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        s = self.summary(out)
        self.assertEqual(sorted(s["hosts"]), ["h1", "h2"])
        self.assertTrue(all(n > 0 for n in s["hosts"].values()), s["hosts"])
        self.assertEqual(sum(s["hosts"].values()), runs)
        self.assertEqual([f["run"] for f in s["failures"]], expected)
        for f in s["failures"]:
            self.assertIn(f["host"], ("h1", "h2"))
            d = os.path.join(out, "failures", str(f["run"]))
            with open(os.path.join(d, "stdout")) as fh:
                self.assertEqual(fh.readline(), "%d iterations\n" % ITERATIONS)
            with open(os.path.join(d, "sites")) as fh:
                self.assertTrue(fh.readline().rstrip().endswith(": add_item"))
            with open(os.path.join(d, "stderr")) as fh:
                self.assertIn("campaign-double trace", fh.read())
        with open(os.path.join(self.root, "log")) as fh:
            log = fh.read()
        for h in ("h1", "h2"):
            self.assertIn(h + ": rsync --server", log)  # files went out and came back over "ssh"
            left = [os.path.join(dp, n) for dp, dn, fn in os.walk(os.path.join(self.root, h)) for n in dn + fn]
            self.assertEqual(left, [], "left on " + h)

    def test_unreachable_host_stops_before_any_run(self):
        out = os.path.join(self.tmp, "out")
        p = campaign("filepoke", "--runs", 4, "--hosts", self.write_hosts("h1", "down"), "--out", out,
                     env=self.env)
        self.assertEqual(p.returncode, 2)
        self.assertIn("down", p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1)
        self.assertEqual(os.listdir(self.tmp), ["hostlist", "hosts"])


class Usage(CampaignCase):
    def assert_usage(self, *args, word):
        out = os.path.join(self.tmp, "out")
        p = campaign(*args, "--out", out, cwd=self.tmp)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
        self.assertIn(word, p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertFalse(os.path.exists(out))
        self.assertEqual([n for n in os.listdir(self.tmp) if n not in ("empty", "junk")], [])

    def test_errors_before_any_run(self):
        os.makedirs(os.path.join(self.tmp, "empty"))
        os.makedirs(os.path.join(self.tmp, "junk"))
        with open(os.path.join(self.tmp, "junk", "libkvo_io.so.1"), "w") as f:
            f.write("not a library\n")
        self.assert_usage("kvochurn", word="unknown program")
        self.assert_usage("filepoke", "--iterations", "5", word="--iterations")
        self.assert_usage("filepoke", "--shrink", word="--shrink")
        self.assert_usage("keychurn", "--runs", "0", word="--runs")
        self.assert_usage("keychurn", "--runs", "x", word="--runs")
        self.assert_usage("keychurn", "--first-seed", str(2**32), word="--first-seed")
        self.assert_usage("keychurn", "--time-limit", "0", word="--time-limit")
        self.assert_usage("keychurn", "--bogus", word="--bogus")
        self.assert_usage("keychurn", "--lib", os.path.join(self.tmp, "nowhere"), word="no such directory")
        self.assert_usage("keychurn", "--lib", os.path.join(self.tmp, "empty"), word="no libkvo_io.so.1")
        self.assert_usage("keychurn", "--lib", os.path.join(self.tmp, "junk"), word="not a shared library")
        self.assert_usage("keychurn", "--hosts", os.path.join(self.tmp, "nohosts"), word="--hosts")

    def test_out_that_holds_files_is_refused(self):
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        with open(os.path.join(out, "keep"), "w") as f:
            f.write("x")
        p = campaign("filepoke", "--runs", 1, "--out", out)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(os.listdir(out), ["keep"])

    def test_help(self):
        p = campaign("--help")
        self.assertEqual(p.returncode, 0)
        for word in ("SYNOPSIS", "--first-seed", "--shrink", "EXIT STATUS", "replay.sh"):
            self.assertIn(word, p.stdout)


class RealLibrary(CampaignCase):
    def test_fifty_runs_of_each_program_pass(self):
        for program in ("keychurn", "filepoke"):
            out = os.path.join(self.tmp, program)
            junit = os.path.join(self.tmp, program + ".xml")
            p = campaign(program, "--runs", 50, "--out", out, "--junit", junit, cwd=self.tmp, timeout=600)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            s = self.summary(out)
            self.assertEqual((s["runs"], s["failed"], s["failures"], s["sites"]), (50, 0, [], {}))
            self.assertEqual(os.path.realpath(s["library"]), os.path.realpath(OPTS.real_lib))
            self.assertEqual(sorted(os.listdir(out)), ["summary.json"])  # scratch dirs gone
            self.assertEqual(len(ET.parse(junit).getroot().find("testsuite").findall("testcase")), 50)
            self.assertIn("50 runs, 0 failed", p.stdout)


class Installed(CampaignCase):
    def test_installed_campaign_finds_the_installed_library(self):
        prefix = os.path.join(self.tmp, "prefix")
        r = subprocess.run([OPTS.cmake, "--install", OPTS.build_dir, "--prefix", prefix],
                           capture_output=True, text=True, env=clean_env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        driver = os.path.join(prefix, "bin", "kvo-campaign")
        out = os.path.join(self.tmp, "out")
        # A caller's LD_LIBRARY_PATH pointing elsewhere does not change the default library.
        p = subprocess.run([driver, "filepoke", "--runs", "3", "--out", out], capture_output=True, text=True,
                           env=clean_env(LD_LIBRARY_PATH=OPTS.double_dir), cwd="/", stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        s = self.summary(out)
        self.assertEqual(os.path.dirname(os.path.dirname(s["library"])), os.path.realpath(prefix))
        self.assertEqual(os.path.basename(s["library"]), "libkvo_io.so.1")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--double-dir", required=True)
    ap.add_argument("--real-lib", required=True)
    ap.add_argument("--fake-ssh", required=True)
    ap.add_argument("--sanitize", default="")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--build-dir", default=".")
    OPTS, rest = ap.parse_known_args()
    for name in ("driver", "double_dir", "real_lib", "fake_ssh", "build_dir"):
        setattr(OPTS, name, os.path.abspath(getattr(OPTS, name)))
    whole_program = any(not r.startswith("-") and r.split(".")[0] != "Seeds" for r in rest)
    if whole_program and OPTS.sanitize:
        print("skipped: the whole-program campaign tests run in builds without sanitizers")
        sys.exit(77)
    if whole_program and not shutil.which("parallel"):
        print("skipped: GNU parallel is not installed (Debian: parallel)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
