#!/usr/bin/env python3
"""The gate of ./dev lint that keeps the error and warning lines to their writers: a string literal
of the C++ sources below src/, bench/ and fuzz/ that starts an "Error:" or "Warning:" line is
refused anywhere but in common::report_failure and common::report_warning (src/common/failure.cpp),
so that every such line has one shape and its outside text is cleaned. The line is read as the
literals make it: literals side by side or joined by << or + ("Error" << ": "), a format whose line
starts with a placeholder and a colon ("{}: {}", "%s: %s") in a statement that also names the word,
and a lower-case "error:" as much as the capitalised words. A "[corvane]" notice written by hand to
the process's own error stream (stderr, std::cerr, std::clog) is refused too: a library reports
through the warning writer or to its caller's stream. Tests are free to name the lines they expect.
Comments are not code: a line quoted in one passes.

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
# The start of a line that is an error or a warning, at the start of the text or after a line break
# in it ("...\nWarning: ..."); a lower-case "error:" reads as one too (a reader of a tool's error lines
# spells their start another way).
LINE_START = re.compile(r"(?:^|\\n)\s*(?:Error|Warning|error)\s*:")
# The words alone, as a format fills them in.
WORD = re.compile(r"\s*(?:Error|Warning|error)\s*")
# A format whose line starts with a placeholder and a colon: "{}: {}", "{0}:", "%s: %s".
PLACEHOLDER_START = re.compile(r"(?:^|\\n)\s*(?:\{[^{}]*\}|%s)\s*:")
# A notice of ours ("[corvane] ...") and a write to the process's own error stream.
NOTICE = re.compile(r"(?:^|\\n)\s*\[corvane\]")
PROCESS_STREAM = re.compile(r"\bstderr\b|\bstd::cerr\b|\bstd::clog\b")
# The process-stream notices that are no error nor warning and clean their outside text themselves:
# the note before a long schema upgrade of the trust registry.
NOTES = ("[corvane] upgrading the trust registry ",)
# What may stand between two literals read as one text: blanks, comments, << and +.
JOINER = re.compile(r"(?:\s|//[^\n]*|/\*.*?\*/|<<|\+)*", re.DOTALL)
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
    """The string literals of a C++ text, each as (start, end, body); comments left out."""
    for match in TOKEN.finditer(text):
        body = match.group("raw") if match.group("raw") is not None else match.group("text")
        if body is not None:
            yield match.start(), match.end(), body


def chains(text):
    """The literals read as one text where they are joined (side by side, by << or by +), each chain as
    (start, end, text, bodies)."""
    chain = None
    for start, end, body in literals(text):
        if chain is not None and JOINER.fullmatch(text, chain[1], start):
            chain = (chain[0], end, chain[2] + body, chain[3] + [body])
            continue
        if chain is not None:
            yield chain
        chain = (start, end, body, [body])
    if chain is not None:
        yield chain


def statement(text, start, end):
    """The bounds of the statement around text[start:end]: from the last ; { or } before it to the next
    ; after it (literals and comments are not told apart here: a rough cut that serves for the writes
    looked for)."""
    before = max(text.rfind(c, 0, start) for c in ";{}") + 1
    after = text.find(";", end)
    return before, after if after >= 0 else len(text)


def findings_in(text):
    """Each (line, literal text, what) of `text` that writes an error, warning or notice line by hand."""
    found = []
    all_chains = list(chains(text))
    for start, end, joined, _ in all_chains:
        line = text.count("\n", 0, start) + 1
        first, last = statement(text, start, end)
        if LINE_START.search(joined):
            found.append((line, joined, "an error or warning line"))
        elif PLACEHOLDER_START.search(joined) and any(
                first <= s and e <= last and any(WORD.fullmatch(b) for b in bodies)
                for s, e, _, bodies in all_chains):
            found.append((line, joined, "an error or warning line"))
        elif NOTICE.search(joined) and not joined.startswith(NOTES) and PROCESS_STREAM.search(text, first, last):
            found.append((line, joined, "a notice on the process's error stream"))
    return found


def raw_writes(root):
    """Each literal outside the writers that starts an error or warning line, or a notice written to
    the process's error stream, as "file:line: text"."""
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
        for line, body, what in findings_in(text):
            found.append(f'{path}:{line}: "{body[:60]}" writes {what} by hand: report it '
                         "with cli::failure, cli::Failure or common::report_failure (an error), "
                         "common::report_warning (a warning), or give it to the caller's stream")
    return found


def main():
    root = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    found = raw_writes(root)
    for finding in found:
        print(finding)
    if found:
        print(f"[lint] {len(found)} error, warning or notice lines written outside their writers "
              "(src/common/failure.hpp)", file=sys.stderr)
        return 1
    print("[lint] every error and warning line goes through its writer", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
