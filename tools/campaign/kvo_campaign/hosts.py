"""Hosts: GNU parallel sshlogins, checked before a campaign starts."""

import re
import shutil
import subprocess
import tempfile

from . import UsageError

LOCAL = ":"
REACHABLE = "kvo-campaign-reachable"


def read_hosts(path: str) -> list:
    try:
        with open(path) as f:
            lines = [line.strip() for line in f]
    except OSError as e:
        raise UsageError("--hosts %s: %s" % (path, e.strerror))
    hosts = [line for line in lines if line and not line.startswith("#")]
    if not hosts:
        raise UsageError("--hosts %s: no host in it" % path)
    return hosts


def login_name(sshlogin: str) -> str:
    """The login as GNU parallel reports it: without a leading 'N/'."""
    m = re.match(r"^\d+/(.*)$", sshlogin)
    return m.group(1) if m else sshlogin


def remote(hosts: list) -> list:
    return [h for h in hosts if login_name(h) != LOCAL]


def write_login_file(path: str, hosts: list) -> None:
    with open(path, "w") as f:
        f.write("".join(h + "\n" for h in hosts))


def check_hosts(parallel: str, hosts: list) -> None:
    """Every remote host answers over ssh, and rsync is here (GNU parallel sends files with it)."""
    far = remote(hosts)
    if not far:
        return
    if not shutil.which("rsync"):
        raise UsageError("--hosts needs rsync here and on each host (Debian: rsync)")
    with tempfile.NamedTemporaryFile("w", prefix="kvo-campaign-hosts-") as f:
        write_login_file(f.name, hosts)
        cmd = [parallel, "--will-cite", "--nonall", "--tag", "--sshloginfile", f.name, "echo", REACHABLE]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise UsageError("--hosts: the hosts did not all answer within 120 s")
    answered = set()
    for line in p.stdout.splitlines():
        if line.endswith("\t" + REACHABLE):
            answered.add(line[: -len("\t" + REACHABLE)])
    for h in far:
        name = login_name(h)
        if name not in answered:
            why = p.stderr.strip().splitlines()
            raise UsageError("--hosts: host %s is unreachable%s" % (name, (" (" + why[-1] + ")") if why else ""))


def remove_remote(parallel: str, hosts: list, pattern: str) -> None:
    """Removes the files and folders pattern (a shell pattern, relative to each host's home) names
    on every remote host. Best effort: a host that stopped answering keeps its copy."""
    far = remote(hosts)
    if not far:
        return
    with tempfile.NamedTemporaryFile("w", prefix="kvo-campaign-hosts-") as f:
        write_login_file(f.name, far)  # never this machine: the pattern is for the hosts' homes
        try:
            subprocess.run([parallel, "--will-cite", "--nonall", "--sshloginfile", f.name, "rm", "-rf", pattern],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        except subprocess.TimeoutExpired:
            pass
