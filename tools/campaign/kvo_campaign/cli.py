"""kvo-campaign's command line: a new campaign, resume DIR, report DIR."""

import datetime
import os
import secrets
import shlex
import shutil
import sys
import time
import traceback
import typing

from . import UsageError
from . import files as filelib
from . import hosts as hostlib
from . import compare
from . import report
from .journal import Journal, create as create_journal
from .runner import Session, Setup, Stop
from .seeds import SEED_MASK

KEYCHURN_DEFAULT_ITERATIONS = 65536
DEFAULT_RUNS = 100
DEFAULT_TIME_LIMIT = 600
EXIT_PASSED, EXIT_FAILED, EXIT_USAGE, EXIT_INCOMPLETE = 0, 1, 2, 3
ROUNDS_AFTER_LOSS = 3

HELP = """\
NAME
    kvo-campaign - run keychurn or filepoke over many seeds, on every core or
    many machines, keep every finished run, and each failure with its replay

SYNOPSIS
    kvo-campaign keychurn [--runs N] [--iterations N] [--first-seed N] [--jobs J]
                          [--hosts FILE] [--lib DIR] [--time-limit S]
                          [--shrink | --shrink=all] [--out DIR] [--junit FILE]
                          [--quiet]
    kvo-campaign filepoke [the same options but --iterations and --shrink]
    kvo-campaign compare PROGRAM --lib A --lib B [--runs N] [--iterations N]
                          [--first-seed N] [--jobs J] [--hosts FILE]
                          [--set-a KEY=VALUE]... [--set-b KEY=VALUE]...
                          [--max-slowdown X] [--max-growth X] [--time-limit S]
                          [--out DIR] [--junit FILE] [--quiet]
    kvo-campaign resume DIR [--jobs J] [--hosts FILE] [--quiet]
    kvo-campaign report DIR

DESCRIPTION
    Runs the program N times through GNU parallel. Run i (0-based) gets seed
    FIRST+i (mod 2^32): the replay shim hands the program a time of day from
    which it derives exactly that seed (keychurn seeds with the seconds XOR
    the microseconds, truncated to 32 bits). The programs run unmodified.

    A run fails when the program calls kvo_bug_at (recorded by a preloaded
    library of the campaign, whatever the library under test prints), exits
    with a non-zero status, dies by a signal, or outlives the time limit.

    Runs inherit the caller's environment (KVO_IO_BACKEND and any other
    setting of the library reach them), plus LD_LIBRARY_PATH with the
    library's directory in front, LD_PRELOAD with the recorder and the shim
    in front, KVO_REPLAY_TIME and KVO_CAMPAIGN_SITES. filepoke runs each in a
    fresh scratch directory, removed unless the run failed.

    Every finished run is appended to DIR/journal.jsonl at once (written
    through to the disk), so a campaign stopped by SIGINT, SIGTERM or SIGHUP,
    killed, or cut off by a machine that stopped keeps every run it finished.
    On one of those signals it starts no more runs, ends those in flight
    (they count as not done), writes the summary marked incomplete and prints
    "N of M runs finished" with the command that resumes it.

COMMANDS
    keychurn, filepoke  start a campaign in a new folder (--out)
    compare PROGRAM     judge the library build B (the second --lib) against a
                        known-good build A (the first) on the same N seeds,
                        A and B taking turns seed by seed; see COMPARE
    resume DIR          run exactly the runs DIR's journal lacks, with the same
                        seeds and settings (the KVO_* settings recorded at the
                        start, not the caller's), then the shrinking left; it
                        refuses when the library, a program or a helper is not
                        the file the campaign began with (SHA-256)
    report DIR          write summary.json, replay.sh and the JUnit report
                        again from the journal and print the summary

OPTIONS
    --runs N          number of runs (default 100)
    --iterations N    keychurn's iteration count (default 65536)
    --first-seed N    seed of run 0, 0 to 2^32-1, decimal or 0x hex
                      (default: drawn from the clock)
    --jobs J          runs at once per machine (default: the number of cores;
                      with --hosts, each host's own number of cores)
    --hosts FILE      GNU parallel sshlogin file, one login a line; ':' is this
                      machine. The programs, the library and the helpers are
                      sent to each host, results come back. ssh is whatever
                      PARALLEL_SSH names (default ssh); hosts need rsync. Of
                      the caller's environment, the KVO_* settings go along.
                      A run whose host stops answering is tried on another.
    --lib DIR         test the libkvo_io.so.1 in DIR (default: the library the
                      programs were built or installed with, as the loader
                      finds it for them, ignoring LD_LIBRARY_PATH)
    --time-limit S    seconds a run may take (default 600); a longer run is
                      ended and fails with reason timeout
    --shrink          keychurn: for each distinct first failing site, find by
                      bisection the smallest iteration count at which its run
                      of lowest seed still fails there first
    --shrink=all      the same for every failed run
    --out DIR         the campaign's folder (default kvo-campaign-<UTC time>);
                      must not exist or be empty. Written as the runs finish.
    --junit FILE      also write a JUnit XML report, one test case per run
    --quiet           print the summary only
    --set-a KEY=VALUE compare: a KVO_* library setting for side A only, on top
                      of the caller's KVO_* settings (repeatable)
    --set-b KEY=VALUE the same for side B
    --max-slowdown X  compare: B is a regression when the low end of the 95%
                      interval of its CPU time over A's is above X (default 1.05)
    --max-growth X    compare: the same for the peak resident set (default 1.05)
    -h, --help        this text

COMPARE
    Each seed runs once with A (the first --lib) and once with B, under each
    side's settings; run 2i and 2i+1 are seed i's. A seed is a regression when
    it passes on A and fails on B, a fix the other way round, and "both fail"
    when both fail at different first sites. keychurn runs also preload
    libkvo_campaign_calls.so, which records every call keychurn makes into the
    tree with what the interface fixes of its answer (the item handed back,
    named by key and the order the run first saw it, never by address; the
    tag get_tags reads; the result of a lookup; the items a walk hands to its
    callback) and never what a build chooses (node, stamp, dir_nodes). Two
    correct builds make the same record. Where the records' digests differ,
    both sides run that seed again here to find the first call that differs.
    The CPU time (user + system) and the peak RSS of every run are kept; the
    ratio B/A is the median of the per-seed ratios, with an exact 95%
    confidence interval for that median (order statistics); the verdict is
    slower or faster (larger or smaller) only when the interval leaves out 1.

    DIR/compare.json    complete, seeds (both sides finished), seeds_asked,
                        first_seed, iterations, a and b {library, settings},
                        regression, reasons, speed and memory {ratio, low,
                        high, verdict, seeds, confidence, bound, regression},
                        regressions, fixes, both_fail, diverged: [{seed, a, b
                        {passed, reason, first_site, sites, cpu_s, rss_kb,
                        calls, host}, replay_a, replay_b, first_call {index,
                        function, key, a, b}}], per_seed [{seed, a_passed,
                        b_passed, cpu_a, cpu_b, rss_a, rss_b}]
    DIR/compare.html    the verdict, the per-seed CPU-time ratios plotted with
                        the interval, and the seeds that need a look; one
                        self-contained file
    --junit FILE        one test case per seed, failed when the seed is a
                        regression or its calls diverge
    The terminal gets one line: counts, both ratios with their intervals and
    the verdict. A seed whose calls diverge counts as a regression unless B
    fixes it (it fails on A and passes on B).

OUTPUT
    On a terminal, the first seed and a progress line (runs done, failures,
    rate, time left) on standard error; with --quiet or when standard error is
    not a terminal, nothing but the closing summary on standard output.

    DIR/journal.jsonl    one JSON object a line: first the settings ("kind":
                         "campaign": program, runs, iterations, first_seed,
                         time_limit, settings {KVO_*}, files {program, library,
                         runner, recorder, shim: {path, sha256}}, hosts, jobs,
                         shrink, junit), then one line per finished run
                         ("kind": "run": run, seed, passed, exit, signal,
                         timeout, record, ms, host, sites) and per finished
                         shrink ("kind": "shrink": run, iterations). A torn
                         last line is dropped.
    DIR/summary.json     program, complete, runs, runs_done, failed,
                         first_seed, iterations, library, settings, shrink,
                         elapsed_s (of the command that wrote it), sites
                         [{site, runs, first_seed, first_run, shortest {run,
                         iterations, replay}}] (by first failing site),
                         sites_seen {site: runs}, hosts {host: runs},
                         host_of_run [host of run i], failures [{run, seed,
                         replay_time, iterations, exit, signal, timeout, reason,
                         host, sites, replay, shrunk_iterations}]
    DIR/failures/RUN/    stdout, stderr, sites (failed check sites
                         "file:line: function", first-failure order),
                         replay.sh, and for filepoke the scratch directory
                         work/ as the run left it

    replay.sh runs the failed run again exactly (library, shim, time of day,
    program, arguments, and the recorded KVO_* settings); after shrinking,
    "sh replay.sh shrunk" runs the shortest failing run with KVO_LOG_LEVEL=7.

EXIT STATUS
    0 every run passed (compare: no regression); 1 a run failed (compare: a
    seed fails only on B, calls diverge, or B is slower or larger past its
    bound); 2 usage error, a campaign that could not start (bad --lib,
    missing program or helper, unreachable host, GNU parallel missing; then
    --out is not created), a resume refused, or an internal error (with its
    traceback); 3 the campaign is incomplete (stopped by a signal, or runs
    without a result): resume it.

EXAMPLES
    kvo-campaign keychurn --runs 2000 --shrink
    kvo-campaign filepoke --runs 500 --lib ../other/build/kvo_io --junit report.xml
    PARALLEL_SSH='ssh -q' kvo-campaign keychurn --runs 100000 --hosts hosts.txt
    kvo-campaign resume kvo-campaign-20261215T180000Z
    kvo-campaign compare keychurn --lib /usr/lib/x86_64-linux-gnu --lib build/release/lib --runs 200
    kvo-campaign compare filepoke --lib build/release/lib --lib build/release/lib \\
        --set-a KVO_IO_BACKEND=threads --set-b KVO_IO_BACKEND=uring
"""

