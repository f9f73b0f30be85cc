"""The runs of a campaign through GNU parallel, and the shrink probes.

Each run is judged by kvo-campaign-run, which prints one result line once
the run is over and its files are in place (for a run on another host: once
they are back here). The line is the only way a run counts as done:

    kvo-campaign-result run=N pass=0|1 exit=E signal=S timeout=0|1 record=0|1 ms=T cpu_us=C rss_kb=R calls=D host=H

Fields are read by name; host is last and takes the rest of the line (an
sshlogin may hold spaces). A run ended early (the campaign was stopped) prints
no line and so is not done: it runs again on resume.
"""

import concurrent.futures
import dataclasses
import os
import secrets
import shutil
import signal
import subprocess
import threading
import typing

from . import hosts as hostlib
from . import orphans
from .seeds import replay_setting, seed_of_run

RESULT_TAG = "kvo-campaign-result"
RESULT_FIELDS = ("run", "pass", "exit", "signal", "timeout", "record", "ms", "cpu_us", "rss_kb", "calls", "host")
NUMBER_FIELDS = ("run", "pass", "exit", "signal", "timeout", "record", "ms", "cpu_us", "rss_kb")
# Separates the KEY=VALUE entries of the runner's --settings; "-" is no entry.
SETTINGS_SEP = "\x1f"
# Tries of a run on other hosts when its host stops answering (ssh fails).
HOST_RETRIES = 4


def parse_result(line: str) -> typing.Optional[dict]:
    """The fields of a result line by name, or None for any other line."""
    if not line.startswith(RESULT_TAG + " "):
        return None
    head, sep, host = line[len(RESULT_TAG) + 1:].partition(" host=")
    if not sep:
        return None
    fields = {}
    for token in head.split():
        name, eq, value = token.partition("=")
        if not eq or name in fields:
            return None
        fields[name] = value
    fields["host"] = host
    if set(fields) != set(RESULT_FIELDS):
        return None
    try:
        for name in NUMBER_FIELDS:
            int(fields[name])
    except ValueError:
        return None
    return fields


def signal_name(n: int) -> str:
    try:
        return signal.Signals(n).name
    except ValueError:
        return "?"


@dataclasses.dataclass
class RunResult:
    """One finished run, as the journal keeps it."""

    run: int
    seed: int
    passed: bool
    exit: typing.Optional[int]  # None when the program died by a signal
    signal: typing.Optional[int]
    timeout: bool
    record: bool  # the recorder was loaded
    ms: int
    host: str
    sites: list = dataclasses.field(default_factory=list)  # failed check sites, first-failure order
    # Kept since comparisons began; a journal from before has none of them.
    cpu_us: typing.Optional[int] = None  # the program's user + system time
    rss_kb: typing.Optional[int] = None  # its peak resident set
    calls: typing.Optional[str] = None  # "COUNT:DIGEST" of its call record, a comparison's keychurn runs only
    side: typing.Optional[str] = None  # "a" or "b" in a comparison

    @classmethod
    def from_fields(cls, fields: dict, seed: int, sites: list, side: typing.Optional[str] = None) -> "RunResult":
        code, sig = int(fields["exit"]), int(fields["signal"])
        return cls(run=int(fields["run"]), seed=seed, passed=fields["pass"] == "1",
                   exit=code if code >= 0 else None, signal=sig or None, timeout=fields["timeout"] == "1",
                   record=fields["record"] == "1", ms=int(fields["ms"]), host=hostlib.login_name(fields["host"]),
                   sites=sites, cpu_us=int(fields["cpu_us"]), rss_kb=int(fields["rss_kb"]),
                   calls=None if fields["calls"] == "-" else fields["calls"], side=side)

    @classmethod
    def from_record(cls, rec: dict) -> "RunResult":
        return cls(**{f.name: rec[f.name] if f.default is dataclasses.MISSING and
                      f.default_factory is dataclasses.MISSING else rec.get(f.name, f.default)
                      for f in dataclasses.fields(cls)})

    def to_record(self) -> dict:
        return dict(dataclasses.asdict(self), kind="run")

    @property
    def reason(self) -> str:
        if self.passed:
            return "passed"
        if self.timeout:
            return "timeout"
        if self.signal:
            return "signal %d (%s)" % (self.signal, signal_name(self.signal))
        if self.exit:
            return "exit %d" % self.exit
        if not self.record:
            return "recorder not loaded"
        return "failed checks"

    @property
    def signature(self) -> str:
        """What the failure is, for grouping and shrinking: its first site, else how it ended."""
        return self.sites[0] if self.sites else self.reason


