"""Runs that outlive the GNU parallel that started them.

GNU parallel ends the jobs it knows of when it is stopped, but a job it had
forked and not yet counted as running is left: it goes on without it, creates
its run's folder again after the campaign removed it, and finishes unseen.
Made a subreaper, the campaign inherits such a job instead of init, so it can
end it before it cleans up.
"""

import ctypes
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36


def adopt() -> bool:
    """From now on, processes orphaned below this one become its children."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def children() -> list:
    """This process's children: its own and those it adopted."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile
        # The command name may hold spaces and parentheses: the fields start after the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == me:
            found.append(int(name))
    return found


def reap(pid: int) -> bool:
    """True once pid is no child of this process any more (it ended and was waited for)."""
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:
        return True


def end_all(grace: float = 3.0) -> None:
    """Ends every child: SIGTERM (a runner then ends its program and removes its folder), SIGKILL
    after grace seconds. A grandchild adopted meanwhile is ended in turn; after three graces
    whatever still stands is left."""
    start = time.monotonic()
    first_asked = {}
    while time.monotonic() < start + 3 * grace:
        strays = [p for p in children() if not reap(p)]
        if not strays:
            return
        now = time.monotonic()
        for p in strays:
            if p not in first_asked:
                first_asked[p] = now
                sig = signal.SIGTERM
            elif now - first_asked[p] >= grace:
                sig = signal.SIGKILL
            else:
                continue
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
