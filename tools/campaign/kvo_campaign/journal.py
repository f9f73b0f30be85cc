"""The journal: the one durable record of a campaign, DIR/journal.jsonl.

One JSON object a line. The first line ("kind": "campaign") holds the
settings that decide every run's outcome; each later line records one
finished run ("kind": "run") or one finished shrink ("kind": "shrink").
A line is appended with one write and fsynced before the campaign goes on,
so a campaign killed at any moment leaves every line but possibly the last
whole. A last line without its newline, or one that is not JSON, is torn:
reading drops it (and the next append truncates it away). A bad line with
good lines after it is damage the journal cannot explain, and is refused.

The journal is held under an exclusive lock (flock) while a campaign writes
it, so two campaigns never write one folder.
"""

import fcntl
import json
import os

from . import UsageError

NAME = "journal.jsonl"
VERSION = 1


def encode(record: dict) -> bytes:
    return (json.dumps(record, sort_keys=True, separators=(",", ":")) + "\n").encode()


def fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def create(folder: str, header: dict) -> None:
    """Writes the journal with its first line, whole or not at all."""
    tmp = os.path.join(folder, NAME + ".new")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        write_all(fd, encode(dict(header, kind="campaign", version=VERSION)))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, os.path.join(folder, NAME))
    fsync_dir(folder)


def parse(data: bytes, path: str) -> tuple:
    """(header, records, good_length, torn) of a journal's bytes."""
    lines = data.split(b"\n")
    records, good, torn = [], 0, lines[-1] != b""
    complete = lines[:-1]
    for i, line in enumerate(complete):
        try:
            rec = json.loads(line)
            if not isinstance(rec, dict):
                raise ValueError("not an object")
        except ValueError:
            if i == len(complete) - 1 and not torn:
                torn = True  # the last line, damaged as it was written
                break
            raise UsageError("%s: line %d is damaged and lines follow it; not guessing" % (path, i + 1))
        records.append(rec)
        good += len(line) + 1
    if not records or records[0].get("kind") != "campaign":
        raise UsageError("%s: no campaign settings on its first line" % path)
    if records[0].get("version") != VERSION:
        raise UsageError("%s: journal version %r, this kvo-campaign reads %d"
                         % (path, records[0].get("version"), VERSION))
    return records[0], records[1:], good, torn


class Journal:
    """An open journal: read it, then append to it, holding its lock."""

    def __init__(self, folder: str, write: bool = True):
        self.path = os.path.join(folder, NAME)
        try:
            self.fd = os.open(self.path, (os.O_RDWR | os.O_APPEND if write else os.O_RDONLY) | os.O_CLOEXEC)
        except FileNotFoundError:
            raise UsageError("%s: no journal there (not a campaign folder, or one that never started)" % folder)
        except OSError as e:
            raise UsageError("%s: %s" % (self.path, e.strerror))
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise UsageError("%s: a campaign is running there now" % folder)
        try:
            with os.fdopen(os.dup(self.fd), "rb") as f:
                f.seek(0)
                data = f.read()
            self.header, self.records, self.good_length, self.torn = parse(data, self.path)
        except UsageError:
            os.close(self.fd)
            raise

    def append(self, record: dict) -> None:
        if self.torn:
            os.ftruncate(self.fd, self.good_length)  # the torn line goes before anything follows it
            self.torn = False
        write_all(self.fd, encode(record))
        os.fsync(self.fd)

    def close(self) -> None:
        os.close(self.fd)
