"""compare.html: a comparison on one self-contained page (no script, nothing fetched).

The verdict comes first, then the per-seed CPU-time ratios plotted with the
median's interval drawn, then the seeds that need a look with their first
diverging calls and replay commands.
"""

import html

W, H, PAD = 760, 260, 48


def esc(x) -> str:
    return html.escape("" if x is None else str(x))


def plot(summary: dict) -> str:
    """Inline SVG: B/A CPU time per seed in seed order, 1 dashed, the median and its interval shaded."""
    ratios = [s["cpu_b"] / s["cpu_a"] for s in summary["per_seed"] if s["cpu_a"] and s["cpu_b"]]
    speed = summary["speed"]
    if not ratios or not speed:
        return "<p>No CPU times to plot.</p>"
    lo = min(ratios + [1.0, speed["low"]])
    hi = max(ratios + [1.0, speed["high"]])
    span = (hi - lo) or 0.1
    lo, hi = lo - span * 0.08, hi + span * 0.08
    n = len(ratios)

    def x(i):
        return PAD + (W - 2 * PAD) * (i + 0.5) / n

    def y(v):
        return H - PAD + (v - lo) / (hi - lo) * (2 * PAD - H)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'role="img" aria-label="CPU time of B over A per seed">' % (W, H, W, H),
           '<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="#cfe3f7"/>'
           % (PAD, y(speed["high"]), W - 2 * PAD, max(1.0, y(speed["low"]) - y(speed["high"]))),
           '<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#1f5fa8" stroke-width="2"/>'
           % (PAD, W - PAD, y(speed["ratio"]), y(speed["ratio"])),
           '<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#555" stroke-dasharray="5,4"/>'
           % (PAD, W - PAD, y(1.0), y(1.0))]
    bound = speed["bound"]
    if lo < bound < hi:
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#b22" stroke-dasharray="2,3"/>'
                   % (PAD, W - PAD, y(bound), y(bound)))
        out.append('<text x="%d" y="%.1f" font-size="11" fill="#b22" text-anchor="end">bound %g</text>'
                   % (W - PAD - 2, y(bound) - 3, bound))
    for i, r in enumerate(ratios):
        out.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="#333"/>' % (x(i), y(r)))
    for v in (lo + (hi - lo) * k / 4 for k in range(5)):
        out.append('<text x="%d" y="%.1f" font-size="11" text-anchor="end">%.3f</text>' % (PAD - 4, y(v) + 4, v))
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="#999"/>' % (PAD, PAD, PAD, H - PAD))
    out.append('<text x="%d" y="%d" font-size="12" text-anchor="middle">seeds, in order (%d)</text>'
               % (W // 2, H - PAD + 24, n))
    out.append('<text x="%d" y="%d" font-size="12">CPU time B/A: points per seed; line and band: median %.3f, '
               '95%% interval %.3f to %.3f; dashed: 1</text>' % (PAD, PAD - 16, speed["ratio"], speed["low"],
                                                                 speed["high"]))
    out.append("</svg>")
    return "\n".join(out)


def judged_row(name: str, j) -> str:
    if not j:
        return "<tr><th>%s</th><td colspan=4>no figures</td></tr>" % esc(name)
    return ("<tr><th>%s</th><td>%.4f</td><td>%.4f to %.4f (%.1f%%, %d seeds)</td><td>%s</td><td>%s</td></tr>"
            % (esc(name), j["ratio"], j["low"], j["high"], 100 * j["confidence"], j["seeds"], esc(j["verdict"]),
               "regression (low end above %g)" % j["bound"] if j["regression"] else "within %g" % j["bound"]))


def side_cell(o: dict) -> str:
    if o["passed"]:
        return "passed"
    return "failed: %s" % esc(o["first_site"] or o["reason"])


def call_cell(e: dict) -> str:
    if "first_call" not in e:
        return ""
    fc = e["first_call"]
    if fc is None:
        return "records differ, but agreed when run again"
    return ("call %d <code>%s</code> %s<br>A: <code>%s</code><br>B: <code>%s</code>"
            % (fc["index"], esc(fc["function"]), "<code>%s</code>" % esc(fc["key"]) if fc["key"] else "",
               esc(fc["a"]), esc(fc["b"])))


def table(title: str, entries: list, note: str) -> str:
    if not entries:
        return "<h2>%s</h2><p>None.</p>" % esc(title)
    rows = ["<h2>%s (%d)</h2><p>%s</p><table><tr><th>seed</th><th>A</th><th>B</th><th>first diverging call</th>"
            "<th>replay</th></tr>" % (esc(title), len(entries), esc(note))]
    for e in entries:
        rows.append("<tr><td>%d</td><td>%s</td><td>%s</td><td class=call>%s</td><td class=replay>A: <code>%s</code>"
                    "<br>B: <code>%s</code></td></tr>" % (e["seed"], side_cell(e["a"]), side_cell(e["b"]), call_cell(e),
                                    esc(e["replay_a"]), esc(e["replay_b"])))
    rows.append("</table>")
    return "\n".join(rows)


def page(summary: dict) -> str:
    s = summary
    verdict = "Regression" if s["regression"] else "No regression"
    if not s["complete"]:
        verdict += " so far (incomplete: resume it)"
    why = "; ".join(s["reasons"]) if s["reasons"] else "no seed fails only on B, no call diverges, " \
        "and B is neither slower nor larger past its bounds"
    sides = "".join("<tr><th>%s</th><td><code>%s</code></td><td>%s</td></tr>"
                    % (side.upper(), esc(s[side]["library"]),
                       esc(" ".join("%s=%s" % kv for kv in sorted(s[side]["settings"].items())) or "none"))
                    for side in "ab")
    return """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>kvo-campaign compare %(program)s: %(verdict)s</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 2em; max-width: 80em; color: #222; }
h1 { font-size: 1.6em; } h1.bad { color: #a11; } h1.good { color: #185; }
table { border-collapse: collapse; margin: .5em 0 1.5em; } td, th { border: 1px solid #ccc; padding: .3em .6em;
text-align: left; vertical-align: top; } code { font-size: 12px; } td.replay code { word-break: break-all; }
td.call { min-width: 18em; }
</style></head><body>
<h1 class="%(cls)s">%(verdict)s</h1>
<p>%(why)s.</p>
<p>%(program)s, %(seeds)d of %(asked)d seeds on both sides (first seed %(first)d%(iters)s).</p>
<table>%(sides)s</table>
<table><tr><th></th><th>B/A (median)</th><th>95%% interval</th><th>verdict</th><th>bound</th></tr>
%(speed)s
%(memory)s
</table>
%(plot)s
%(regressions)s
%(diverged)s
%(fixes)s
%(both)s
</body></html>
""" % {"program": esc(s["program"]), "verdict": esc(verdict), "cls": "bad" if s["regression"] else "good",
       "why": esc(why[0].upper() + why[1:]), "seeds": s["seeds"], "asked": s["seeds_asked"], "first": s["first_seed"],
       "iters": ", %d iterations" % s["iterations"] if s["iterations"] is not None else "", "sides": sides,
       "speed": judged_row("CPU time", s["speed"]), "memory": judged_row("peak RSS", s["memory"]),
       "plot": plot(s),
       "regressions": table("Regressions", s["regressions"], "Seeds that pass on A and fail on B."),
       "diverged": table("Diverged", s["diverged"], "Seeds whose calls into the tree got different answers, "
                         "passing or not; the first such call shows what A answered and what B did."),
       "fixes": table("Fixes", s["fixes"], "Seeds that fail on A and pass on B."),
       "both": table("Both fail", s["both_fail"], "Seeds that fail on both sides at different first sites.")}
