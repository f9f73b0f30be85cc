#!/usr/bin/env python3
"""Checks of the project's documents.

    check_docs.py links SOURCE_DIR
        every link of README.md and docs/*.md leads somewhere: a relative link
        to a file or folder that exists, an #anchor to a heading of the page
        it names (anchors as GitHub makes them)
    check_docs.py groff MAN_DIR
        groff formats every page of MAN_DIR without a warning, and each page's
        .TH names its file; exits 77 (skipped) where groff is missing
    check_docs.py options DRIVER MAN_PAGE
        every command and option kvo-campaign's help lists (its own and each
        command's) stands in its manual page

Each prints what is wrong, one line a fault, and exits 1 when anything is.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
# The tools run here are the machine's, whatever loader settings the caller exports.
TOOL_ENV = dict({k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")},
                LC_ALL="C.UTF-8")

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
# [text](target "title") and ![alt](target); the text may hold one level of brackets.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")


def prose_lines(text):
    """(line number, line) of every line outside fenced code blocks."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if m:
            if fenced is None:
                fenced = m.group(1)
            elif m.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: lower case, markup and punctuation dropped, spaces to '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text stays
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for _, line in prose_lines(text):
        found.update(HTML_ANCHOR.findall(line))
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def link_faults(source_dir):
    pages = [os.path.join(source_dir, "README.md")] + sorted(glob.glob(os.path.join(source_dir, "docs", "*.md")))
    faults, anchor_cache = [], {}
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        where = os.path.relpath(page, source_dir)
        for number, line in prose_lines(text):
            line = CODE_SPAN.sub("", line)
            targets = INLINE_LINK.findall(line)
            m = REFERENCE.match(line)
            if m:
                targets.append(m.group(1))
            for target in targets:
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto: and the like
                    continue
                file_part, _, anchor = target.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
                if not os.path.exists(path):
                    faults.append("%s:%d: %s: no such file" % (where, number, target))
                    continue
                if not anchor:
                    continue
                if not path.endswith(".md"):
                    faults.append("%s:%d: %s: an anchor into a file that is not a page" % (where, number, target))
                    continue
                if path not in anchor_cache:
                    anchor_cache[path] = anchors(path)
                if anchor not in anchor_cache[path]:
                    faults.append("%s:%d: %s: no heading gives the anchor #%s"
                                  % (where, number, target, anchor))
    return faults


def groff_faults(man_dir):
    pages = sorted(glob.glob(os.path.join(man_dir, "*.[1-9]")))
    if not pages:
        return ["no manual page in %s" % man_dir]
    faults = []
    for page in pages:
        name = os.path.basename(page)
        with open(page, encoding="utf-8") as f:
            th = next((ln.split() for ln in f if ln.startswith(".TH ")), None)
        title, section = os.path.splitext(name)[0], name.rsplit(".", 1)[1]
        if not th or len(th) < 3 or th[1] != title.upper() or th[2] != section:
            faults.append("%s: .TH should name %s %s, not %s"
                          % (name, title.upper(), section, " ".join(th[1:3]) if th else "nothing"))
        p = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True, env=TOOL_ENV)
        for line in p.stderr.splitlines():
            faults.append("%s: %s" % (name, line))
        if p.returncode != 0 and not p.stderr:
            faults.append("%s: groff exited with %d" % (name, p.returncode))
    return faults


LONG_OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*)")
SHORT_OPTION = re.compile(r"(?<![\w-])(-[a-zA-Z])(?![\w-])")
COMMAND = re.compile(r"^\s*kvo-campaign\s+([a-z][a-z0-9-]*)\b", re.M)


def help_text(driver, *words):
    p = subprocess.run([driver] + list(words) + ["--help"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=60, env=TOOL_ENV)
    if p.returncode != 0:
        raise SystemExit("%s %s --help exited with %d: %s" % (driver, " ".join(words), p.returncode, p.stderr))
    return p.stdout


def help_options(text):
    """The long options anywhere in the text; short ones only where a line of the option list begins
    with them (an example's 'ssh -q' is no option of the tool)."""
    found = set(LONG_OPTION.findall(text))
    for line in text.splitlines():
        if re.match(r"^\s+-", line):
            term = re.split(r"\s{2,}", line.strip())[0]
            found.update(SHORT_OPTION.findall(term))
    return found


def man_text(page):
    """A page's source with the escapes that split words undone: \\- is '-', fonts and \\c go."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    return text.replace("\\-", "-").replace("\\c", "").replace("\\%", "").replace("\\&", "")


def option_faults(driver, man_page):
    main = help_text(driver)
    synopsis = main.split("DESCRIPTION")[0]
    commands = sorted(set(COMMAND.findall(synopsis)))
    if not commands:
        return ["%s --help lists no command" % driver]
    options = help_options(main)
    for command in commands:
        options |= help_options(help_text(driver, command))
    page = man_text(man_page)
    page_synopsis = page.split(".SH SYNOPSIS", 1)[-1].split(".SH ", 1)[0]
    name = os.path.basename(man_page)
    faults = ["%s: the command %s is not in the synopsis" % (name, c)
              for c in commands if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(c), page_synopsis)]
    faults += ["%s: the option %s is not described" % (name, o)
               for o in sorted(options) if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), page)]
    return faults


def main(argv):
    if len(argv) >= 2 and argv[0] == "links":
        faults = link_faults(argv[1])
    elif len(argv) >= 2 and argv[0] == "groff":
        if not shutil.which("groff"):
            print("groff is not installed (Debian: groff-base): skipped")
            return SKIP
        faults = groff_faults(argv[1])
    elif len(argv) >= 3 and argv[0] == "options":
        faults = option_faults(argv[1], argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
