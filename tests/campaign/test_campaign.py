#!/usr/bin/env python3
"""Tests of kvo-campaign.

    test_campaign.py --driver D --double-dir DIR --fake-ssh S --sshd S [--sanitize X] [unittest args]

Seeds: the time of day derived for each seed gives keychurn back exactly that
seed, over 2,000,000 runs. Units: the journal's torn and damaged lines, the
result line's fields, the command line's words. Double: against a stand-in
library that fails for some seeds only and never changes the exit status, the
campaign finds exactly those runs, each replay.sh reproduces its failure, the
shrunk count fails at the recorded site and one less does not; --shrink
shrinks one run per site. Interrupt: a campaign stopped by each signal, or
killed, resumes into the summary an uninterrupted one writes. Timeout, two
hosts through a stand-in ssh, two hosts through a real private OpenSSH server
(one stopped mid-campaign), usage errors, the installed tool, and 50 runs of
each program on the real library.

Whole-program tests exit 77 (skipped) in sanitizer builds and without GNU
parallel (name the classes to run), the real-ssh ones also without OpenSSH's
server; every child starts from the caller's environment less
LD_LIBRARY_PATH, LD_PRELOAD and KVO_*.
"""

import argparse
import ctypes
import importlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

OPTS = None
ITERATIONS = 2000  # enough for the double's fault (at most the 219th insertion) to fire


def load(module):
    """A module of the kvo_campaign package the driver runs."""
    where = os.path.dirname(os.path.realpath(OPTS.driver))
    if where not in sys.path:
        sys.path.insert(0, where)
    return importlib.import_module("kvo_campaign" + ("." + module if module else ""))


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
        d = load("seeds")
        runs = 2_000_000
        first = 2**32 - runs // 2  # the runs wrap around 2^32 halfway
        times = [d.replay_time(d.seed_of_run(first, i)) for i in range(runs)]
        self.assertTrue(all(0 <= usec < 1_000_000 and 0 <= sec < 2**32 for sec, usec in times))
        # What keychurn computes from each time: run i's seed, so all distinct.
        seeds = [(sec ^ usec) & 0xFFFFFFFF for sec, usec in times]
        self.assertEqual(seeds, [(first + i) % 2**32 for i in range(runs)])
        self.assertEqual(len(set(seeds)), runs)

    def test_setting_is_what_the_shim_reads(self):
        d = load("seeds")
        for seed in (0, 1, 0x7FFFF, 0x80000, 123456789, 0xFFFFFFFF):
            s = d.replay_setting(seed)
            sec, usec = s.split(".")
            self.assertEqual(len(usec), 6)
            self.assertEqual(d.seed_from_time(int(sec), int(usec)), seed)

    def test_time_plus_run_would_repeat_seeds(self):
        # Why the time is derived from the seed: T + i microseconds repeats seeds
        # across a second boundary, and so do times a second apart.
        d = load("seeds")
        s, u = 1765785600, 123456
        self.assertEqual(d.seed_from_time(s, u), d.seed_from_time(s + 1, u ^ 1))
        self.assertEqual(d.seed_from_time(s + 2, u), d.seed_from_time(s + 3, u ^ 1))


