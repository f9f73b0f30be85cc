#!/usr/bin/env python3
"""kvo-campaign: run keychurn or filepoke over many seeds, keep every failure.

This file is the template; the build writes the runnable copies (one for the
build tree, one for the installed tree) with the paths of the programs and
helpers filled in below.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import escape, quoteattr

# Filled in by the build: paths of the programs and helpers, absolute or
# relative to the directory of this script (after symbolic links).
CONFIG = @KVO_CAMPAIGN_CONFIG@

KEYCHURN_DEFAULT_ITERATIONS = 65536
DEFAULT_TIME_LIMIT = 600
PROGRAMS = ("keychurn", "filepoke")
LIB_NAME = "libkvo_io.so.1"

HELP = """\
NAME
    kvo-campaign - run keychurn or filepoke over many seeds, on every core or
    many machines, and keep each failure with its replay

SYNOPSIS
    kvo-campaign keychurn [--runs N] [--iterations N] [--first-seed N] [--jobs J]
                          [--hosts FILE] [--lib DIR] [--time-limit S] [--shrink]
                          [--out DIR] [--junit FILE] [--quiet]
    kvo-campaign filepoke [the same options but --iterations and --shrink]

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
    --lib DIR         test the libkvo_io.so.1 in DIR (default: the library the
                      programs were built or installed with, as the loader
                      finds it for them, ignoring LD_LIBRARY_PATH)
    --time-limit S    seconds a run may take (default 600); a longer run is
                      ended and fails with reason timeout
    --shrink          keychurn: for each failed run, find by bisection the
                      smallest iteration count at which the same seed still
                      fails at the same first site
    --out DIR         results (default kvo-campaign-<UTC time>); must not exist
                      or be empty. Written in full at the end, never half.
    --junit FILE      also write a JUnit XML report, one test case per run
    --quiet           print the summary only
    -h, --help        this text

