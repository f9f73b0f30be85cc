"""The call records of a comparison's keychurn runs (the recorder libkvo_campaign_calls.so):
reading them and finding the first call at which two records part."""

import dataclasses
import typing

CHECKPOINT_EVERY = 65536


@dataclasses.dataclass
class Record:
    checkpoints: dict  # calls counted -> digest of those calls
    calls: dict  # index -> (function, key, arguments, answer), the calls written in full
    end: typing.Optional[tuple]  # (calls, digest) when the program exited normally


def read(path: str) -> Record:
    rec = Record({}, {}, None)
    try:
        f = open(path, errors="replace")
    except FileNotFoundError:
        return rec
    with f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("call "):
                parts = line[5:].split("\t")
                if len(parts) == 5 and parts[0].isdigit():
                    rec.calls[int(parts[0])] = tuple(parts[1:])
            else:
                words = line.split()
                if len(words) == 3 and words[0] in ("checkpoint", "end") and words[1].isdigit():
                    if words[0] == "end":
                        rec.end = (int(words[1]), words[2])
                    else:
                        rec.checkpoints[int(words[1])] = words[2]
    return rec


def window(a: Record, b: Record) -> tuple:
    """The calls [from, to) that hold the first difference of two records read without full
    calls: from is the last checkpoint both passed alike, to the next checkpoint."""
    start = 0
    for n in sorted(set(a.checkpoints) & set(b.checkpoints)):
        if a.checkpoints[n] != b.checkpoints[n]:
            break
        start = n
    return start, start + CHECKPOINT_EVERY


def describe(call: tuple) -> str:
    fn, key, args, answer = call
    words = [fn] + ([key] if key != "-" else []) + (["(%s)" % args] if args != "-" else [])
    return " ".join(words) + " -> " + answer


ENDED = "no such call: the run ended before it"


def first_call(a: Record, b: Record, start: int, stop: int) -> typing.Optional[dict]:
    """{index, function, key, a, b} of the first call in [start, stop) at which the full records
    differ: a and b are each side's answer, or each side's whole call when the calls themselves
    differ. None when they agree throughout."""
    for i in range(start, stop):
        ca, cb = a.calls.get(i), b.calls.get(i)
        if ca == cb:
            if ca is None:
                return None
            continue
        first = ca or cb
        key = first[1] if first[1] != "-" else None
        if ca and cb and ca[:3] == cb[:3]:
            return {"index": i, "function": ca[0], "key": key, "a": ca[3], "b": cb[3]}
        return {"index": i, "function": first[0], "key": key,
                "a": describe(ca) if ca else ENDED, "b": describe(cb) if cb else ENDED}
    return None
