"""Paired ratios of two builds: the median over seeds and its 95% confidence interval.

The interval is the exact, distribution-free one for a median: the order
statistics x(k) and x(n+1-k) of the n per-seed ratios, with k the largest
rank for which a Binomial(n, 1/2) count falls below k with probability at
most 2.5%. It assumes nothing of the ratios' distribution and gives the same
answer every time, which a bootstrap would not. Below six seeds no rank
reaches 95%; the interval is then the whole range and says how sure it is.
"""

import math
import typing

LEVEL = 0.95


def median(xs: list) -> float:
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def median_interval(xs: list, level: float = LEVEL) -> tuple:
    """(low, high, confidence): the interval and the probability that it holds the median."""
    s = sorted(xs)
    n = len(s)
    tail = (1 - level) / 2
    below, k = 0, 0  # below: P(count < k + 1) once k ranks are taken
    while True:
        p = below + math.comb(n, k) / 2 ** n
        if p > tail:
            break
        below, k = p, k + 1
    if k == 0:
        return s[0], s[-1], 1 - 2 / 2 ** n
    return s[k - 1], s[n - k], 1 - 2 * below


def judge(pairs: list, bound: float, more: str, less: str) -> typing.Optional[dict]:
    """pairs: (a, b) per seed. The median of b/a, its interval and the verdict: more or less only
    when the interval leaves out 1; regression when its low end is above bound."""
    ratios = [b / a for a, b in pairs if a > 0 and b > 0]
    if not ratios:
        return None
    low, high, confidence = median_interval(ratios)
    verdict = more if low > 1 else less if high < 1 else "no difference"
    return {"ratio": round(median(ratios), 4), "low": round(low, 4), "high": round(high, 4),
            "verdict": verdict, "seeds": len(ratios), "confidence": round(confidence, 4),
            "bound": bound, "regression": low > bound, "ratios": [round(r, 4) for r in ratios]}
