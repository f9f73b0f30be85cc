"""kvo-campaign compare: judges a build B of libkvo_io against a known-good build A.

Both sides run the same seeds, side by side: runs 2i and 2i+1 are seed i's,
one a side, and the sides take turns at going first. Each keychurn run also
records its calls into the tree (libkvo_campaign_calls.so) and keeps the
record's digest; where two digests of a seed differ, both sides run that seed
again here, first to find the stretch of calls where the records part, then
with that stretch written in full, and the first call that differs is kept
in the journal. From the journal alone come DIR/compare.json, DIR/compare.html
and the JUnit report.
"""

import concurrent.futures
import dataclasses
import json
import os
import re
import shutil
import threading
import typing
import xml.etree.ElementTree as ET

from . import UsageError
from . import calls as callslib
from . import compare_page
from . import files as filelib
from . import report
from . import stats
from .runner import SETTINGS_SEP, RunResult, compare_side

DEFAULT_MAX_SLOWDOWN = 1.05
DEFAULT_MAX_GROWTH = 1.05
RESULT = "compare.json"
PAGE = "compare.html"


def settings_of(values: list, option: str, base: dict) -> dict:
    """base with each KEY=VALUE of a repeated --set-a or --set-b on top."""
    out = dict(base)
    for v in values:
        key, eq, value = v.partition("=")
        if not eq or not re.fullmatch(r"KVO_[A-Z0-9_]+", key):
            raise UsageError("%s takes KVO_NAME=VALUE, a setting of the library, not %r" % (option, v))
        if any(c in value for c in "\t\n" + SETTINGS_SEP):
            raise UsageError("%s %s: a value may not hold a tab, a newline or the byte 0x1f" % (option, key))
        if key in ("KVO_REPLAY_TIME", "KVO_CAMPAIGN_SITES", "KVO_CAMPAIGN_CALLS", "KVO_CAMPAIGN_CALLS_FULL"):
            raise UsageError("%s %s: the campaign sets that one itself" % (option, key))
        out[key] = value
    return out


def header_of(program: str, values: dict, sides: dict, tools: filelib.Tools, libraries: list) -> dict:
    """The journal's first line of a new comparison. values: the checked run values and bounds, with
    runs the number of seeds; sides: each side's KVO_* settings."""
    roles = {"program": tools.programs[program], "runner": tools.runner, "recorder": tools.recorder,
             "shim": tools.shim, "library_a": libraries[0], "library_b": libraries[1]}
    if program == "keychurn":
        roles["calls"] = tools.calls
    return dict(values, mode="compare", program=program, runs=2 * values["runs"], seeds=values["runs"],
                settings={}, sides={side: {"settings": sides[side]} for side in "ab"},
                files=filelib.fingerprints(roles), shrink=None)


def side_header(header: dict, side: str) -> dict:
    """A side's view of a comparison's header, as a campaign of that side alone would have it."""
    h = dict(header, settings=header["sides"][side]["settings"])
    h["files"] = dict(header["files"], library=header["files"]["library_" + side])
    return h


# ---- what the journal holds ----------------------------------------------------------

@dataclasses.dataclass
class State(report.State):
    first_calls: dict = dataclasses.field(default_factory=dict)  # seed index -> first_call (None: none found)

    @classmethod
    def of(cls, header: dict, records: list) -> "State":
        base = report.State.of(header, [r for r in records if r.get("kind") != "first_call"])
        firsts = {}
        for rec in records:
            if rec.get("kind") == "first_call":
                firsts.setdefault(rec["seed_index"], rec["first_call"])
        return cls(base.header, base.results, base.shrunk, firsts)

    @property
    def seeds(self) -> int:
        return self.header["seeds"]

    def pair(self, i: int) -> typing.Optional[dict]:
        """{"a": result, "b": result} of seed i once both sides ran it."""
        got = {compare_side(run): self.results.get(run) for run in (2 * i, 2 * i + 1)}
        return got if all(got.values()) else None

    def diverging(self) -> list:
        """Seeds whose call records differ (keychurn): both sides ran, and their digests differ."""
        out = []
        if self.header["program"] != "keychurn":
            return out
        for i in range(self.seeds):
            p = self.pair(i)
            if p and p["a"].calls != p["b"].calls:
                out.append(i)
        return out

    def first_calls_missing(self) -> list:
        return [i for i in self.diverging() if i not in self.first_calls]

    @property
    def complete(self) -> bool:
        return not self.missing() and not self.first_calls_missing()


# ---- the first diverging call ----------------------------------------------------------