VALUE_OPTIONS = ("--runs", "--iterations", "--first-seed", "--jobs", "--hosts", "--lib", "--time-limit", "--out",
                 "--junit", "--set-a", "--set-b", "--max-slowdown", "--max-growth")
# Options that may be given more than once: their values come as a list.
REPEATABLE = ("--lib", "--set-a", "--set-b")
CAMPAIGN_OPTIONS = ("--runs", "--iterations", "--first-seed", "--jobs", "--hosts", "--lib", "--time-limit", "--out",
                    "--junit", "--shrink", "--quiet")
COMMAND_OPTIONS = {
    "keychurn": CAMPAIGN_OPTIONS,
    "filepoke": CAMPAIGN_OPTIONS,
    "compare": tuple(o for o in CAMPAIGN_OPTIONS if o != "--shrink") + (
        "--set-a", "--set-b", "--max-slowdown", "--max-growth"),
    "resume": ("--jobs", "--hosts", "--quiet"),
    "report": (),
}


def split_args(argv: list) -> tuple:
    """(help asked, positionals, {option: value}). An option's value is the next word whatever
    it looks like, so --out -h names a folder "-h"; -h or --help asks for help only where an
    option may stand."""
    positional, options, i, help_asked = [], {}, 0, False
    while i < len(argv):
        a = argv[i]
        i += 1
        if a == "--":
            positional += argv[i:]
            break
        if a in ("-h", "--help"):
            help_asked = True
            continue
        if not a.startswith("-") or a == "-":
            positional.append(a)
            continue
        name, eq, value = a.partition("=")
        if name == "--shrink":
            value = value if eq else "first"
            if value not in ("first", "all"):
                raise UsageError("--shrink takes no value or =all, not %r" % value)
        elif name == "--quiet":
            if eq:
                raise UsageError("--quiet takes no value")
            value = True
        elif name in VALUE_OPTIONS:
            if not eq:
                if i >= len(argv):
                    raise UsageError("%s needs a value" % name)
                value = argv[i]
                i += 1
        else:
            raise UsageError("unknown option %s" % name)
        if name in REPEATABLE:
            options.setdefault(name, []).append(value)
            continue
        if name in options:
            raise UsageError("%s given twice" % name)
        options[name] = value
    return help_asked, positional, options


