"""Run numbers, seeds and the time of day from which keychurn derives a seed."""

SEED_MASK = 0xFFFFFFFF
USEC_BITS = 19  # 2^19 - 1 = 524287 stays a valid microsecond count


def seed_of_run(first_seed: int, run: int) -> int:
    return (first_seed + run) & SEED_MASK


def replay_time(seed: int) -> tuple:
    """Time of day (seconds, microseconds) from which keychurn derives seed.

    keychurn calls srandom((uint32_t)tv_sec ^ (uint32_t)tv_usec). The low 19
    bits of the seed become the microseconds and the rest the seconds, so the
    XOR gives back exactly the seed: distinct seeds always get distinct times
    and no two times share a seed.
    """
    seed &= SEED_MASK
    usec = seed & ((1 << USEC_BITS) - 1)
    return seed ^ usec, usec


def replay_setting(seed: int) -> str:
    """The KVO_REPLAY_TIME value the replay shim reads for seed."""
    sec, usec = replay_time(seed)
    return "%d.%06d" % (sec, usec)


def seed_from_time(sec: int, usec: int) -> int:
    """What keychurn computes from a time of day."""
    return (sec & SEED_MASK) ^ (usec & SEED_MASK)