def find_first_calls(session, state: State, journal, progress, stop) -> None:
    """Runs each diverging seed again on both sides to find and journal its first diverging call."""
    todo = state.first_calls_missing()
    if not todo or state.missing() or stop.requested:
        return
    progress.note("finding the first diverging call of %d seed%s..." % (len(todo), "s" * (len(todo) > 1)))
    work = os.path.join(session.work, "calls")
    os.makedirs(work, exist_ok=True)
    setup, lock = session.setup, threading.Lock()
    iterations = state.header["iterations"]

    def record(i: int, side: str, stretch: typing.Optional[tuple]) -> typing.Optional[callslib.Record]:
        run = next(r for r in (2 * i, 2 * i + 1) if setup.side_of(r) == side)
        name = os.path.join(work, "%d%s%s" % (i, side, "-full" if stretch else ""))
        env = {"KVO_CAMPAIGN_CALLS_FULL": "%d:%d" % stretch} if stretch else None
        r = session.run_here(run, name + ".run", iterations, calls=name + ".calls", env=env)
        shutil.rmtree(name + ".run", ignore_errors=True)
        rec = callslib.read(name + ".calls") if r is not None else None
        if os.path.exists(name + ".calls"):
            os.unlink(name + ".calls")
        return rec

    def one(i: int) -> None:
        if stop.requested:
            return
        recs = {side: record(i, side, None) for side in "ab"}
        if None in recs.values():
            return  # stopped: the seed is looked at again on resume
        stretch = callslib.window(recs["a"], recs["b"])
        full = {side: record(i, side, stretch) for side in "ab"}
        if None in full.values():
            return
        found = callslib.first_call(full["a"], full["b"], *stretch)
        with lock:
            journal.append({"kind": "first_call", "seed_index": i, "first_call": found})
            state.first_calls[i] = found

    with concurrent.futures.ThreadPoolExecutor(max_workers=setup.local_jobs) as pool:
        for f in [pool.submit(one, i) for i in todo]:
            f.result()


# ---- compare.json -------------------------------------------------------------------

def outcome(r: RunResult) -> dict:
    return {"passed": r.passed, "reason": r.reason, "first_site": r.sites[0] if r.sites else None,
            "sites": r.sites, "cpu_s": None if r.cpu_us is None else r.cpu_us / 1e6, "rss_kb": r.rss_kb,
            "calls": r.calls, "host": r.host}


def summarize(state: State, folder: str, elapsed: float) -> dict:
    h = state.header
    sides = {side: side_header(h, side) for side in "ab"}
    lists = {"regressions": [], "fixes": [], "both_fail": [], "diverged": []}
    per_seed, cpu, rss, done = [], [], [], 0
    diverging = set(state.diverging())
    for i in range(state.seeds):
        p = state.pair(i)
        if p is None:
            continue
        done += 1
        a, b = p["a"], p["b"]
        entry = {"seed": a.seed, "a": outcome(a), "b": outcome(b),
                 "replay_a": report.replay_command(sides["a"], a.seed, h["iterations"]),
                 "replay_b": report.replay_command(sides["b"], b.seed, h["iterations"])}
        if i in diverging:
            entry["first_call"] = state.first_calls.get(i)
        if a.passed and not b.passed:
            lists["regressions"].append(entry)
        elif b.passed and not a.passed:
            lists["fixes"].append(entry)
        elif not a.passed and not b.passed and a.signature != b.signature:
            lists["both_fail"].append(entry)
        if i in diverging:
            lists["diverged"].append(entry)
        per_seed.append({"seed": a.seed, "a_passed": a.passed, "b_passed": b.passed,
                         "cpu_a": a.cpu_us, "cpu_b": b.cpu_us, "rss_a": a.rss_kb, "rss_b": b.rss_kb})
        if a.cpu_us is not None and b.cpu_us is not None:
            cpu.append((a.cpu_us, b.cpu_us))
        if a.rss_kb is not None and b.rss_kb is not None:
            rss.append((a.rss_kb, b.rss_kb))
    speed = stats.judge(cpu, h["max_slowdown"], "slower", "faster")
    memory = stats.judge(rss, h["max_growth"], "larger", "smaller")
    # A seed B fixes parts from A where A went wrong: that is the fix, not a regression.
    fixed = {e["seed"] for e in lists["fixes"]}
    reasons = []
    if lists["regressions"]:
        n = len(lists["regressions"])
        reasons.append("%s only on B" % ("1 seed fails" if n == 1 else "%d seeds fail" % n))
    # A seed whose records differed once but agreed when run again has no
    # call to show: it is listed, and not taken for a regression.
    parted = [e for e in lists["diverged"] if e["seed"] not in fixed and e.get("first_call")]
    if parted:
        reasons.append("calls diverge on %s" % counted(len(parted), "seed"))
    if speed and speed["regression"]:
        reasons.append("B is slower past %g" % h["max_slowdown"])
    if memory and memory["regression"]:
        reasons.append("B is larger past %g" % h["max_growth"])
    return {
        "program": h["program"], "complete": state.complete, "seeds": done, "seeds_asked": state.seeds,
        "first_seed": h["first_seed"], "iterations": h["iterations"], "time_limit": h["time_limit"],
        "a": {"library": h["files"]["library_a"]["path"], "settings": h["sides"]["a"]["settings"]},
        "b": {"library": h["files"]["library_b"]["path"], "settings": h["sides"]["b"]["settings"]},
        "regression": bool(reasons), "reasons": reasons,
        "speed": speed and {k: v for k, v in speed.items() if k != "ratios"},
        "memory": memory and {k: v for k, v in memory.items() if k != "ratios"},
        "regressions": lists["regressions"], "fixes": lists["fixes"], "both_fail": lists["both_fail"],
        "diverged": lists["diverged"], "per_seed": per_seed, "elapsed_s": round(elapsed, 3),
    }