class Units(unittest.TestCase):
    """The package's parts that need no program: fast, in every build."""

    def new_journal(self):
        """(the journal module, the folder of a journal just begun)."""
        tmp = tempfile.mkdtemp(prefix="campaign-journal-")
        self.addCleanup(shutil.rmtree, tmp)
        journal = load("journal")
        journal.create(tmp, {"program": "keychurn"})
        return journal, tmp

    def test_journal_drops_a_torn_last_line_and_refuses_damage_before_good_lines(self):
        journal, tmp = self.new_journal()
        errors = load(None)
        j = journal.Journal(tmp)
        j.append({"kind": "run", "run": 0})
        j.append({"kind": "run", "run": 1})
        j.close()
        path = os.path.join(tmp, journal.NAME)
        with open(path, "rb") as f:
            whole = f.read()
        cases = [  # (tail after two whole run lines, runs read, torn)
            (b"", 2, False),
            (b'{"kind":"run","ru', 2, True),  # killed inside the write
            (b'{"kind":"run","run":2}', 2, True),  # whole JSON, newline never written
            (b"\0\0\0\0\n", 2, True),  # a block the crash left zeroed
        ]
        for tail, runs, torn in cases:
            with self.subTest(tail=tail):
                with open(path, "wb") as f:
                    f.write(whole + tail)
                j = journal.Journal(tmp)
                self.assertEqual((len(j.records), j.torn), (runs, torn))
                j.append({"kind": "run", "run": 9})  # the torn tail is cut before this line
                j.close()
                j = journal.Journal(tmp)
                self.assertEqual([r["run"] for r in j.records], [0, 1, 9])
                self.assertFalse(j.torn)
                j.close()
        with open(path, "wb") as f:
            f.write(whole.replace(b'"run":0}', b'"run":0') + b'{"kind":"run","run":2}\n')
        with self.assertRaisesRegex(errors.UsageError, "line 2 is damaged"):
            journal.Journal(tmp)
        with open(path, "wb") as f:
            f.write(b'{"kind":"run","run":0}\n')
        with self.assertRaisesRegex(errors.UsageError, "no campaign settings"):
            journal.Journal(tmp)

    def test_journal_is_held_by_one_campaign(self):
        journal, tmp = self.new_journal()
        j = journal.Journal(tmp)
        with self.assertRaisesRegex(load(None).UsageError, "running there now"):
            journal.Journal(tmp)
        j.close()
        journal.Journal(tmp).close()

    def test_jobs_left_running_below_the_campaign_are_adopted_and_ended(self):
        # In a process of its own: being a subreaper, and ending every child, are for good.
        script = r"""
import os, subprocess, sys
sys.path.insert(0, sys.argv[1])
from kvo_campaign import orphans
assert orphans.adopt()
left = []
for trap in ("", "trap '' TERM;"):  # a job that ignores SIGTERM ends by SIGKILL
    # The shell exits at once and leaves its job running, as a stopped GNU parallel can.
    out = subprocess.run(["sh", "-c", trap + " sleep 60 >/dev/null 2>&1 & echo $!"], capture_output=True, text=True)
    left.append(int(out.stdout))
assert sorted(orphans.children()) == sorted(left), (orphans.children(), left)
orphans.end_all(grace=0.3)
assert orphans.children() == []
for pid in left:
    try:
        os.kill(pid, 0)
        sys.exit("%d still runs" % pid)
    except ProcessLookupError:
        pass
"""
        where = os.path.dirname(os.path.realpath(OPTS.driver))
        r = subprocess.run([sys.executable, "-c", script, where], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_result_line_is_read_by_field_name(self):
        runner = load("runner")
        base = ("kvo-campaign-result run=3 pass=0 exit=-1 signal=6 timeout=0 record=1 ms=12 cpu_us=9000 rss_kb=70 "
                "calls=- host=")
        self.assertEqual(runner.parse_result(base + "2/user@far")["host"], "2/user@far")
        self.assertEqual(runner.parse_result(base + "ssh -p 2222 far")["host"], "ssh -p 2222 far")
        reordered = ("kvo-campaign-result calls=5:ab rss_kb=70 cpu_us=9000 ms=12 record=1 timeout=0 signal=6 exit=-1 "
                     "pass=0 run=3 host=:")
        self.assertEqual(runner.parse_result(reordered)["run"], "3")
        for bad in ("run=3 pass=0", base.replace("record=1 ", "") + ":", base.replace("ms=12", "ms=x") + ":",
                    base.replace("ms=12", "ms=12 ms=13") + ":", base.replace("ms=12", "ms=12 extra=1") + ":",
                    "kvo-campaign-result run=3", base.replace("kvo-campaign-result", "other") + ":"):
            with self.subTest(line=bad):
                self.assertIsNone(runner.parse_result(bad))
        r = runner.RunResult.from_fields(runner.parse_result(base + ":"), 77, ["a.c:1: f"])
        self.assertEqual((r.exit, r.signal, r.reason, r.signature), (None, 6, "signal 6 (SIGABRT)", "a.c:1: f"))
        self.assertEqual((r.cpu_us, r.rss_kb, r.calls), (9000, 70, None))
        self.assertEqual(runner.RunResult.from_record(json.loads(json.dumps(r.to_record()))), r)
        # A journal written before CPU time, memory and call records were kept still reads.
        old = {k: v for k, v in r.to_record().items() if k not in ("cpu_us", "rss_kb", "calls", "side")}
        self.assertEqual(runner.RunResult.from_record(old), runner.RunResult(**dict(
            r.__dict__, cpu_us=None, rss_kb=None)))

    def test_median_interval_is_exact_by_rank(self):
        stats = load("stats")
        # With n = 6 only the extremes give 95%: 1 - 2/64. With 200 ratios the 86th and 115th
        # of the sorted values (1-based), as the binomial table gives.
        self.assertEqual(stats.median_interval([6, 1, 5, 2, 4, 3]), (1, 6, 1 - 2 / 64))
        low, high, confidence = stats.median_interval(list(range(200)))
        self.assertEqual((low, high), (85, 114))
        self.assertGreaterEqual(confidence, 0.95)
        self.assertEqual(stats.median_interval([1, 2, 3])[:2], (1, 3))  # too few seeds for 95%: all of them
        cases = [  # (pairs (a, b), verdict, regression past 1.05)
            ([(100, 101 + i % 3) for i in range(20)], "slower", False),
            ([(100, 110 + i % 3) for i in range(20)], "slower", True),
            ([(100, 90 - i % 3) for i in range(20)], "faster", False),
            ([(100, 98 + i % 5) for i in range(20)], "no difference", False),
        ]
        for pairs, verdict, regression in cases:
            with self.subTest(verdict=verdict, regression=regression):
                j = stats.judge(pairs, 1.05, "slower", "faster")
                self.assertEqual((j["verdict"], j["regression"]), (verdict, regression))
                self.assertLessEqual(j["low"], j["ratio"])
                self.assertLessEqual(j["ratio"], j["high"])

    def test_first_call_of_two_call_records(self):
        calls = load("calls")
        tmp = tempfile.mkdtemp(prefix="campaign-calls-")
        self.addCleanup(shutil.rmtree, tmp)

        def record(name, lines):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write("".join(l + "\n" for l in lines))
            return calls.read(path)

        look = "radix_tree_lookup\t0x10\titem 0x10 #1, create 0\t0 item 0x10 #2"
        a = record("a", ["checkpoint 65536 aaaa", "checkpoint 131072 bbbb", "call 131072\t" + look,
                         "call 131073\tradix_tree_get_tags\t0x10\titem 0x10 #2\ttag 1", "end 131074 cccc"])
        same_answer_differs = record("b", ["checkpoint 65536 aaaa", "checkpoint 131072 bbbb",
                                           "call 131072\t" + look,
                                           "call 131073\tradix_tree_get_tags\t0x10\titem 0x10 #2\ttag 2"])
        self.assertEqual(calls.window(a, same_answer_differs), (131072, 196608))
        self.assertEqual(calls.first_call(a, same_answer_differs, 131072, 196608),
                         {"index": 131073, "function": "radix_tree_get_tags", "key": "0x10", "a": "tag 1",
                          "b": "tag 2"})
        ended = record("c", ["checkpoint 65536 aaaa", "checkpoint 131072 0000", "call 131072\t" + look])
        self.assertEqual(calls.window(a, ended), (65536, 131072))
        fc = calls.first_call(a, ended, 131072, 196608)
        self.assertEqual((fc["index"], fc["a"], fc["b"]), (131073, "radix_tree_get_tags 0x10 (item 0x10 #2) -> tag 1",
                                                           calls.ENDED))
        self.assertIsNone(calls.first_call(a, a, 131072, 196608))

    def test_command_line_words(self):
        cli = load("cli")
        errors = load(None)
        split = cli.split_args
        self.assertEqual(split(["keychurn", "--out", "-h"]), (False, ["keychurn"], {"--out": "-h"}))
        self.assertEqual(split(["keychurn", "--out=--help"])[2], {"--out": "--help"})
        self.assertTrue(split(["keychurn", "--runs", "3", "-h"])[0])
        self.assertEqual(split(["keychurn", "--shrink"])[2], {"--shrink": "first"})
        self.assertEqual(split(["keychurn", "--shrink=all"])[2], {"--shrink": "all"})
        self.assertEqual(split(["resume", "--", "-odd"])[1], ["resume", "-odd"])
        self.assertEqual(split(["compare", "keychurn", "--lib", "a", "--lib=b", "--set-b", "KVO_X=1"])[2],
                         {"--lib": ["a", "b"], "--set-b": ["KVO_X=1"]})
        for bad, word in ((["keychurn", "--shrink=some"], "--shrink"), (["keychurn", "--out"], "needs a value"),
                          (["keychurn", "--ou", "x"], "unknown option"), (["x", "--runs", "1", "--runs", "2"], "twice"),
                          (["keychurn", "--quiet=1"], "--quiet"), (["compare", "--set-a"], "needs a value")):
            with self.subTest(args=bad):
                with self.assertRaisesRegex(errors.UsageError, word):
                    split(bad)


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
                     "--lib", OPTS.double_dir, "--shrink=all", "--out", out, "--junit", junit, "--jobs", 2)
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
        self.assertTrue(s["complete"])
        self.assertEqual(sum(s["sites_seen"].values()), sum(len(f["sites"]) for f in s["failures"]))
        self.assertEqual(len(s["host_of_run"]), runs)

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

    def test_shrink_takes_the_lowest_seed_of_each_first_site(self):
        # The runs wrap around 2^32, so the lowest seed is not the lowest run.
        runs = 24
        first = next(2**32 - k for k in range(4, 20)
                     if any(double_fails((2**32 - k + i) % 2**32) for i in range(k))
                     and any(double_fails(i) for i in range(runs - k)))
        out = os.path.join(self.tmp, "out")
        p = campaign("keychurn", "--runs", runs, "--iterations", ITERATIONS, "--first-seed", first,
                     "--lib", OPTS.double_dir, "--shrink", "--out", out, "--jobs", 2)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        s = self.summary(out)
        by_site = {}
        for f in s["failures"]:
            by_site.setdefault(f["sites"][0], []).append(f)
        self.assertEqual(sorted(x["site"] for x in s["sites"]), sorted(by_site))
        for entry in s["sites"]:
            fs = by_site[entry["site"]]
            lowest = min(fs, key=lambda f: f["seed"])
            self.assertLess(lowest["seed"], 2**31)  # past the wrap
            self.assertEqual((entry["runs"], entry["first_seed"], entry["first_run"]),
                             (len(fs), lowest["seed"], lowest["run"]))
            self.assertEqual([f["run"] for f in fs if f["shrunk_iterations"] is not None], [lowest["run"]])
            self.assertEqual(entry["shortest"]["run"], lowest["run"])
            self.assertEqual(entry["shortest"]["iterations"], lowest["shrunk_iterations"])
            self.assertIn(entry["shortest"]["replay"], p.stdout)
            r = subprocess.run(shlex.split(entry["shortest"]["replay"]), capture_output=True, text=True,
                               env=clean_env(), timeout=120)
            self.assertIn("%d iterations" % lowest["shrunk_iterations"], r.stdout)
            self.assertIn("CHECK FAILED", r.stderr)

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


def cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:  # ended meanwhile
        return b""


def journal_lines(out):
    """The journal's whole lines after the first, or none before it exists."""
    try:
        with open(os.path.join(out, "journal.jsonl"), "rb") as f:
            return f.read().split(b"\n")[1:-1]
    except FileNotFoundError:
        return []


def journal_runs(out):
    """Run numbers of the journal's run lines, in order."""
    return [json.loads(line)["run"] for line in journal_lines(out) if b'"kind":"run"' in line]


class Interrupt(CampaignCase):
    """Stopped or killed, then resumed: every run once, the uninterrupted campaign's summary."""

    RUNS = 12

    @classmethod
    def setUpClass(cls):
        cls.first = pick_first_seed(cls.RUNS, 3)
        ref = tempfile.mkdtemp(prefix="campaign-test-ref-")
        try:
            p = campaign(*cls.args(os.path.join(ref, "out")))
            assert p.returncode == 1, p.stdout + p.stderr
            cls.reference = cls.outcome(os.path.join(ref, "out"))
        finally:
            shutil.rmtree(ref, ignore_errors=True)

    @classmethod
    def args(cls, out):
        return ["keychurn", "--runs", cls.RUNS, "--iterations", ITERATIONS, "--first-seed", cls.first,
                "--lib", OPTS.double_dir, "--out", out, "--jobs", 2]

    @staticmethod
    def outcome(out):
        with open(os.path.join(out, "summary.json")) as f:
            s = json.load(f)
        del s["elapsed_s"]
        return s

    def start(self, out):
        """A campaign whose runs take a second each, in a process group of its own."""
        p = subprocess.Popen([OPTS.driver] + [str(a) for a in self.args(out)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=clean_env(CAMPAIGN_DOUBLE_HANG="1"),
                             stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: p.poll() is not None or os.killpg(p.pid, signal.SIGKILL))
        deadline = time.monotonic() + 120
        while len(journal_runs(out)) < 2:
            self.assertLess(time.monotonic(), deadline, "no run finished")
            self.assertIsNone(p.poll(), "the campaign ended early")
            time.sleep(0.05)
        return p

    def resume_and_compare(self, cmd, out):
        r = subprocess.run(cmd, capture_output=True, text=True, env=clean_env(), timeout=300,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(sorted(journal_runs(out)), list(range(self.RUNS)))  # each run once
        self.assertEqual(self.outcome(out), self.reference)
        self.assertEqual([n for n in os.listdir(out) if n.startswith(".")], [])
        # report writes the same summary again from the journal alone.
        os.unlink(os.path.join(out, "summary.json"))
        r = subprocess.run([OPTS.driver, "report", out], capture_output=True, text=True, env=clean_env(),
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(self.outcome(out), self.reference)

    def test_each_signal_stops_and_resume_finishes(self):
        for sig, whom in ((signal.SIGINT, "group"), (signal.SIGTERM, "process"), (signal.SIGHUP, "group")):
            with self.subTest(signal=sig.name, to=whom):
                out = os.path.join(self.tmp, sig.name)
                p = self.start(out)
                if whom == "group":  # as a terminal does: GNU parallel gets it too
                    os.killpg(p.pid, sig)
                else:
                    p.send_signal(sig)
                stdout, stderr = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 3, stdout + stderr)
                self.assertEqual(stdout, "")
                lines = stderr.splitlines()
                self.assertEqual(len(lines), 1, stderr)
                done = journal_runs(out)
                self.assertRegex(lines[0], r"^kvo-campaign: %d of %d runs finished; resume with: .* resume "
                                 % (len(done), self.RUNS))
                self.assertLess(len(done), self.RUNS)
                self.assertEqual(len(set(done)), len(done))
                s = self.summary(out)
                self.assertEqual((s["complete"], s["runs_done"]), (False, len(done)))
                self.assertEqual(sorted(os.listdir(os.path.join(out, "failures"))),
                                 sorted(str(f["run"]) for f in s["failures"]))
                self.assertEqual([n for n in os.listdir(out) if n.startswith(".")], [])
                self.resume_and_compare(shlex.split(lines[0].split("resume with: ", 1)[1]), out)

    def test_kill_9_of_the_group_leaves_a_journal_resume_takes(self):
        out = os.path.join(self.tmp, "out")
        p = self.start(out)
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        with open(os.path.join(out, "journal.jsonl"), "ab") as f:
            f.write(b'{"exit":0,"host":":","kind":"run","ms":1')  # as if killed inside a write
        # The runs in flight end with GNU parallel instead of running on unseen.
        deadline = time.monotonic() + 30
        while any(out.encode() in cmdline(pid) for pid in os.listdir("/proc") if pid.isdigit()):
            self.assertLess(time.monotonic(), deadline, "runs outlived their campaign")
            time.sleep(0.1)
        self.resume_and_compare([OPTS.driver, "resume", out], out)

    def test_resume_refuses_a_changed_build(self):
        lib = os.path.join(self.tmp, "lib")
        shutil.copytree(OPTS.double_dir, lib, symlinks=False)
        out = os.path.join(self.tmp, "out")
        p = campaign("keychurn", "--runs", 2, "--iterations", 10, "--lib", lib, "--out", out)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(os.path.join(out, "journal.jsonl"), "rb") as f:
            before = f.read()
        with open(os.path.join(lib, "libkvo_io.so.1"), "ab") as f:
            f.write(b"\0")
        r = campaign("resume", out)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("libkvo_io.so.1", r.stderr)
        self.assertIn("SHA-256", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1)
        with open(os.path.join(out, "journal.jsonl"), "rb") as f:
            self.assertEqual(f.read(), before)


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
        self.assertEqual({h: s["host_of_run"].count(h) for h in ("h1", "h2")}, s["hosts"])
        for f in s["failures"]:
            self.assertIn(f["host"], ("h1", "h2"))
            self.assertEqual(s["host_of_run"][f["run"]], f["host"])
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

        # A killed session of this folder left its copies on the hosts: resume removes them, and
        # only them.
        with open(os.path.join(out, "journal.jsonl")) as fh:
            folder_id = json.loads(fh.readline())["id"]
        other = ".kvo-campaign-0123456789ab-elsewhere-1-cd"
        for h in ("h1", "h2"):
            os.makedirs(os.path.join(self.root, h, ".kvo-campaign-%s-gone-1-ab" % folder_id, "bundle", "bin"))
            os.makedirs(os.path.join(self.root, h, other))
        p = campaign("resume", out, env=self.env)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        for h in ("h1", "h2"):
            self.assertEqual(os.listdir(os.path.join(self.root, h)), [other])

    def test_unreachable_host_stops_before_any_run(self):
        out = os.path.join(self.tmp, "out")
        p = campaign("filepoke", "--runs", 4, "--hosts", self.write_hosts("h1", "down"), "--out", out,
                     env=self.env)
        self.assertEqual(p.returncode, 2)
        self.assertIn("down", p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1)
        self.assertEqual(os.listdir(self.tmp), ["hostlist", "hosts"])


class RealSsh(CampaignCase):
    """':' and a private OpenSSH server on 127.0.0.1, through real ssh and rsync."""

    def setUp(self):
        super().setUp()
        self.server = os.path.join(self.tmp, "sshd")
        r = subprocess.run([OPTS.sshd, "start", self.server], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.env = clean_env(PARALLEL_SSH="ssh -F " + shlex.quote(os.path.join(self.server, "ssh_config")))
        self.hosts = os.path.join(self.tmp, "hostlist")
        with open(self.hosts, "w") as f:
            f.write(":\n127.0.0.1\n")

    def tearDown(self):
        # Before the folder holding its pid file goes.
        subprocess.run([OPTS.sshd, "stop", self.server], timeout=60)
        super().tearDown()

    def check(self, out, runs, first):
        s = self.summary(out)
        self.assertTrue(s["complete"])
        self.assertEqual(sorted(journal_runs(out)), list(range(runs)))  # every run, once
        self.assertEqual([f["run"] for f in s["failures"]], [i for i in range(runs) if double_fails(first + i)])
        self.assertEqual(set(s["hosts"]), {":", "127.0.0.1"})
        self.assertEqual({h: s["host_of_run"].count(h) for h in s["hosts"]}, s["hosts"])
        for f in s["failures"]:
            with open(os.path.join(out, "failures", str(f["run"]), "sites")) as fh:
                self.assertTrue(fh.readline().rstrip().endswith(": add_item"))
        return s

    def test_runs_spread_over_this_machine_and_a_real_ssh_host(self):
        runs = 12
        first = pick_first_seed(runs, 2)
        out = os.path.join(self.tmp, "out")
        p = campaign("keychurn", "--runs", runs, "--iterations", ITERATIONS, "--first-seed", first,
                     "--lib", OPTS.double_dir, "--hosts", self.hosts, "--out", out, env=self.env)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.check(out, runs, first)
        self.assertIn("hosts: 127.0.0.1 ", p.stdout)
        self.assertEqual(os.listdir(os.path.join(self.server, "home")), [])  # the host's copy is gone

    def test_a_host_that_stops_answering_loses_no_run(self):
        runs = 16
        first = pick_first_seed(runs, 2)
        out = os.path.join(self.tmp, "out")
        # Two runs at once a host, so that most runs are still to come when
        # the host stops, however many cores this machine has.
        p = subprocess.Popen([OPTS.driver, "keychurn", "--runs", str(runs), "--iterations", "100000",
                              "--first-seed", str(first), "--lib", OPTS.double_dir, "--hosts", self.hosts,
                              "--jobs", "2", "--out", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is not None or p.kill())
        deadline = time.monotonic() + 300
        while "127.0.0.1" not in [json.loads(line).get("host") for line in journal_lines(out)]:
            self.assertLess(time.monotonic(), deadline, "no run finished on the ssh host")
            self.assertIsNone(p.poll(), "the campaign ended early")
            time.sleep(0.1)
        subprocess.run([OPTS.sshd, "stop", self.server], check=True, timeout=60)
        stdout, stderr = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 1, stdout + stderr)
        s = self.check(out, runs, first)
        self.assertGreater(s["hosts"][":"], s["hosts"]["127.0.0.1"])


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
        for word in ("SYNOPSIS", "--first-seed", "--shrink", "EXIT STATUS", "replay.sh", "resume DIR", "journal"):
            self.assertIn(word, p.stdout)

    def test_runs_default_to_a_hundred_as_the_manual_says(self):
        out = os.path.join(self.tmp, "out")
        p = campaign("filepoke", "--out", out)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual((self.summary(out)["runs"], self.summary(out)["runs_done"]), (100, 100))

    def test_out_named_like_an_option_is_a_folder(self):
        p = campaign("filepoke", "--runs", 1, "--out", "-h", cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("SYNOPSIS", p.stdout)
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "-h", "summary.json")))

    def test_resume_and_report_need_a_campaign_folder(self):
        for args, word in ((["resume", self.tmp], "no journal"), (["report", self.tmp], "no journal"),
                           (["resume"], "one folder"), (["resume", self.tmp, "--runs", "3"], "--runs"),
                           (["report", os.path.join(self.tmp, "nowhere")], "no journal")):
            with self.subTest(args=args):
                p = campaign(*args)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn(word, p.stderr)
        self.assertEqual(os.listdir(self.tmp), [])
        # A journal line that is JSON but no record is bad input, said in one line.
        journal = load("journal")
        journal.create(self.tmp, {"program": "keychurn", "runs": 1})
        with open(os.path.join(self.tmp, journal.NAME), "a") as f:
            f.write('{"kind":"run","run":0}\n')
        p = campaign("report", self.tmp)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertRegex(p.stderr, r"^kvo-campaign: journal.jsonl: line 2 is not a run or shrink record .*\n$")


def pick_seeds(runs, fails):
    """A fixed first seed of runs seeds, fails of which (exactly) the double fails."""
    first = 2000
    while sum(double_fails(first + i) for i in range(runs)) != fails:
        first += 1
    return first


class Compare(CampaignCase):
    """compare against the real library: the stand-in double is an independent correct tree but for
    its fault seeds, so the two agree on every call of every other seed."""

    def compare(self, program, a, b, runs, first, *extra, expect):
        out, junit = os.path.join(self.tmp, "out"), os.path.join(self.tmp, "report.xml")
        args = ["compare", program, "--lib", a, "--lib", b, "--runs", runs, "--first-seed", first,
                "--out", out, "--junit", junit, "--jobs", 2, "--max-slowdown", 1000, "--max-growth", 1000]
        if program == "keychurn":
            args += ["--iterations", ITERATIONS]
        p = campaign(*args, *extra)
        self.assertEqual(p.returncode, expect, p.stdout + p.stderr)
        self.assertEqual(p.stderr, "")
        self.assertEqual(len(p.stdout.splitlines()), 1, p.stdout)  # one summary line
        with open(os.path.join(out, "compare.json")) as f:
            s = json.load(f)
        self.assertTrue(s["complete"])
        self.assertEqual(s["seeds"], runs)
        with open(os.path.join(out, "compare.html")) as f:
            page = f.read()
        # One self-contained page: nothing to fetch, no script, the plot inline.
        self.assertNotRegex(page, r"(?i)<script|<link|\bsrc=|https?://(?!www\.w3\.org/2000/svg)")
        self.assertIn("<svg", page)
        self.assertIn("Regression" if expect == 1 else "No regression", page.split("</h1>")[0])
        suite = ET.parse(junit).getroot().find("testsuite")
        self.assertEqual(len(suite.findall("testcase")), runs)
        return s, out, suite

    def test_two_correct_libraries_agree_and_a_planted_wrong_answer_is_found_at_its_call(self):
        runs = 4
        first = pick_seeds(runs, 0)
        real = os.path.dirname(OPTS.real_lib)
        s, _, _ = self.compare("keychurn", real, OPTS.double_dir, runs, first, expect=0)
        self.assertEqual([s[k] for k in ("regressions", "fixes", "both_fail", "diverged")], [[]] * 4)
        self.assertFalse(s["regression"])
        self.assertEqual(sorted(p["seed"] for p in s["per_seed"]), list(range(first, first + runs)))
        self.assertTrue(all(p["cpu_a"] > 0 and p["cpu_b"] > 0 and p["rss_a"] > 0 for p in s["per_seed"]))

        # The double answers one get_tags wrong, at or after call 3000: the tool names that very call.
        shutil.rmtree(os.path.join(self.tmp, "out"))
        s, out, suite = self.compare("keychurn", real, OPTS.double_dir, runs, first,
                                     "--set-b", "KVO_DOUBLE_WRONG_TAG_AT=3000", expect=1)
        self.assertEqual([e["seed"] for e in s["diverged"]], list(range(first, first + runs)))
        self.assertEqual(s["diverged"], s["regressions"])
        for e in s["diverged"]:
            with open(os.path.join(out, "failures", str(self.run_of(out, e["seed"], "b")), "stderr")) as f:
                planted = int(re.search(r"wrong tag planted at call (\d+)", f.read()).group(1))
            fc = e["first_call"]
            self.assertEqual((fc["index"], fc["function"]), (planted, "radix_tree_get_tags"))
            self.assertRegex(fc["key"], r"^0x[0-9a-f]+$")
            a, b = int(fc["a"].split()[-1]), int(fc["b"].split()[-1])
            self.assertEqual(b, (a + 1) % 4)
            self.assertIn("KVO_DOUBLE_WRONG_TAG_AT=3000", e["replay_b"])
            self.assertNotIn("KVO_DOUBLE_WRONG_TAG_AT", e["replay_a"])
        self.assertEqual(int(suite.get("failures")), runs)

    def run_of(self, out, seed, side):
        """The run number of a seed's side, from the journal."""
        for rec in map(json.loads, journal_lines(out)):
            if rec.get("kind") == "run" and rec["seed"] == seed and rec["side"] == side:
                return rec["run"]
        self.fail("no run of seed %d side %s" % (seed, side))

    def test_a_fix_is_no_regression_and_a_changed_build_is_not_resumed(self):
        runs = 4
        first = pick_seeds(runs, 2)
        lib_a = os.path.join(self.tmp, "a")
        shutil.copytree(OPTS.double_dir, lib_a)
        s, out, suite = self.compare("keychurn", lib_a, os.path.dirname(OPTS.real_lib), runs, first, expect=0)
        fixed = [first + i for i in range(runs) if double_fails(first + i)]
        self.assertEqual([e["seed"] for e in s["fixes"]], fixed)
        self.assertEqual([e["seed"] for e in s["diverged"]], fixed)
        for e in s["fixes"]:  # the double's fault: the K-th inserting lookup refused
            self.assertEqual(e["first_call"]["function"], "radix_tree_lookup")
            self.assertTrue(e["first_call"]["a"].startswith("-12 null"), e["first_call"])
        self.assertEqual(int(suite.get("failures")), 0)

        with open(os.path.join(lib_a, "libkvo_io.so.1"), "ab") as f:
            f.write(b"\0")
        p = campaign("resume", out)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("library_a", p.stderr)

    def test_filepoke_compares_two_settings_of_one_build(self):
        lib = os.path.dirname(OPTS.real_lib)
        s, _, _ = self.compare("filepoke", lib, lib, 6, 1, "--set-a", "KVO_IO_BACKEND=threads",
                               "--set-b", "KVO_IO_BACKEND=auto", expect=0)
        self.assertEqual((s["a"]["settings"]["KVO_IO_BACKEND"], s["b"]["settings"]["KVO_IO_BACKEND"]),
                         ("threads", "auto"))
        self.assertEqual(s["regressions"] + s["diverged"], [])
        self.assertEqual(s["speed"]["seeds"], 6)

    def test_usage(self):
        lib = os.path.dirname(OPTS.real_lib)
        for args, word in ((["compare", "keychurn", "--lib", lib], "--lib twice"),
                           (["compare", "--lib", lib, "--lib", lib], "one program"),
                           (["compare", "keychurn", "--lib", lib, "--lib", lib, "--set-a", "X=1"], "KVO_NAME"),
                           (["compare", "keychurn", "--lib", lib, "--lib", lib, "--shrink"], "--shrink"),
                           (["compare", "keychurn", "--lib", lib, "--lib", lib, "--max-slowdown", "0"],
                            "--max-slowdown"),
                           (["keychurn", "--lib", lib, "--lib", lib], "twice")):
            with self.subTest(args=args):
                p = campaign(*args, "--out", os.path.join(self.tmp, "out"))
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn(word, p.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "out")))


