"""What a campaign found, built from its journal alone: summary.json,
failures/RUN/replay.sh, the JUnit report and the printed summary."""

import dataclasses
import json
import os
import shlex
import typing
import xml.etree.ElementTree as ET

from . import UsageError
from .journal import NAME, fsync_dir
from .runner import RunResult
from .seeds import replay_setting


@dataclasses.dataclass
class State:
    """The journal's records, read: at most one result a run, one shrink a run."""

    header: dict
    results: dict  # run -> RunResult
    shrunk: dict  # run -> iterations, or None when the run did not fail the same way again

    @classmethod
    def of(cls, header: dict, records: list) -> "State":
        results, shrunk = {}, {}
        for i, rec in enumerate(records):
            try:
                if rec["kind"] == "run":
                    results.setdefault(rec["run"], RunResult.from_record(rec))
                elif rec["kind"] == "shrink":
                    shrunk.setdefault(rec["run"], rec["iterations"])
            except (KeyError, TypeError) as e:
                raise UsageError("%s: line %d is not a run or shrink record (%s missing)" % (NAME, i + 2, e))
        return cls(header, results, shrunk)

    @property
    def runs(self) -> int:
        return self.header["runs"]

    def missing(self) -> list:
        return [r for r in range(self.runs) if r not in self.results]

    def failures(self) -> list:
        return [self.results[r] for r in sorted(self.results) if not self.results[r].passed]

    def shrink_targets(self) -> list:
        """Runs to shrink: with "first", the lowest seed of each distinct first failing site;
        with "all", every failed run. A timeout is never shrunk (each probe would take as long)."""
        mode = self.header["shrink"]
        if mode is None:
            return []
        failed = [r for r in self.failures() if not r.timeout]
        if mode == "all":
            return [r.run for r in failed]
        first = {}
        for r in failed:
            if r.signature not in first or r.seed < first[r.signature].seed:
                first[r.signature] = r
        return sorted(r.run for r in first.values())

    def shrink_missing(self) -> list:
        return [r for r in self.shrink_targets() if r not in self.shrunk]

    @property
    def complete(self) -> bool:
        return not self.missing() and not self.shrink_missing()


def sh_quote(s) -> str:
    return shlex.quote(str(s))


def replay_command(header: dict, seed: int, iterations: typing.Optional[int], traced: bool = False) -> str:
    """One self-contained shell command that runs the program exactly as a run did."""
    parts = ["cd \"$(mktemp -d)\" && env"] if header["program"] == "filepoke" else ["env"]
    settings = dict(header["settings"])
    if traced:
        settings["KVO_LOG_LEVEL"] = "7"
    parts += ["%s=%s" % (k, sh_quote(v)) for k, v in sorted(settings.items())]
    files = header["files"]
    parts.append("LD_LIBRARY_PATH=" + sh_quote(os.path.dirname(files["library"]["path"])))
    parts.append("LD_PRELOAD=" + sh_quote(files["shim"]["path"]))
    parts.append("KVO_REPLAY_TIME=" + replay_setting(seed))
    parts.append(sh_quote(files["program"]["path"]))
    if iterations is not None:
        parts.append(str(iterations))
    return " ".join(parts)


def write_atomically(path: str, text: str, mode: int = 0o644) -> None:
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def replay_script(header: dict, r: RunResult, shrunk: typing.Optional[int]) -> str:
    it = header["iterations"]
    where = "\n".join("#   " + s for s in r.sites) or "#   (no failed check: %s)" % r.reason
    text = ["#!/bin/sh",
            "# Replays run %d of a %s campaign (seed %d, %s), which failed (%s) at:" % (
                r.run, header["program"], r.seed, "%d iterations" % it if it is not None else "no arguments",
                r.reason),
            where]
    if shrunk is not None:
        text += ["# sh replay.sh          the run exactly as it was",
                 "# sh replay.sh shrunk   the shortest run failing the same way (%d iterations), "
                 "with every trace (KVO_LOG_LEVEL=7)" % shrunk,
                 'if [ "${1:-}" = shrunk ]; then',
                 "  exec " + replay_command(header, r.seed, shrunk, traced=True),
                 "fi"]
    text.append(replay_command(header, r.seed, it))
    return "\n".join(text) + "\n"


def summarize(state: State, folder: str, elapsed: float) -> dict:
    h = state.header
    seen, groups, hosts = {}, {}, {}
    for r in state.results.values():
        hosts[r.host] = hosts.get(r.host, 0) + 1
    failures = []
    for r in state.failures():
        for s in r.sites:
            seen[s] = seen.get(s, 0) + 1
        groups.setdefault(r.signature, []).append(r)
        failures.append({
            "run": r.run, "seed": r.seed, "replay_time": replay_setting(r.seed), "iterations": h["iterations"],
            "exit": r.exit, "signal": r.signal, "timeout": r.timeout, "reason": r.reason, "host": r.host,
            "sites": r.sites, "replay": replay_command(h, r.seed, h["iterations"]),
            "shrunk_iterations": state.shrunk.get(r.run),
        })
    sites = []
    for sig, rs in groups.items():
        first = min(rs, key=lambda r: r.seed)
        shrunk = [r for r in rs if state.shrunk.get(r.run) is not None]
        best = min(shrunk, key=lambda r: (state.shrunk[r.run], r.seed)) if shrunk else None
        sites.append({
            "site": sig, "runs": len(rs), "first_seed": first.seed, "first_run": first.run,
            "shortest": None if best is None else {
                "run": best.run, "iterations": state.shrunk[best.run],
                "replay": "sh %s shrunk" % sh_quote(os.path.join(folder, "failures", str(best.run), "replay.sh"))},
        })
    sites.sort(key=lambda s: (-s["runs"], s["site"]))
    return {
        "program": h["program"], "complete": state.complete, "runs": state.runs, "runs_done": len(state.results),
        "failed": len(failures), "first_seed": h["first_seed"], "iterations": h["iterations"],
        "time_limit": h["time_limit"], "library": h["files"]["library"]["path"], "settings": h["settings"],
        "shrink": h["shrink"], "elapsed_s": round(elapsed, 3),
        "sites": sites,
        "sites_seen": dict(sorted(seen.items(), key=lambda kv: (-kv[1], kv[0]))),
        "hosts": dict(sorted(hosts.items())),
        "host_of_run": [state.results[r].host if r in state.results else None for r in range(state.runs)],
        "failures": failures,
    }