def junit(summary: dict) -> str:
    cls = "kvo-campaign.compare." + summary["program"]
    bad = {}
    for e in summary["regressions"]:
        bad.setdefault(e["seed"], []).append("fails only on B: %s" % (e["b"]["first_site"] or e["b"]["reason"]))
    fixed = {e["seed"] for e in summary["fixes"]}
    for e in summary["diverged"]:
        if e["seed"] not in fixed and e.get("first_call"):
            fc = e["first_call"]
            bad.setdefault(e["seed"], []).append("calls diverge: call %d %s %s: A %s, B %s" % (
                fc["index"], fc["function"], fc["key"] or "", fc["a"], fc["b"]))
    replays = {e["seed"]: e for k in ("regressions", "diverged") for e in summary[k]}
    root = ET.Element("testsuites", tests=str(summary["seeds"]), failures=str(len(bad)),
                      time="%.3f" % summary["elapsed_s"])
    suite = ET.SubElement(root, "testsuite", name=cls, tests=str(summary["seeds"]), failures=str(len(bad)),
                          errors="0", time="%.3f" % summary["elapsed_s"])
    props = ET.SubElement(suite, "properties")
    for k in ("first_seed", "iterations", "complete"):
        ET.SubElement(props, "property", name=k, value=str(summary[k]))
    for side in "ab":
        ET.SubElement(props, "property", name="library_" + side, value=summary[side]["library"])
    for k in ("speed", "memory"):
        if summary[k]:
            j = summary[k]
            ET.SubElement(props, "property", name=k, value="%s %.4f [%.4f, %.4f]" % (j["verdict"], j["ratio"],
                                                                                   j["low"], j["high"]))
    for s in summary["per_seed"]:
        cpu = (s["cpu_b"] or 0) / 1e6
        case = ET.SubElement(suite, "testcase", classname=cls, name="seed %d" % s["seed"], time="%.3f" % cpu)
        if s["seed"] in bad:
            e = replays[s["seed"]]
            failure = ET.SubElement(case, "failure", message="; ".join(bad[s["seed"]]), type="regression")
            failure.text = "A: %s\nB: %s\nreplay A: %s\nreplay B: %s\n" % (
                e["a"]["first_site"] or e["a"]["reason"], e["b"]["first_site"] or e["b"]["reason"],
                e["replay_a"], e["replay_b"])
    return report.junit_text(root)


def write(state: State, folder: str, elapsed: float) -> dict:
    """compare.json, compare.html, each failed run's replay.sh and the JUnit report, from the journal."""
    for r in state.failures():
        d = os.path.join(folder, "failures", str(r.run))
        os.makedirs(d, exist_ok=True)
        report.write_atomically(os.path.join(d, "replay.sh"),
                                report.replay_script(side_header(state.header, r.side), r, None), 0o755)
    summary = summarize(state, folder, elapsed)
    report.write_atomically(os.path.join(folder, RESULT), json.dumps(summary, indent=2) + "\n")
    report.write_atomically(os.path.join(folder, PAGE), compare_page.page(summary))
    if state.header["junit"]:
        report.write_atomically(state.header["junit"], junit(summary))
    return summary


def fmt_judged(j: typing.Optional[dict], what: str) -> str:
    if not j:
        return "%s: no figures" % what
    return "%s B/A %.3f (95%%: %.3f to %.3f) %s" % (what, j["ratio"], j["low"], j["high"], j["verdict"])


def counted(n: int, word: str, plural: str = "") -> str:
    return "%d %s" % (n, word if n == 1 else plural or word + "s")


def line(summary: dict, folder: str) -> str:
    """The one line a finished comparison prints."""
    s = summary
    verdict = ("REGRESSION: " + ", ".join(s["reasons"])) if s["regression"] else "no regression"
    return "kvo-campaign compare %s: %s, %s, %s, %d both fail, %d diverged; %s; %s: %s; %s\n" % (
        s["program"], counted(s["seeds"], "seed"), counted(len(s["regressions"]), "regression"),
        counted(len(s["fixes"]), "fix", "fixes"), len(s["both_fail"]), len(s["diverged"]),
        fmt_judged(s["speed"], "CPU time"), fmt_judged(s["memory"], "peak RSS"), verdict,
        os.path.join(folder, PAGE))