def number(options: dict, name: str, low: int, high: int, what: str):
    if name not in options:
        return None
    try:
        v = int(options[name], 0)
    except ValueError:
        raise UsageError("%s: not a number: %r" % (name, options[name]))
    if not low <= v <= high:
        raise UsageError("%s must be %s" % (name, what))
    return v


def positive(options: dict, name: str, default: float, what: str = "a number") -> float:
    """A value above 0 (and finite), or default when the option is not given."""
    if name not in options:
        return default
    try:
        v = float(options[name])
    except ValueError:
        raise UsageError("%s: not %s: %r" % (name, what, options[name]))
    if not 0 < v < float("inf"):
        raise UsageError("%s must be above 0: %r" % (name, options[name]))
    return v


def seconds(options: dict, name: str, default: float) -> float:
    return positive(options, name, default, "a number of seconds")


def kvo_settings() -> dict:
    """The caller's settings of the library under test; the runner sets the campaign's own."""
    return {k: v for k, v in sorted(os.environ.items())
            if k.startswith("KVO_") and k not in ("KVO_REPLAY_TIME", "KVO_CAMPAIGN_SITES")}


def need_parallel() -> str:
    parallel = shutil.which("parallel")
    if not parallel:
        raise UsageError("GNU parallel is not installed (Debian: parallel)")
    return parallel