def junit_text(root) -> str:
    """An ElementTree as a JUnit file's text: every name, message and body escaped by the tree."""
    ET.indent(root)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"


def junit(state: State, summary: dict) -> str:
    h = state.header
    cls = "kvo-campaign." + h["program"]
    counts = {"tests": str(summary["runs_done"]), "failures": str(summary["failed"]),
              "time": "%.3f" % summary["elapsed_s"]}
    root = ET.Element("testsuites", counts)
    suite = ET.SubElement(root, "testsuite", dict(counts, name=cls, errors="0"))
    props = ET.SubElement(suite, "properties")
    for k in ("first_seed", "iterations", "library", "complete"):
        ET.SubElement(props, "property", name=k, value=str(summary[k]))
    replays = {f["run"]: f["replay"] for f in summary["failures"]}
    for run in sorted(state.results):
        r = state.results[run]
        case = ET.SubElement(suite, "testcase", classname=cls, name="run %d seed %d" % (r.run, r.seed),
                             time="%.3f" % (r.ms / 1000))
        if not r.passed:
            failure = ET.SubElement(case, "failure", message=", ".join(r.sites[:3]) or r.reason,
                                    type="timeout" if r.timeout else "failure")
            failure.text = "reason: %s\nsites:\n%s\nreplay: %s\n" % (
                r.reason, "".join("  %s\n" % s for s in r.sites), replays[run])
    return junit_text(root)


def write(state: State, folder: str, elapsed: float) -> dict:
    """summary.json, each failure's replay.sh and the JUnit report, from the journal's records."""
    for r in state.failures():
        d = os.path.join(folder, "failures", str(r.run))
        os.makedirs(d, exist_ok=True)
        write_atomically(os.path.join(d, "replay.sh"), replay_script(state.header, r, state.shrunk.get(r.run)),
                         0o755)
    summary = summarize(state, folder, elapsed)
    write_atomically(os.path.join(folder, "summary.json"), json.dumps(summary, indent=2) + "\n")
    if state.header["junit"]:
        write_atomically(state.header["junit"], junit(state, summary))
    fsync_dir(folder)
    return summary


def fmt_duration(s: float) -> str:
    s = int(s + 0.5)
    if s >= 3600:
        return "%dh%02dm" % (s // 3600, s % 3600 // 60)
    if s >= 60:
        return "%dm%02ds" % (s // 60, s % 60)
    return "%ds" % s


def text(summary: dict, folder: str, junit_path: typing.Optional[str]) -> str:
    s = summary
    head = "kvo-campaign %s: %d runs, %d failed" % (s["program"], s["runs"], s["failed"])
    if not s["complete"]:
        head += ", INCOMPLETE (%d done%s)" % (s["runs_done"], ", shrinking unfinished"
                                               if s["runs_done"] == s["runs"] else "")
    head += " (first seed %d%s, %.1f s)" % (s["first_seed"], ", %d iterations" % s["iterations"]
                                            if s["iterations"] is not None else "", s["elapsed_s"])
    out = [head, "library: " + s["library"]]
    if len(s["hosts"]) > 1 or any(h != ":" for h in s["hosts"]):
        out.append("hosts: " + ", ".join("%s %d" % kv for kv in s["hosts"].items()))
    if s["sites"]:
        out.append("failing sites (runs, first seed, shortest reproducer):")
        for site in s["sites"]:
            line = "  %6d  %s  seed %d" % (site["runs"], site["site"], site["first_seed"])
            if site["shortest"]:
                line += ", %d iterations: %s" % (site["shortest"]["iterations"], site["shortest"]["replay"])
            out.append(line)
    if s["failures"]:
        out.append("failures:")
        for f in s["failures"][:10]:
            what = f["sites"][0] if f["sites"] else f["reason"]
            if len(f["sites"]) > 1:
                what += " (+%d sites)" % (len(f["sites"]) - 1)
            if f["shrunk_iterations"] is not None:
                what += ", shrunk to %d iterations" % f["shrunk_iterations"]
            out.append("  run %d (seed %d): %s" % (f["run"], f["seed"], what))
        if len(s["failures"]) > 10:
            out.append("  ... %d more in summary.json" % (len(s["failures"]) - 10))
        out.append("replay: %s/failures/RUN/replay.sh" % folder)
    out.append("results: %s/summary.json" % folder)
    if junit_path:
        out.append("junit: %s" % junit_path)
    return "\n".join(out) + "\n"
