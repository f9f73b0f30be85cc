"""The files a campaign runs: the programs, the helpers and the library under test.

The build writes kvo-campaign.json beside this package: the paths of the
programs and helpers, absolute or relative to the data file's directory.
"""

import dataclasses
import hashlib
import json
import os
import re
import subprocess

from . import UsageError

DATA_FILE = "kvo-campaign.json"
LIB_NAME = "libkvo_io.so.1"
PROGRAMS = ("keychurn", "filepoke")


@dataclasses.dataclass(frozen=True)
class Tools:
    """Absolute paths of what a campaign needs besides the library."""

    programs: dict
    shim: str
    recorder: str
    runner: str
    calls: str  # the call recorder of a comparison's keychurn runs


def load_tools(data_dir: str) -> Tools:
    path = os.path.join(data_dir, DATA_FILE)
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise UsageError("cannot read %s (build or install the project again): %s" % (path, e))

    def absolute(p):
        return p if os.path.isabs(p) else os.path.normpath(os.path.join(data_dir, p))

    return Tools(programs={name: absolute(p) for name, p in data["programs"].items()},
                 shim=absolute(data["shim"]), recorder=absolute(data["recorder"]),
                 runner=absolute(data["runner"]), calls=absolute(data["calls"]))


def check_present(tools: Tools, program: str, compare: bool = False) -> None:
    for what, path in (("program", tools.programs[program]), ("replay shim", tools.shim),
                       ("recorder", tools.recorder), ("runner", tools.runner))\
            + ((("call recorder", tools.calls),) if compare and program == "keychurn" else ()):
        if not os.path.isfile(path) or not os.access(path, os.R_OK):
            raise UsageError("missing %s %s (build or install the project first)" % (what, path))


def sha256(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def clean_loader_env() -> dict:
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"):
        env.pop(name, None)
    return env


def ldd(program: str, lib_dir: str = None, check_symbols: bool = False) -> tuple:
    """The loader's view of program: ({soname: path}, [problem lines]).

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


def resolve_library(program: str, lib_opt) -> str:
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


def fingerprints(paths: dict) -> dict:
    """{role: {"path": p, "sha256": h}}: what the journal records to refuse a changed build."""
    return {role: {"path": p, "sha256": sha256(p)} for role, p in paths.items()}


def changed(recorded: dict) -> list:
    """Lines naming each recorded file that is gone or differs now."""
    out = []
    for role, f in sorted(recorded.items()):
        try:
            now = sha256(f["path"])
        except OSError as e:
            out.append("%s %s: %s" % (role, f["path"], e.strerror))
            continue
        if now != f["sha256"]:
            out.append("%s %s: SHA-256 %s, the campaign began with %s" % (role, f["path"], now[:16], f["sha256"][:16]))
    return out