def package_dir() -> str:
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def jobs_of(options: dict):
    return number(options, "--jobs", 1, 1 << 20, "at least 1")


def hosts_of(options: dict):
    return hostlib.read_hosts(os.path.abspath(options["--hosts"])) if "--hosts" in options else None


def checked_start(program: str, options: dict, compare: bool = False) -> dict:
    """What every new campaign checks before it writes anything: tools, GNU parallel, hosts, --out,
    --junit. Returns those of them the journal's first line records, and the folder."""
    if "--iterations" in options and program == "filepoke":
        raise UsageError("--iterations is for keychurn only")
    if "--shrink" in options and program == "filepoke":
        raise UsageError("--shrink is for keychurn only")
    libs = options.get("--lib", [])
    if compare and len(libs) != 2:
        raise UsageError("compare takes --lib twice: the known-good build A, then the build B to judge")
    if not compare and len(libs) > 1:
        raise UsageError("--lib given twice")
    jobs = jobs_of(options)
    parallel = need_parallel()
    tools = filelib.load_tools(package_dir())
    filelib.check_present(tools, program, compare)
    libraries = [filelib.resolve_library(tools.programs[program], lib) for lib in (libs or [None])]
    hosts = hosts_of(options)
    if hosts:
        hostlib.check_hosts(parallel, hosts)
    prefix = "kvo-compare-" if compare else "kvo-campaign-"
    folder = os.path.abspath(options.get("--out") or prefix + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()))
    if os.path.lexists(folder) and not (os.path.isdir(folder) and not os.listdir(folder)):
        raise UsageError("--out %s exists and is not empty" % folder)
    parent = os.path.dirname(folder)
    if not os.path.isdir(parent) or not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError("cannot write results under %s" % parent)
    junit = os.path.abspath(options["--junit"]) if "--junit" in options else None
    if junit and not os.access(os.path.dirname(junit), os.W_OK | os.X_OK):
        raise UsageError("--junit %s: cannot write there" % options["--junit"])
    return {"folder": folder, "parallel": parallel, "tools": tools, "libraries": libraries, "hosts": hosts,
            "jobs": jobs, "junit": junit}


def started(header: dict, checked: dict) -> tuple:
    """Creates the folder with its journal: (folder, setup)."""
    header = dict(header, hosts=checked["hosts"], jobs=checked["jobs"], junit=checked["junit"],
                  id=secrets.token_hex(6))
    folder = checked["folder"]
    os.makedirs(folder, exist_ok=True)
    create_journal(folder, header)
    return folder, Setup(header=header, folder=folder, parallel=checked["parallel"], hosts=checked["hosts"],
                         jobs=checked["jobs"])


