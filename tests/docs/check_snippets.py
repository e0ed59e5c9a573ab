#!/usr/bin/env python3
"""Checks that the code blocks of a Markdown document match the files they quote.

A fenced block directly preceded by a line

    <!-- snippet: PATH#NAME -->

must equal, once common indentation is removed from both, the lines of PATH (relative to
the repository root) between a marker line holding [NAME] and one holding [/NAME]. A
marker line is a comment holding only the marker, in the file's own comment form:
`// [NAME]`, `# [NAME]`, `<!-- [NAME] -->`, `/* [NAME] */`. Marker lines of other regions
nested inside are left out of the quoted text.

Usage: check_snippets.py REPO_ROOT DOCUMENT...
Exit status: 0 when every block matches, 1 otherwise (each fault is printed).
"""

import re
import sys
import textwrap
from pathlib import Path

SNIPPET = re.compile(r"^\s*<!--\s*snippet:\s*(?P<path>[^#\s]+)#(?P<name>[\w.-]+)\s*-->\s*$")
MARKER = re.compile(
    r"^\s*(?://|#|--|;|/\*|<!--)\s*\[(?P<end>/?)(?P<name>[\w.-]+)\]\s*(?:\*/|-->)?\s*$")
FENCE = re.compile(r"^(?P<indent>\s*)(?P<fence>`{3,}|~{3,})")


def dedent(lines):
    return textwrap.dedent("\n".join(lines)).split("\n") if lines else []


def strip_trailing(lines):
    return [line.rstrip() for line in lines]


def region(path, name):
    """The lines of the region NAME in PATH, or an error text."""
    try:
        lines = path.read_text(encoding="utf-8-sig").split("\n")
    except FileNotFoundError:
        return None, f"no such file: {path}"
    except UnicodeDecodeError:
        return None, f"not UTF-8: {path}"
    starts = [i for i, line in enumerate(lines)
              if (m := MARKER.match(line)) and m["name"] == name and not m["end"]]
    ends = [i for i, line in enumerate(lines)
            if (m := MARKER.match(line)) and m["name"] == name and m["end"]]
    if not starts or not ends:
        return None, f"{path}: no marker lines [{name}] and [/{name}]"
    if len(starts) > 1 or len(ends) > 1:
        return None, f"{path}: region [{name}] is marked more than once"
    if ends[0] < starts[0]:
        return None, f"{path}: [/{name}] comes before [{name}]"
    body = [line for line in lines[starts[0] + 1:ends[0]] if not MARKER.match(line)]
    return body, None


def blocks(lines):
    """Yields (line number, path, name, block lines or None) for each snippet marker."""
    i = 0
    while i < len(lines):
        m = SNIPPET.match(lines[i])
        if not m:
            i += 1
            continue
        number = i + 1
        if i + 1 >= len(lines) or not (fence := FENCE.match(lines[i + 1])):
            yield number, m["path"], m["name"], None
            i += 1
            continue
        close = re.compile(r"^\s*" + re.escape(fence["fence"][0]) + "{" +
                           str(len(fence["fence"])) + r",}\s*$")
        j = i + 2
        while j < len(lines) and not close.match(lines[j]):
            j += 1
        if j >= len(lines):
            yield number, m["path"], m["name"], None
            i += 2
            continue
        yield number, m["path"], m["name"], lines[i + 2:j]
        i = j + 1


def check(root, document):
    faults = []
    lines = document.read_text(encoding="utf-8").split("\n")
    count = 0
    for number, path, name, block in blocks(lines):
        where = f"{document}:{number}"
        count += 1
        if block is None:
            faults.append(f"{where}: snippet {path}#{name} is not followed by a closed code block")
            continue
        expected, error = region(root / path, name)
        if error:
            faults.append(f"{where}: {error}")
            continue
        want = strip_trailing(dedent(expected))
        got = strip_trailing(dedent(block))
        if want != got:
            diff = []
            for k in range(max(len(want), len(got))):
                w = want[k] if k < len(want) else "<none>"
                g = got[k] if k < len(got) else "<none>"
                if w != g:
                    diff.append(f"    line {k + 1}: file has {w!r}, document has {g!r}")
                    if len(diff) == 3:
                        break
            faults.append(f"{where}: block differs from {path}#{name}\n" + "\n".join(diff))
    return count, faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(argv[1])
    total = 0
    faults = []
    for name in argv[2:]:
        count, found = check(root, Path(name))
        total += count
        faults += found
    for fault in faults:
        print(fault)
    print(f"{total} snippets checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