class RealLibrary(CampaignCase):
    def test_fifty_runs_of_each_program_pass(self):
        for program in ("keychurn", "filepoke"):
            out = os.path.join(self.tmp, program)
            junit = os.path.join(self.tmp, program + ".xml")
            p = campaign(program, "--runs", 50, "--out", out, "--junit", junit, cwd=self.tmp, timeout=600)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            s = self.summary(out)
            self.assertEqual((s["runs"], s["failed"], s["failures"], s["sites"]), (50, 0, [], []))
            self.assertEqual(os.path.realpath(s["library"]), os.path.realpath(OPTS.real_lib))
            self.assertEqual(sorted(os.listdir(out)), ["journal.jsonl", "summary.json"])  # scratch dirs gone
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
    ap.add_argument("--sshd", required=True)
    ap.add_argument("--sanitize", default="")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--build-dir", default=".")
    OPTS, rest = ap.parse_known_args()
    for name in ("driver", "double_dir", "real_lib", "fake_ssh", "sshd", "build_dir"):
        setattr(OPTS, name, os.path.abspath(getattr(OPTS, name)))
    classes = {r.split(".")[0] for r in rest if not r.startswith("-")}
    whole_program = bool(classes - {"Seeds", "Units"})
    if whole_program and OPTS.sanitize:
        print("skipped: the whole-program campaign tests run in builds without sanitizers")
        sys.exit(77)
    if whole_program and not shutil.which("parallel"):
        print("skipped: GNU parallel is not installed (Debian: parallel)")
        sys.exit(77)
    if classes & {"Hosts", "RealSsh"} and not shutil.which("rsync"):
        print("skipped: rsync is not installed (Debian: rsync)")
        sys.exit(77)
    if "RealSsh" in classes:
        # Each test starts a server of its own; this one only asks whether one can run here.
        probe = tempfile.mkdtemp(prefix="campaign-sshd-")
        r = subprocess.run([OPTS.sshd, "start", probe], capture_output=True, text=True, timeout=120)
        subprocess.run([OPTS.sshd, "stop", probe], timeout=60)
        shutil.rmtree(probe, ignore_errors=True)
        if r.returncode == 77:
            print("skipped: " + r.stderr.strip())
            sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