def run_values(program: str, options: dict, max_runs: int) -> dict:
    """What every new campaign or comparison takes from its options for its runs, checked, with
    the defaults the manual gives."""
    runs = number(options, "--runs", 1, max_runs, "at least 1")
    iterations = number(options, "--iterations", 0, 2**62, "0 or more")
    first_seed = number(options, "--first-seed", 0, SEED_MASK, "0 to 4294967295")
    return {
        "runs": DEFAULT_RUNS if runs is None else runs,
        "iterations": (KEYCHURN_DEFAULT_ITERATIONS if iterations is None else iterations)
        if program == "keychurn" else None,
        "first_seed": first_seed if first_seed is not None else (time.time_ns() // 1000) & SEED_MASK,
        "first_seed_drawn": first_seed is None, "time_limit": seconds(options, "--time-limit", DEFAULT_TIME_LIMIT),
        "started": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }


def new_campaign(program: str, options: dict) -> tuple:
    """Checks everything, then creates DIR with its journal: (folder, setup)."""
    values = run_values(program, options, 1 << 62)
    checked = checked_start(program, options)
    tools = checked["tools"]
    header = dict(values, program=program, settings=kvo_settings(), shrink=options.get("--shrink"), files=(
        filelib.fingerprints({"program": tools.programs[program], "library": checked["libraries"][0],
                              "runner": tools.runner, "recorder": tools.recorder, "shim": tools.shim})))
    return started(header, checked)


def new_compare(program: str, options: dict) -> tuple:
    """compare PROGRAM --lib A --lib B: checks everything, then creates DIR with its journal."""
    sides = {side: compare.settings_of(options.get("--set-" + side, []), "--set-" + side, kvo_settings())
             for side in "ab"}
    values = run_values(program, options, 1 << 61)
    bounds = {"max_slowdown": positive(options, "--max-slowdown", compare.DEFAULT_MAX_SLOWDOWN),
              "max_growth": positive(options, "--max-growth", compare.DEFAULT_MAX_GROWTH)}
    checked = checked_start(program, options, compare=True)
    header = compare.header_of(program, dict(values, **bounds), sides, checked["tools"], checked["libraries"])
    return started(header, checked)


def resumed_campaign(journal: Journal, folder: str, options: dict) -> Setup:
    h = journal.header
    changed = filelib.changed(h["files"])
    if changed:
        raise UsageError("%s: not resuming, the build changed since the campaign began (its results would mix "
                         "two builds): %s" % (folder, "; ".join(changed)))
    parallel = need_parallel()
    hosts = hosts_of(options) if "--hosts" in options else h["hosts"]
    if hosts:
        hostlib.check_hosts(parallel, hosts)
    jobs = jobs_of(options) if "--jobs" in options else h["jobs"]
    return Setup(header=h, folder=folder, parallel=parallel, hosts=hosts, jobs=jobs)


def clean_folder(folder: str, state: report.State) -> None:
    """Removes what sessions that ended without finishing left: their scratch folders and the files
    of runs the journal does not hold (those runs are not done and run again)."""
    for name in os.listdir(folder):
        if name.startswith(".kvo-campaign-") or name.endswith(".new"):
            p = os.path.join(folder, name)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
    root = os.path.join(folder, "failures")
    if os.path.isdir(root):
        for name in os.listdir(root):
            r = state.results.get(int(name)) if name.isdigit() else None
            if r is None or r.passed:
                shutil.rmtree(os.path.join(root, name))


class Progress:
    """The live line on a terminal: runs done, failed, rate and time left."""

    def __init__(self, state: report.State, enabled: bool):
        self.state, self.enabled = state, enabled
        self.start, self.last, self.base = time.monotonic(), 0.0, len(state.results)

    def tick(self) -> None:
        now = time.monotonic()
        done = len(self.state.results)
        if not self.enabled or (now - self.last < 0.2 and done != self.state.runs):
            return
        self.last = now
        rate = (done - self.base) / (now - self.start) if now > self.start else 0
        left = (self.state.runs - done) / rate if rate > 0 else 0
        failed = sum(not r.passed for r in self.state.results.values())
        sys.stderr.write("\r\033[K%d/%d runs, %d failed, %.1f runs/s, %s left"
                         % (done, self.state.runs, failed, rate, report.fmt_duration(left)))
        sys.stderr.flush()

    def note(self, text: str) -> None:
        if self.enabled:
            sys.stderr.write("\r\033[K" + text)
            sys.stderr.flush()

    def clear(self) -> None:
        self.note("")


class Campaign:
    """What a plain campaign does around its runs: shrink after them, write summary.json."""

    state = staticmethod(report.State.of)
    write = staticmethod(report.write)

    @staticmethod
    def banner(h: dict, todo: int) -> str:
        return "kvo-campaign: %s, %d runs (%d to do), first seed %d%s, library %s\n" % (
            h["program"], h["runs"], todo, h["first_seed"], " (drawn from the clock)" if h.get("first_seed_drawn")
            else "", h["files"]["library"]["path"])

    @staticmethod
    def after_runs(session: Session, state: report.State, journal: Journal, progress: Progress, stop: Stop) -> None:
        def on_shrunk(run, n):
            journal.append({"kind": "shrink", "run": run, "iterations": n})
            state.shrunk.setdefault(run, n)

        shrink = state.shrink_missing()
        if shrink and not state.missing() and not stop.requested:
            progress.note("shrinking %d failed run%s by bisection..." % (len(shrink), "s" * (len(shrink) > 1)))
            session.shrink(shrink, state.results, on_shrunk)


class Comparison:
    """What a comparison does around its runs: find the first diverging calls, write compare.json."""

    state = staticmethod(compare.State.of)
    write = staticmethod(compare.write)
    after_runs = staticmethod(compare.find_first_calls)

    @staticmethod
    def banner(h: dict, todo: int) -> str:
        return "kvo-campaign compare: %s, %d seeds, %d runs to do, first seed %d%s\n  A %s\n  B %s\n" % (
            h["program"], h["seeds"], todo, h["first_seed"], " (drawn from the clock)"
            if h.get("first_seed_drawn") else "", h["files"]["library_a"]["path"], h["files"]["library_b"]["path"])


def kind_of(header: dict):
    return Comparison if header.get("mode") == "compare" else Campaign


def run_campaign(journal: Journal, setup: Setup, stop: Stop, quiet: bool, start: float) -> tuple:
    """Runs what the journal lacks, then the work left after the runs: (state, summary, parallel's stderr)."""
    folder = setup.folder
    kind = kind_of(journal.header)
    state = kind.state(journal.header, journal.records)
    clean_folder(folder, state)
    progress = Progress(state, not quiet and sys.stderr.isatty())
    if progress.enabled:
        sys.stderr.write(kind.banner(setup.header, len(state.missing())))

    def on_result(r):
        journal.append(r.to_record())
        state.results.setdefault(r.run, r)
        progress.tick()

    session = Session(setup, stop)
    try:
        todo = state.missing()
        session.run(todo, on_result)
        if todo and len(state.missing()) == len(todo) and not stop.requested:
            raise UsageError("GNU parallel ran no run (exit %s): %s" % (
                session.parallel_rc, session.parallel_stderr.strip()[-2000:] or "no message"))
        # A run whose host stopped answering after the run ended, before its
        # files came back, is over for GNU parallel but not done here: another
        # round runs such runs on the hosts that still answer.
        for _ in range(ROUNDS_AFTER_LOSS):
            todo = state.missing()
            if not todo or stop.requested:
                break
            session.run(todo, on_result, filter_hosts=True)
            if len(state.missing()) == len(todo):
                break
        kind.after_runs(session, state, journal, progress, stop)
    finally:
        progress.clear()
        session.close()
    summary = kind.write(state, folder, time.monotonic() - start)
    return state, summary, session.parallel_stderr


def resume_command(prog: str, folder: str) -> str:
    driver = os.path.abspath(prog) if "/" in prog else prog
    return "%s resume %s" % (shlex.quote(driver), shlex.quote(folder))


def finish(state: report.State, summary: dict, folder: str, prog: str, stopped: bool = False,
           parallel_stderr: typing.Optional[str] = None) -> int:
    """Prints the summary (not for a campaign a signal stopped unfinished) and how to resume an
    incomplete one: the exit status. parallel_stderr: GNU parallel's, when this command ran runs."""
    junit = state.header["junit"]
    comparing = kind_of(state.header) is Comparison
    text = compare.line(summary, folder) if comparing else report.text(summary, folder, junit)
    if state.complete:
        sys.stdout.write(text)
        if comparing:
            return EXIT_FAILED if summary["regression"] else EXIT_PASSED
        return EXIT_FAILED if summary["failed"] else EXIT_PASSED
    done = len(state.results)
    line = "%d of %d runs finished%s; resume with: %s\n" % (
        done, state.runs, (", first diverging calls unfound" if comparing else ", shrinking unfinished")
        if done == state.runs else "", resume_command(prog, folder))
    if not stopped:
        sys.stdout.write(text)
        if parallel_stderr is not None:
            # Not stopped, yet runs came back without a result (every host tried failed them).
            why = [ln for ln in parallel_stderr.strip().splitlines() if ln][-3:]
            sys.stderr.write("kvo-campaign: some runs got no result%s\n" % (": " + " / ".join(why) if why else ""))
    sys.stderr.write("kvo-campaign: " + line)
    return EXIT_INCOMPLETE


def command(argv: list, prog: str) -> int:
    help_asked, positional, options = split_args(argv)
    if help_asked:
        sys.stdout.write(HELP)
        return EXIT_PASSED
    if not positional:
        raise UsageError("name a program (keychurn or filepoke), compare PROGRAM, resume DIR or report DIR; "
                         "--help tells more")
    cmd = positional[0]
    if cmd not in COMMAND_OPTIONS:
        raise UsageError("unknown program %r: keychurn or filepoke (or compare PROGRAM, resume DIR, report DIR)"
                         % cmd)
    for name in options:
        if name not in COMMAND_OPTIONS[cmd]:
            raise UsageError("%s is not an option of %s" % (name, cmd))
    wants = {"resume": "one folder", "report": "one folder", "compare": "one program, keychurn or filepoke"}
    if len(positional) != (2 if cmd in wants else 1):
        raise UsageError("%s takes %s" % (cmd, wants.get(cmd) or "no further words: %r" % positional[1:]))
    if cmd == "compare" and positional[1] not in filelib.PROGRAMS:
        raise UsageError("compare takes keychurn or filepoke, not %r" % positional[1])
    quiet = bool(options.get("--quiet"))
    stop = Stop()
    stop.install()
    start = time.monotonic()

    if cmd == "report":
        folder = os.path.abspath(positional[1])
        journal = Journal(folder, write=False)
        kind = kind_of(journal.header)
        state = kind.state(journal.header, journal.records)
        summary = kind.write(state, folder, 0.0)
        journal.close()
        return finish(state, summary, folder, prog)

    if cmd == "resume":
        folder = os.path.abspath(positional[1])
        journal = Journal(folder)
        setup = resumed_campaign(journal, folder, options)
    elif cmd == "compare":
        folder, setup = new_compare(positional[1], options)
        journal = Journal(folder)
    else:
        folder, setup = new_campaign(cmd, options)
        journal = Journal(folder)
    try:
        state, summary, perr = run_campaign(journal, setup, stop, quiet, start)
    finally:
        journal.close()
    return finish(state, summary, folder, prog, stop.requested is not None, perr)


def main(argv: list, prog: str = "kvo-campaign") -> int:
    try:
        return command(argv, prog)
    except UsageError as e:
        sys.stderr.write("kvo-campaign: %s\n" % e)
        return EXIT_USAGE
    except Exception:
        sys.stderr.write("kvo-campaign: internal error; please report it with this trace:\n")
        traceback.print_exc()
        return EXIT_USAGE