OUTPUT
    On a terminal, the first seed and a progress line (runs done, failures,
    rate, time left) on standard error; with --quiet or when standard error is
    not a terminal, nothing but the closing summary on standard output.

    DIR/summary.json     program, runs, failed, first_seed, iterations,
                         library, elapsed_s, sites {site: runs failing there},
                         hosts {host: runs}, failures [{run, seed, replay_time,
                         iterations, exit, signal, timeout, reason, host, sites,
                         replay, shrunk_iterations}]
    DIR/failures/RUN/    stdout, stderr, sites (failed check sites
                         "file:line: function", first-failure order),
                         replay.sh, and for filepoke the scratch directory
                         work/ as the run left it

    replay.sh runs the failed run again exactly (library, shim, time of day,
    program, arguments, and the caller's KVO_* settings); after --shrink,
    "sh replay.sh shrunk" runs the shortest failing run with KVO_LOG_LEVEL=7.

EXIT STATUS
    0 every run passed; 1 a run failed; 2 usage error, or the campaign could
    not start (bad --lib, missing program or helper, unreachable host, GNU
    parallel missing): then --out is not created.

EXAMPLES
    kvo-campaign keychurn --runs 2000 --shrink
    kvo-campaign filepoke --runs 500 --lib ../other/build/kvo_io --junit report.xml
    PARALLEL_SSH='ssh -q' kvo-campaign keychurn --runs 100000 --hosts hosts.txt
"""


class UsageError(Exception):
    """Exit status 2 before any run, with one line saying what was wrong."""


# ---- seeds -------------------------------------------------------------------

SEED_MASK = 0xFFFFFFFF
USEC_BITS = 19  # 2^19 - 1 = 524287 stays a valid microsecond count


def seed_of_run(first_seed, run):
    return (first_seed + run) & SEED_MASK


def replay_time(seed):
    """Time of day (seconds, microseconds) from which keychurn derives seed.

    keychurn calls srandom((uint32_t)tv_sec ^ (uint32_t)tv_usec). The low 19
    bits of the seed become the microseconds and the rest the seconds, so the
    XOR gives back exactly the seed: distinct seeds always get distinct times
    and no two times share a seed.
    """
    seed &= SEED_MASK
    usec = seed & ((1 << USEC_BITS) - 1)
    return seed ^ usec, usec


def replay_setting(seed):
    sec, usec = replay_time(seed)
    return "%d.%06d" % (sec, usec)


def seed_from_time(sec, usec):
    """What keychurn computes from a time of day."""
    return (sec & SEED_MASK) ^ (usec & SEED_MASK)


# ---- locating the programs and the library ---------------------------------


def here():
    return os.path.dirname(os.path.realpath(__file__))


def configured_path(key, program=None):
    value = CONFIG["programs"][program] if program else CONFIG[key]
    return value if os.path.isabs(value) else os.path.normpath(os.path.join(here(), value))


def clean_loader_env():
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"):
        env.pop(name, None)
    return env


def ldd(program, lib_dir=None, check_symbols=False):
    """The loader's view of program: {soname: path}, plus problem lines.

    Runs from / with the caller's loader variables removed, so neither the
    working directory nor LD_LIBRARY_PATH can change the answer."""
    env = clean_loader_env()
    if lib_dir:
        env["LD_LIBRARY_PATH"] = lib_dir
    cmd = ["ldd"] + (["-r"] if check_symbols else []) + [program]
    try:
        p = subprocess.run(cmd, cwd="/", env=env, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise UsageError("cannot inspect %s with ldd: %s" % (program, e))
    found, problems = {}, []
    for line in (p.stdout + p.stderr).splitlines():
        m = re.match(r"\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$", line)
        if m:
            if m.group(2) == "not found":
                problems.append("%s not found" % m.group(1))
            else:
                found[m.group(1)] = m.group(2)
        elif "undefined symbol" in line or "error" in line.lower():
            problems.append(line.strip())
    if p.returncode != 0 and not found:
        problems.append((p.stdout + p.stderr).strip() or "ldd failed")
    return found, problems


def resolve_library(program, lib_opt):
    """Absolute path of the libkvo_io.so.1 the runs will load."""
    if lib_opt is None:
        found, problems = ldd(program)
        path = found.get(LIB_NAME)
        if not path:
            raise UsageError("cannot tell which %s %s was built with (%s); name one with --lib"
                             % (LIB_NAME, os.path.basename(program), "; ".join(problems) or "no such dependency"))
        return os.path.abspath(path)
    lib_dir = os.path.abspath(lib_opt)
    lib = os.path.join(lib_dir, LIB_NAME)
    if not os.path.isdir(lib_dir):
        raise UsageError("--lib %s: no such directory" % lib_opt)
    if not os.path.isfile(lib):
        raise UsageError("--lib %s: no %s there" % (lib_opt, LIB_NAME))
    with open(lib, "rb") as f:
        if f.read(4) != b"\x7fELF":
            raise UsageError("--lib %s: %s is not a shared library" % (lib_opt, LIB_NAME))
    found, problems = ldd(program, lib_dir, check_symbols=True)
    if found.get(LIB_NAME) and os.path.realpath(found[LIB_NAME]) != os.path.realpath(lib):
        problems.append("the loader picks %s instead" % found[LIB_NAME])
    if problems:
        raise UsageError("--lib %s: %s cannot run with its %s: %s"
                         % (lib_opt, os.path.basename(program), LIB_NAME, problems[0]))
    return lib


# ---- hosts -------------------------------------------------------------------


def read_hosts(path):
    try:
        with open(path) as f:
            lines = [l.strip() for l in f]
    except OSError as e:
        raise UsageError("--hosts %s: %s" % (path, e.strerror))
    hosts = [l for l in lines if l and not l.startswith("#")]
    if not hosts:
        raise UsageError("--hosts %s: no host in it" % path)
    return hosts


def login_name(sshlogin):
    """The login as GNU parallel reports it: without a leading 'N/'."""
    m = re.match(r"^\d+/(.*)$", sshlogin)
    return m.group(1) if m else sshlogin


def check_hosts(parallel, hosts_file, hosts):
    remote = [h for h in hosts if login_name(h) != ":"]
    if not remote:
        return
    if not shutil.which("rsync"):
        raise UsageError("--hosts needs rsync here and on each host (Debian: rsync)")
    cmd = [parallel, "--will-cite", "--nonall", "--tag", "--sshloginfile", hosts_file,
           "echo", "kvo-campaign-reachable"]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise UsageError("--hosts %s: the hosts did not all answer within 120 s" % hosts_file)
    answered = set()
    for line in p.stdout.splitlines():
        if line.endswith("\tkvo-campaign-reachable"):
            answered.add(line[: -len("\tkvo-campaign-reachable")])
    for h in remote:
        name = login_name(h)
        if name not in answered:
            why = p.stderr.strip().splitlines()
            raise UsageError("--hosts %s: host %s is unreachable%s"
                             % (hosts_file, name, (" (" + why[-1] + ")") if why else ""))


# ---- options -----------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def count(text):
    try:
        v = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    return v


def seconds(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    if not v > 0 or v != v or v == float("inf"):
        raise argparse.ArgumentTypeError("must be above 0: %r" % text)
    return v


def parse_args(argv):
    p = Parser(prog="kvo-campaign", add_help=False)
    p.add_argument("program")
    p.add_argument("--runs", type=count, default=100)
    p.add_argument("--iterations", type=count)
    p.add_argument("--first-seed", type=count)
    p.add_argument("--jobs", type=count)
    p.add_argument("--hosts")
    p.add_argument("--lib")
    p.add_argument("--time-limit", type=seconds, default=DEFAULT_TIME_LIMIT)
    p.add_argument("--shrink", action="store_true")
    p.add_argument("--out")
    p.add_argument("--junit")
    p.add_argument("--quiet", action="store_true")
    a = p.parse_args(argv)
    if a.program not in PROGRAMS:
        raise UsageError("unknown program %r: keychurn or filepoke" % a.program)
    if a.runs < 1:
        raise UsageError("--runs must be at least 1")
    if a.program == "filepoke" and a.iterations is not None:
        raise UsageError("--iterations is for keychurn only")
    if a.program == "filepoke" and a.shrink:
        raise UsageError("--shrink is for keychurn only")
    if a.iterations is not None and not 0 <= a.iterations <= 2**62:
        raise UsageError("--iterations must be 0 or more")
    if a.first_seed is not None and not 0 <= a.first_seed <= SEED_MASK:
        raise UsageError("--first-seed must be 0 to 4294967295")
    if a.jobs is not None and a.jobs < 1:
        raise UsageError("--jobs must be at least 1")
    return a


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# ---- the campaign ------------------------------------------------------------

RESULT_RE = re.compile(r"^kvo-campaign-result run=(\d+) pass=(\d) exit=(-?\d+) signal=(\d+) "
                       r"timeout=(\d) record=(\d) ms=(\d+) host=(.*)$")


def sh_quote(s):
    return shlex.quote(str(s))


def kvo_settings():
    """The caller's settings of the library under test, for replay.sh."""
    skip = ("KVO_REPLAY_TIME", "KVO_CAMPAIGN_SITES", "KVO_LOG_LEVEL")
    return [(k, v) for k, v in sorted(os.environ.items()) if k.startswith("KVO_") and k not in skip]


def replay_command(c, seed, iterations, traced=False):
    """One self-contained shell command that runs the program exactly as run."""
    parts = ["env"]
    if c.program == "filepoke":
        parts = ["cd \"$(mktemp -d)\" && env"]
    settings = list(kvo_settings())
    if traced:
        settings.append(("KVO_LOG_LEVEL", "7"))
    elif "KVO_LOG_LEVEL" in os.environ:
        settings.append(("KVO_LOG_LEVEL", os.environ["KVO_LOG_LEVEL"]))
    for k, v in settings:
        parts.append("%s=%s" % (k, sh_quote(v)))
    parts.append("LD_LIBRARY_PATH=" + sh_quote(os.path.dirname(c.library)))
    parts.append("LD_PRELOAD=" + sh_quote(c.shim))
    parts.append("KVO_REPLAY_TIME=" + replay_setting(seed))
    parts.append(sh_quote(c.program_path))
    if iterations is not None:
        parts.append(str(iterations))
    return " ".join(parts)


class Campaign:
    def __init__(self, args):
        self.args = args
        self.program = args.program
        self.runs = args.runs
        self.iterations = None
        if self.program == "keychurn":
            self.iterations = KEYCHURN_DEFAULT_ITERATIONS if args.iterations is None else args.iterations
        self.seed_drawn = args.first_seed is None
        self.first_seed = (args.first_seed if args.first_seed is not None
                           else (time.time_ns() // 1000) & SEED_MASK)
        self.progress = not args.quiet and sys.stderr.isatty()
        self.results = {}  # run -> dict, failed runs only
        self.passed = 0
        self.done = 0
        self.failed = 0
        self.host_runs = {}
        self.junit_body = None

    # -- checks before anything is written --
    def prepare(self):
        a = self.args
        self.parallel = shutil.which("parallel")
        if not self.parallel:
            raise UsageError("GNU parallel is not installed (Debian: parallel)")
        self.program_path = configured_path(None, self.program)
        for what, path in (("program", self.program_path), ("replay shim", configured_path("shim")),
                           ("recorder", configured_path("recorder")), ("runner", configured_path("runner"))):
            if not os.path.isfile(path) or not os.access(path, os.R_OK):
                raise UsageError("missing %s %s (build or install the project first)" % (what, path))
        self.shim = configured_path("shim")
        self.recorder = configured_path("recorder")
        self.runner = configured_path("runner")
        self.library = resolve_library(self.program_path, a.lib)
        self.hosts = None
        if a.hosts:
            self.hosts_file = os.path.abspath(a.hosts)
            self.hosts = read_hosts(self.hosts_file)
            check_hosts(self.parallel, self.hosts_file, self.hosts)
        self.jobs = a.jobs if a.jobs is not None else (None if self.hosts else cores())
        if a.out:
            self.out = os.path.abspath(a.out)
        else:
            self.out = os.path.abspath("kvo-campaign-" + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()))
        if os.path.lexists(self.out) and not (os.path.isdir(self.out) and not os.listdir(self.out)):
            raise UsageError("--out %s exists and is not empty" % self.out)
        parent = os.path.dirname(self.out)
        if not os.path.isdir(parent) or not os.access(parent, os.W_OK | os.X_OK):
            raise UsageError("cannot write results under %s" % parent)
        self.junit = os.path.abspath(a.junit) if a.junit else None
        if self.junit:
            jdir = os.path.dirname(self.junit)
            if not os.path.isdir(jdir) or not os.access(jdir, os.W_OK | os.X_OK):
                raise UsageError("--junit %s: cannot write there" % a.junit)

    # -- staging: everything is written here and renamed to --out at the end --
    def stage(self):
        self.stage_dir = tempfile.mkdtemp(prefix="." + os.path.basename(self.out) + ".", dir=os.path.dirname(self.out))
        umask = os.umask(0o22)
        os.umask(umask)
        os.chmod(self.stage_dir, 0o777 & ~umask)
        self.token = ".kvo-campaign-%s-%d-%s" % (os.uname().nodename, os.getpid(),
                                                 os.path.basename(self.stage_dir).rsplit(".", 1)[-1])
        self.work = os.path.join(self.stage_dir, self.token)
        os.makedirs(os.path.join(self.work, "runs"))
        if self.junit:
            self.junit_body = open(os.path.join(self.work, "junit-body.xml"), "w")

    def job_command(self):
        """The runner's command line, with {1} {2} {3} for run, seed and time."""
        if self.hosts:
            b = os.path.join(self.token, "bundle")
            runner, lib_dir = b + "/bin/kvo-campaign-run", b + "/lib"
            recorder, shim = lib_dir + "/" + os.path.basename(self.recorder), lib_dir + "/" + os.path.basename(self.shim)
            program = b + "/bin/" + self.program
            runs = self.token + "/runs"
        else:
            runner, lib_dir, recorder, shim = self.runner, os.path.dirname(self.library), self.recorder, self.shim
            program, runs = self.program_path, os.path.join(self.work, "runs")
        cmd = [runner, "--run", "{1}", "--dir", runs + "/{1}", "--lib", lib_dir, "--preload", recorder,
               "--preload", shim, "--replay-time", "{3}", "--time-limit", "%g" % self.args.time_limit]
        if self.program == "filepoke":
            cmd.append("--scratch")
        if self.hosts:
            cmd.append("--keep-empty")
        cmd += ["--", program]
        if self.iterations is not None:
            cmd.append(str(self.iterations))
        return cmd

    def make_bundle(self):
        """The files each host needs, under work/bundle, sent as GNU parallel basefiles."""
        b = os.path.join(self.work, "bundle")
        os.makedirs(b + "/bin")
        os.makedirs(b + "/lib")
        files = [(self.runner, "bin/kvo-campaign-run"), (self.program_path, "bin/" + self.program),
                 (self.library, "lib/" + LIB_NAME), (self.recorder, "lib/" + os.path.basename(self.recorder)),
                 (self.shim, "lib/" + os.path.basename(self.shim))]
        base = []
        for src, rel in files:
            shutil.copy2(src, os.path.join(b, rel))  # follows links: the soname link becomes the file
            base.append(os.path.join(self.stage_dir, ".", self.token, "bundle", rel))
        return base

    def parallel_command(self):
        cmd = [self.parallel, "--will-cite", "--quote", "--line-buffer", "--colsep", "\t"]
        if self.jobs is not None:
            cmd += ["--jobs", str(self.jobs)]
        if self.hosts:
            cmd += ["--sshloginfile", self.hosts_file]
            # ssh does not carry the environment: the library's settings go along by name.
            for name, _ in kvo_settings():
                cmd += ["--env", name]
            if "KVO_LOG_LEVEL" in os.environ:
                cmd += ["--env", "KVO_LOG_LEVEL"]
            for f in self.make_bundle():
                cmd += ["--basefile", f]
            cmd += ["--return", self.token + "/runs/{1}", "--cleanup"]
        return cmd + self.job_command()

    def feed(self, stdin):
        try:
            chunk = []
            for run in range(self.runs):
                seed = seed_of_run(self.first_seed, run)
                chunk.append("%d\t%d\t%s\n" % (run, seed, replay_setting(seed)))
                if len(chunk) == 1024:
                    stdin.write("".join(chunk))
                    chunk = []
            stdin.write("".join(chunk))
            stdin.close()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def run_all(self):
        self.start = time.monotonic()
        if self.progress:
            sys.stderr.write("kvo-campaign: %s, %d runs, first seed %d%s, library %s\n"
                             % (self.program, self.runs, self.first_seed,
                                " (drawn from the clock)" if self.seed_drawn else "", self.library))
        perr = open(os.path.join(self.work, "parallel.stderr"), "w+")
        proc = subprocess.Popen(self.parallel_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=perr, text=True, cwd=self.stage_dir, start_new_session=False)
        feeder = threading.Thread(target=self.feed, args=(proc.stdin,), daemon=True)
        feeder.start()
        self.seen = set()
        last_draw = 0.0
        try:
            for line in proc.stdout:
                m = RESULT_RE.match(line.rstrip("\n"))
                if not m:
                    continue
                self.record(m)
                now = time.monotonic()
                if self.progress and (now - last_draw > 0.2 or self.done == self.runs):
                    self.draw(now)
                    last_draw = now
            proc.wait()
        except KeyboardInterrupt:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
            self.interrupted = True
        else:
            self.interrupted = False
        feeder.join(timeout=5)
        if self.progress:
            sys.stderr.write("\r\033[K")
        perr.seek(0)
        self.parallel_stderr = perr.read()
        perr.close()
        self.parallel_rc = proc.returncode
        lost = [r for r in range(self.runs) if r not in self.seen] if not self.interrupted else []
        if len(lost) == self.runs:
            raise RuntimeError("GNU parallel ran no run (exit %s): %s"
                               % (self.parallel_rc, self.parallel_stderr.strip()[-2000:] or "no message"))
        for run in lost:
            seed = seed_of_run(self.first_seed, run)
            self.add_failure(run, dict(exit=None, signal=None, timeout=False, record=False, ms=0, host=None,
                                       reason="lost: no result came back"))
        self.elapsed = time.monotonic() - self.start

    def record(self, m):
        run = int(m.group(1))
        if run in self.seen or run >= self.runs:
            return
        self.seen.add(run)
        self.done += 1
        host = login_name(m.group(8))
        self.host_runs[host] = self.host_runs.get(host, 0) + 1
        ms = int(m.group(7))
        if m.group(2) == "1":
            self.passed += 1
            self.junit_case(run, ms / 1000.0, None)
            return
        code, sig = int(m.group(3)), int(m.group(4))
        timeout, rec = m.group(5) == "1", m.group(6) == "1"
        if timeout:
            reason = "timeout"
        elif sig:
            reason = "signal %d (%s)" % (sig, signal_name(sig))
        elif code != 0:
            reason = "exit %d" % code
        elif not rec:
            reason = "recorder not loaded"
        else:
            reason = "failed checks"
        self.add_failure(run, dict(exit=code if code >= 0 else None, signal=sig or None, timeout=timeout,
                                   record=rec, ms=ms, host=host, reason=reason))

    def add_failure(self, run, info):
        self.failed += 1
        self.results[run] = info
        if run not in self.seen:
            self.done += 1

    def draw(self, now):
        elapsed = now - self.start
        rate = self.done / elapsed if elapsed > 0 else 0
        left = (self.runs - self.done) / rate if rate > 0 else 0
        sys.stderr.write("\r\033[K%d/%d runs, %d failed, %.1f runs/s, %s left"
                         % (self.done, self.runs, self.failed, rate, fmt_duration(left)))
        sys.stderr.flush()

    # -- after the runs --
    def collect(self):
        fail_root = os.path.join(self.stage_dir, "failures")
        for run in sorted(self.results):
            info = self.results[run]
            src = os.path.join(self.work, "runs", str(run))
            dst = os.path.join(fail_root, str(run))
            os.makedirs(fail_root, exist_ok=True)
            if os.path.isdir(src):
                os.rename(src, dst)
            else:
                os.makedirs(dst)
            for name in ("stdout", "stderr", "sites"):
                p = os.path.join(dst, name)
                if not os.path.exists(p):
                    open(p, "w").close()
            sites = []
            with open(os.path.join(dst, "sites"), errors="replace") as f:
                for line in f:
                    s = line.rstrip("\n")
                    if s and s not in sites:
                        sites.append(s)
            with open(os.path.join(dst, "sites"), "w") as f:
                f.write("".join(s + "\n" for s in sites))
            info["sites"] = sites
            info["dir"] = dst

    def shrink(self):
        """Bisection of the iteration count of every failed keychurn run."""
        todo = [r for r in sorted(self.results) if not self.results[r]["timeout"]
                and not self.results[r]["reason"].startswith("lost")]
        for r in self.results:
            self.results[r]["shrunk"] = None
        if not todo:
            return
        if self.progress:
            sys.stderr.write("shrinking %d failed run%s by bisection...\r" % (len(todo), "s" * (len(todo) > 1)))
            sys.stderr.flush()
        probes = os.path.join(self.work, "shrink")
        os.makedirs(probes)
        counter = iter(range(1 << 62))
        lock = threading.Lock()

        def probe(run, n):
            with lock:
                d = os.path.join(probes, "%d" % next(counter))
            seed = seed_of_run(self.first_seed, run)
            cmd = [self.runner, "--run", str(run), "--dir", d, "--lib", os.path.dirname(self.library),
                   "--preload", self.recorder, "--preload", self.shim, "--replay-time", replay_setting(seed),
                   "--time-limit", "%g" % self.args.time_limit, "--", self.program_path, str(n)]
            p = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            m = RESULT_RE.match(p.stdout.strip())
            if not m or m.group(2) == "1":
                shutil.rmtree(d, ignore_errors=True)
                return None
            sites = []
            try:
                with open(os.path.join(d, "sites")) as f:
                    sites = [l.rstrip("\n") for l in f if l.strip()]
            except OSError:
                pass
            shutil.rmtree(d, ignore_errors=True)
            return signature(sites, int(m.group(3)), int(m.group(4)), m.group(5) == "1")

        def bisect(run):
            info = self.results[run]
            want = signature(info["sites"], info["exit"] if info["exit"] is not None else -1,
                             info["signal"] or 0, info["timeout"])
            lo, hi = -1, self.iterations  # hi fails as the run did; lo (when >= 0) does not
            if probe(run, hi) != want:
                return None  # does not fail the same way again here (another host, flaky)
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if probe(run, mid) == want:
                    hi = mid
                else:
                    lo = mid
            return hi

        with concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs or cores()) as pool:
            for run, n in zip(todo, pool.map(bisect, todo)):
                self.results[run]["shrunk"] = n
        if self.progress:
            sys.stderr.write("\r\033[K")

    def write_outputs(self):
        sites_count = {}
        failures = []
        for run in sorted(self.results):
            info = self.results[run]
            seed = seed_of_run(self.first_seed, run)
            for s in info["sites"]:
                sites_count[s] = sites_count.get(s, 0) + 1
            replay = replay_command(self, seed, self.iterations)
            shrunk = info.get("shrunk")
            self.write_replay(run, seed, info, replay, shrunk)
            failures.append({
                "run": run, "seed": seed, "replay_time": replay_setting(seed), "iterations": self.iterations,
                "exit": info["exit"], "signal": info["signal"], "timeout": info["timeout"],
                "reason": info["reason"], "host": info["host"], "sites": info["sites"], "replay": replay,
                "shrunk_iterations": shrunk,
            })
            self.junit_case(run, info["ms"] / 1000.0, (info, seed, replay))
        self.summary = {
            "program": self.program, "runs": self.runs, "failed": self.failed, "first_seed": self.first_seed,
            "iterations": self.iterations, "library": self.library, "elapsed_s": round(self.elapsed, 3),
            "sites": dict(sorted(sites_count.items(), key=lambda kv: (-kv[1], kv[0]))),
            "hosts": dict(sorted(self.host_runs.items())),
            "failures": failures,
        }
        if self.interrupted:
            self.summary["interrupted"] = True
            self.summary["runs_done"] = self.done
        with open(os.path.join(self.stage_dir, "summary.json"), "w") as f:
            json.dump(self.summary, f, indent=2)
            f.write("\n")
        if self.junit:
            self.write_junit()

    def write_replay(self, run, seed, info, replay, shrunk):
        where = "\n".join("#   " + s for s in info["sites"]) or "#   (no failed check: %s)" % info["reason"]
        text = ["#!/bin/sh",
                "# Replays run %d of a %s campaign (seed %d, %s), which failed (%s) at:" % (
                    run, self.program, seed, "%d iterations" % self.iterations if self.iterations is not None
                    else "no arguments", info["reason"]),
                where]
        if shrunk is not None:
            text += ["# sh replay.sh          the run exactly as it was",
                     "# sh replay.sh shrunk   the shortest run failing the same way (%d iterations), "
                     "with every trace (KVO_LOG_LEVEL=7)" % shrunk,
                     'if [ "${1:-}" = shrunk ]; then',
                     "  exec " + replay_command(self, seed, shrunk, traced=True),
                     "fi"]
        text.append(replay)
        p = os.path.join(info["dir"], "replay.sh")
        with open(p, "w") as f:
            f.write("\n".join(text) + "\n")
        os.chmod(p, 0o755)

    def junit_case(self, run, secs, failure):
        if self.junit_body is None:
            return
        seed = seed_of_run(self.first_seed, run)
        if failure is None:
            self.junit_body.write('    <testcase classname="kvo-campaign.%s" name="run %d seed %d" time="%.3f"/>\n'
                                  % (self.program, run, seed, secs))
            return
        info, seed, replay = failure
        msg = ", ".join(info["sites"][:3]) or info["reason"]
        body = "reason: %s\nsites:\n%s\nreplay: %s\n" % (
            info["reason"], "".join("  %s\n" % s for s in info["sites"]), replay)
        self.junit_body.write('    <testcase classname="kvo-campaign.%s" name="run %d seed %d" time="%.3f">\n'
                              '      <failure message=%s type=%s>%s</failure>\n    </testcase>\n'
                              % (self.program, run, seed, secs, quoteattr(msg),
                                 quoteattr("timeout" if info["timeout"] else "failure"), escape(body)))

    def write_junit(self):
        self.junit_body.close()
        tmp = self.junit + ".tmp"
        with open(tmp, "w") as out:
            out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
            out.write('<testsuites tests="%d" failures="%d" time="%.3f">\n' % (self.runs, self.failed, self.elapsed))
            out.write('  <testsuite name="kvo-campaign.%s" tests="%d" failures="%d" errors="0" time="%.3f">\n'
                      % (self.program, self.runs, self.failed, self.elapsed))
            out.write('    <properties>\n')
            for k in ("first_seed", "iterations", "library"):
                out.write('      <property name="%s" value=%s/>\n' % (k, quoteattr(str(self.summary[k]))))
            out.write('    </properties>\n')
            with open(self.junit_body.name) as body:
                shutil.copyfileobj(body, out)
            out.write("  </testsuite>\n</testsuites>\n")
        os.replace(tmp, self.junit)

    def finish(self):
        shutil.rmtree(self.work, ignore_errors=True)
        if self.hosts:
            remote = [h for h in self.hosts if login_name(h) != ":"]
            if remote:
                subprocess.run([self.parallel, "--will-cite", "--nonall", "--sshloginfile", self.hosts_file,
                                "rm", "-rf", self.token], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=self.stage_dir, timeout=300)
        if os.path.isdir(self.out):
            os.rmdir(self.out)  # empty, checked before
        os.rename(self.stage_dir, self.out)

    def abandon(self):
        if hasattr(self, "stage_dir"):
            shutil.rmtree(self.stage_dir, ignore_errors=True)

    def print_summary(self):
        s = self.summary
        out = ["kvo-campaign %s: %d runs, %d failed%s (first seed %d%s, %.1f s)"
               % (self.program, self.runs, self.failed,
                  ", interrupted after %d" % self.done if self.interrupted else "", self.first_seed,
                  ", %d iterations" % self.iterations if self.iterations is not None else "", self.elapsed),
               "library: " + self.library]
        if len(self.host_runs) > 1 or self.hosts:
            out.append("hosts: " + ", ".join("%s %d" % kv for kv in sorted(self.host_runs.items())))
        if s["sites"]:
            out.append("failing sites (runs):")
            out += ["  %6d  %s" % (n, site) for site, n in s["sites"].items()]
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
            out.append("replay: %s/failures/RUN/replay.sh" % self.out)
        out.append("results: %s/summary.json" % self.out)
        if self.junit:
            out.append("junit: %s" % self.junit)
        print("\n".join(out))


def signature(sites, code, sig, timeout):
    """What a failure is, for shrinking: its first site, else how it ended."""
    if sites:
        return ("site", sites[0])
    if timeout:
        return ("timeout",)
    if sig:
        return ("signal", sig)
    return ("exit", code)


def signal_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return "?"


def fmt_duration(s):
    s = int(s + 0.5)
    if s >= 3600:
        return "%dh%02dm" % (s // 3600, s % 3600 // 60)
    if s >= 60:
        return "%dm%02ds" % (s // 60, s % 60)
    return "%ds" % s


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        sys.stdout.write(HELP)
        return 0
    try:
        args = parse_args(argv)
        c = Campaign(args)
        c.prepare()
    except UsageError as e:
        sys.stderr.write("kvo-campaign: %s\n" % e)
        return 2
    c.stage()
    try:
        c.run_all()
        c.collect()
        if args.shrink:
            c.shrink()
        else:
            for r in c.results:
                c.results[r]["shrunk"] = None
        c.write_outputs()
        c.finish()
    except BaseException as e:
        c.abandon()
        if isinstance(e, KeyboardInterrupt):
            return 130
        sys.stderr.write("kvo-campaign: %s\n" % e)
        return 2
    c.print_summary()
    if c.interrupted:
        return 130
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
