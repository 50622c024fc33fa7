#!/usr/bin/env python3
"""The gate of ./dev lint that keeps the error and warning lines to their writers: a string literal
of the C++ sources below src/, bench/ and fuzz/ that starts an "Error:" or "Warning:" line is
refused anywhere but in common::report_failure and common::report_warning (src/common/failure.cpp),
so that every such line has one shape and its outside text is cleaned. Tests are free to name the
lines they expect. Comments are not code: a line quoted in one passes.

usage: lint_writers.py [ROOT]   (ROOT: the source tree, default the one holding this script)
"""

import os
import re
import subprocess
import sys

# The one file allowed to write the lines.
WRITERS = {"src/common/failure.cpp"}
# The directories whose sources are held to it.
CHECKED = ("src/", "bench/", "fuzz/")
# The start of a literal that begins such a line, at the start of the literal or after a line break
# in it ("...\nWarning: ..."); the lower-case words are what tools write, which readers look for.
LINE_START = re.compile(r"(?:^|\\n)\s*(?:Error|Warning)\s*:")
# A literal, a character literal or a comment, in the order they come (raw strings taken whole).
TOKEN = re.compile(
    r'R"(?P<delim>[^()\\\s]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<text>(?:[^"\\\n]|\\.)*)"'
    r"|'(?:[^'\\\n]|\\.)*'"
    r"|//[^\n]*"
    r"|/\*.*?\*/",
    re.DOTALL,
)


def literals(text):
    """The string literals of a C++ text, each with its line number; comments left out."""
    for match in TOKEN.finditer(text):
        body = match.group("raw") if match.group("raw") is not None else match.group("text")
        if body is not None:
            yield text.count("\n", 0, match.start()) + 1, body


def raw_writes(root):
    """Each literal outside the writers that starts an error or warning line, as "file:line: text"."""
    files = subprocess.run(["git", "ls-files", "--", "*.cpp", "*.hpp", "*.h", "*.c"], cwd=root, check=True,
                           capture_output=True, text=True).stdout.split()
    found = []
    for path in files:
        if not path.startswith(CHECKED) or path in WRITERS or path.startswith("fuzz/corpus/"):
            continue
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, body in literals(text):
            if LINE_START.search(body):
                found.append(f'{path}:{line}: "{body[:60]}" writes an error or warning line by hand: report it '
                             "with cli::failure, cli::Failure or common::report_failure (an error), "
                             "common::report_warning (a warning)")
    return found


def main():
    root = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    found = raw_writes(root)
    for finding in found:
        print(finding)
    if found:
        print(f"[lint] {len(found)} error or warning lines written outside their writers "
              "(src/common/failure.hpp)", file=sys.stderr)
        return 1
    print("[lint] every error and warning line goes through its writer", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