def compare_side(run: int) -> str:
    """A comparison's side of a run: runs 2i and 2i+1 are seed i's, and the sides take turns at going
    first, seed by seed, so that a machine that slows down or speeds up weighs on both alike."""
    return "a" if (run % 2 == 0) == (run // 2 % 2 == 0) else "b"


@dataclasses.dataclass
class Setup:
    """What the runs of a session need, from the journal's first line and this session's options."""

    header: dict
    folder: str
    parallel: str
    hosts: typing.Optional[list]
    jobs: typing.Optional[int]  # --jobs; None: each machine's number of cores

    @property
    def local_jobs(self) -> int:
        """Runs at once on this machine: --jobs, else the cores this process may use."""
        return self.jobs if self.jobs is not None else len(os.sched_getaffinity(0))

    @property
    def program(self) -> str:
        return self.header["program"]

    @property
    def compare(self) -> bool:
        """Runs of two builds side by side: run 2i and 2i+1 are seed i's, one a side."""
        return self.header.get("mode") == "compare"

    def path(self, role: str) -> str:
        return self.header["files"][role]["path"]

    def seed_of(self, run: int) -> int:
        return seed_of_run(self.header["first_seed"], run // 2 if self.compare else run)

    def side_of(self, run: int) -> typing.Optional[str]:
        return compare_side(run) if self.compare else None

    def library(self, side: typing.Optional[str]) -> str:
        return self.path("library_" + side if side else "library")

    def settings_arg(self, side: str) -> str:
        """A side's KVO_* settings as the runner's --settings takes them."""
        items = sorted(self.header["sides"][side]["settings"].items())
        return SETTINGS_SEP.join("%s=%s" % kv for kv in items) or "-"

    def records_calls(self) -> bool:
        return self.compare and self.program == "keychurn"

    def run_env(self) -> dict:
        """The caller's environment with the recorded KVO_* settings in place of its own (a
        comparison's runs get their side's through the runner)."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("KVO_")}
        env.update(self.header["settings"])
        return env


def read_sites(path: str) -> list:
    sites = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                s = line.rstrip("\n")
                if s and s not in sites:
                    sites.append(s)
    except FileNotFoundError:
        pass
    return sites


class Session:
    """One process's share of a campaign: a scratch folder inside DIR, removed at the end."""

    def __init__(self, setup: Setup, stop: "Stop"):
        self.setup = setup
        self.stop = stop
        orphans.adopt()
        # The folder's id leads the name, so the copies a killed session of this folder left on its
        # hosts are known by it (a journal from before ids has none: its copies go one by one).
        folder_id = setup.header.get("id")
        self.token = ".kvo-campaign-%s%s-%d-%s" % (folder_id + "-" if folder_id else "", os.uname().nodename,
                                                   os.getpid(), secrets.token_hex(4))
        self.remote_copies = ".kvo-campaign-%s-*" % folder_id if folder_id else self.token
        self.work = os.path.join(setup.folder, self.token)
        os.makedirs(os.path.join(self.work, "runs"))
        self.login_file = None
        if setup.hosts:
            self.login_file = os.path.join(self.work, "hosts")
            hostlib.write_login_file(self.login_file, setup.hosts)
            hostlib.remove_remote(setup.parallel, setup.hosts, self.remote_copies)
        self.parallel_stderr = ""
        self.parallel_rc = None
        self.bundle_files = None

    # -- the runs --
    def runner_command(self, run: str, folder: str, replay_time: str, iterations: typing.Optional[int],
                       remote: bool = False, lib_dir: typing.Optional[str] = None,
                       settings: typing.Optional[str] = None, calls: typing.Optional[str] = None) -> list:
        """The runner's command line for one run; remote: with the bundle's paths as a host sees them.
        lib_dir: the library's folder, else the campaign's; settings: the runner's --settings;
        calls: where the call record goes (relative: in the run's folder)."""
        s = self.setup
        if remote:
            b = os.path.join(self.token, "bundle")
            runner, libs = b + "/bin/kvo-campaign-run", b + "/lib"
            recorder = libs + "/" + os.path.basename(s.path("recorder"))
            shim = libs + "/" + os.path.basename(s.path("shim"))
            program = b + "/bin/" + s.program
            lib_dir = lib_dir or libs
        else:
            runner, recorder, shim = s.path("runner"), s.path("recorder"), s.path("shim")
            libs, program = None, s.path("program")
            lib_dir = lib_dir or os.path.dirname(s.path("library"))
        cmd = [runner, "--run", run, "--dir", folder, "--lib", lib_dir, "--preload", recorder,
               "--preload", shim, "--replay-time", replay_time, "--time-limit", "%g" % s.header["time_limit"]]
        if calls is not None:
            cmd += ["--preload", libs + "/" + os.path.basename(s.path("calls")) if remote else s.path("calls"),
                    "--calls", calls]
        if settings is not None:
            cmd += ["--settings", settings]
        if s.program == "filepoke":
            cmd.append("--scratch")
        if remote:
            cmd.append("--keep-empty")  # --return needs the folder even when the run passed
        cmd += ["--", program]
        if iterations is not None:
            cmd.append(str(iterations))
        return cmd

    def job_command(self) -> list:
        """The runner's command line, with {1} and {2} for the run and its time of day, and in a
        comparison {3} and {4} for the side's library folder and settings."""
        s = self.setup
        runs = self.token + "/runs" if s.hosts else os.path.join(self.work, "runs")
        if not s.compare:
            return self.runner_command("{1}", runs + "/{1}", "{2}", s.header["iterations"], remote=bool(s.hosts))
        return self.runner_command("{1}", runs + "/{1}", "{2}", s.header["iterations"], remote=bool(s.hosts),
                                   lib_dir="{3}", settings="{4}", calls="calls" if s.records_calls() else None)

    def job_row(self, run: int) -> str:
        """GNU parallel's input line for a run: the words job_command's {N} stand for."""
        s = self.setup
        row = [str(run), replay_setting(s.seed_of(run))]
        if s.compare:
            side = s.side_of(run)
            row += [os.path.join(self.token, "bundle", "lib", side) if s.hosts
                    else os.path.dirname(s.library(side)), s.settings_arg(side)]
        return "\t".join(row) + "\n"

    def bundle(self) -> list:
        """The files each host needs, as GNU parallel basefiles (the /./ marks the remote path)."""
        s = self.setup
        b = os.path.join(self.work, "bundle")
        os.makedirs(b + "/bin")
        os.makedirs(b + "/lib")
        files = [(s.path("runner"), "bin/kvo-campaign-run"), (s.path("program"), "bin/" + s.program),
                 (s.path("recorder"), "lib/" + os.path.basename(s.path("recorder"))),
                 (s.path("shim"), "lib/" + os.path.basename(s.path("shim")))]
        if s.compare:
            files += [(s.library(side), "lib/%s/libkvo_io.so.1" % side) for side in ("a", "b")]
            if s.records_calls():
                files.append((s.path("calls"), "lib/" + os.path.basename(s.path("calls"))))
        else:
            files.append((s.path("library"), "lib/libkvo_io.so.1"))
        base = []
        for src, rel in files:
            os.makedirs(os.path.dirname(os.path.join(b, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(b, rel))  # follows links: the soname link becomes the file
            base.append(os.path.join(self.setup.folder, ".", self.token, "bundle", rel))
        self.bundle_files = base
        return base

    def parallel_command(self, filter_hosts: bool) -> list:
        s = self.setup
        cmd = [s.parallel, "--will-cite", "--quote", "--colsep", "\t"]
        if s.jobs is not None or not s.hosts:  # else GNU parallel's default: each host's own cores
            cmd += ["--jobs", str(s.local_jobs)]
        if s.hosts:
            # Output is passed on when a job is over, after its files came back;
            # a job whose ssh failed is tried again on another host.
            cmd += ["--sshloginfile", self.login_file, "--retries", str(HOST_RETRIES)]
            if filter_hosts:
                cmd.append("--filter-hosts")
            for name in sorted(s.header["settings"]):  # ssh carries no environment
                cmd += ["--env", name]
            for f in self.bundle_files or self.bundle():
                cmd += ["--basefile", f]
            cmd += ["--return", self.token + "/runs/{1}", "--cleanup"]
        else:
            cmd.append("--line-buffer")  # a local run's line comes once its files are in place
        return cmd + self.job_command()

    def feed(self, stdin, todo: list) -> None:
        try:
            for i in range(0, len(todo), 1024):
                stdin.write("".join(self.job_row(run) for run in todo[i:i + 1024]))
            stdin.close()
        except (BrokenPipeError, ValueError, OSError):
            pass  # GNU parallel was stopped

    def run(self, todo: list, on_result: typing.Callable, filter_hosts: bool = False) -> None:
        """Runs todo; on_result(RunResult) for each run that finished, as it finishes.
        filter_hosts: leave out the hosts that do not answer now."""
        if not todo or self.stop.requested:
            return
        wanted = set(todo)
        perr = open(os.path.join(self.work, "parallel.stderr"), "w+")
        proc = subprocess.Popen(self.parallel_command(filter_hosts), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=perr, text=True, cwd=self.setup.folder, env=self.setup.run_env())
        self.stop.attach(proc)
        feeder = threading.Thread(target=self.feed, args=(proc.stdin, todo), daemon=True)
        feeder.start()
        try:
            for line in proc.stdout:
                fields = parse_result(line.rstrip("\n"))
                if fields is None or int(fields["run"]) not in wanted:
                    continue
                result = self.take(fields)
                if result is not None:
                    wanted.discard(result.run)
                    on_result(result)
            proc.wait()
        finally:
            self.stop.detach(proc)
        feeder.join(timeout=5)
        perr.seek(0)
        self.parallel_stderr = perr.read()
        perr.close()
        self.parallel_rc = proc.returncode

    def take(self, fields: dict) -> typing.Optional[RunResult]:
        """The result of a run whose line came, with a failed run's files moved to failures/RUN."""
        run = int(fields["run"])
        src = os.path.join(self.work, "runs", str(run))
        seed, side = self.setup.seed_of(run), self.setup.side_of(run)
        if fields["pass"] == "1":
            shutil.rmtree(src, ignore_errors=True)
            return RunResult.from_fields(fields, seed, [], side)
        if not os.path.isdir(src):
            return None  # its files did not come back: not done, so run again
        root = os.path.join(self.setup.folder, "failures")
        dst = os.path.join(root, str(run))
        os.makedirs(root, exist_ok=True)
        if os.path.lexists(dst):
            shutil.rmtree(dst)  # left by a session that ended before journaling the run
        os.rename(src, dst)
        for name in ("stdout", "stderr", "sites"):
            p = os.path.join(dst, name)
            if not os.path.exists(p):
                open(p, "w").close()
        return RunResult.from_fields(fields, seed, read_sites(os.path.join(dst, "sites")), side)

    def run_here(self, run: int, folder: str, iterations: typing.Optional[int], calls: typing.Optional[str] = None,
                 env: typing.Optional[dict] = None) -> typing.Optional[RunResult]:
        """Runs one run again on this machine, outside GNU parallel, in folder: its result, or None
        when it was stopped or the runner could not run. calls: where a comparison's call record
        goes; env: settings for the call recorder on top of the run's own."""
        s = self.setup
        side = s.side_of(run)
        cmd = self.runner_command(str(run), folder, replay_setting(s.seed_of(run)), iterations,
                                  lib_dir=os.path.dirname(s.library(side)) if side else None,
                                  settings=s.settings_arg(side) if side else None, calls=calls)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                stdin=subprocess.DEVNULL, env=dict(s.run_env(), **(env or {})))
        self.stop.attach(proc)
        try:
            out, _ = proc.communicate()
        finally:
            self.stop.detach(proc)
        fields = parse_result(out.strip())
        if fields is None:
            return None
        return RunResult.from_fields(fields, s.seed_of(run), read_sites(os.path.join(folder, "sites")), side)

    # -- shrinking --
    def shrink(self, todo: list, results: dict, on_shrunk: typing.Callable) -> None:
        """Bisects the iteration count of each run in todo; on_shrunk(run, count or None) as each ends."""
        probes = os.path.join(self.work, "shrink")
        os.makedirs(probes, exist_ok=True)
        counter = iter(range(1 << 62))
        lock = threading.Lock()
        s = self.setup
        iterations = s.header["iterations"]

        class Interrupted(Exception):
            pass

        def probe(run, n):
            if self.stop.requested:
                raise Interrupted()
            with lock:
                d = os.path.join(probes, "%d" % next(counter))
            r = self.run_here(run, d, n)
            shutil.rmtree(d, ignore_errors=True)
            if r is None:
                raise Interrupted()  # stopped, or the runner could not run: no verdict
            return None if r.passed else r.signature

        def bisect(run):
            want = results[run].signature
            lo, hi = -1, iterations  # hi fails as the run did; lo (when >= 0) does not
            if probe(run, hi) != want:
                return None  # does not fail the same way again here (another host, flaky)
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if probe(run, mid) == want:
                    hi = mid
                else:
                    lo = mid
            return hi

        def one(run):
            try:
                n = bisect(run)
            except Interrupted:
                return
            on_shrunk(run, n)

        with concurrent.futures.ThreadPoolExecutor(max_workers=s.local_jobs) as pool:
            for f in [pool.submit(one, run) for run in todo]:
                f.result()

    def close(self) -> None:
        # Every run of this session ends before its folder goes, the ones
        # GNU parallel left behind on a stop too.
        # Every runner of this session has ended and been reaped once end_all
        # returns, GNU parallel's strays too, so nothing writes in the folder
        # while it goes.
        orphans.end_all()
        if self.login_file:
            hostlib.remove_remote(self.setup.parallel, self.setup.hosts, self.remote_copies)
        shutil.rmtree(self.work)


class Stop:
    """Set by SIGINT, SIGTERM or SIGHUP: no run starts any more, and the runs in flight end.

    GNU parallel ends its jobs on SIGTERM (each runner ends its program and
    prints no result) and passes on the lines of jobs already over."""

    def __init__(self):
        self.requested = None  # the signal number once asked
        self.procs = set()
        self.lock = threading.RLock()  # the handler may run while the main thread holds it

    def install(self) -> None:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self.handle)

    def handle(self, signum, frame) -> None:
        if self.requested is None:
            self.requested = signum
        self.terminate_all()

    def terminate_all(self) -> None:
        with self.lock:
            procs = list(self.procs)
        for p in procs:
            try:
                p.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass

    def attach(self, proc) -> None:
        with self.lock:
            self.procs.add(proc)
        if self.requested is not None:
            self.terminate_all()

    def detach(self, proc) -> None:
        with self.lock:
            self.procs.discard(proc)
