#!/usr/bin/env python3
"""The lint gate behind `./dev lint`: clang-tidy over every source file of src/, and the test files
of each test program compiled as one group (a file whose declarations meet a neighbour's fails).

usage: lint.py BUILD_DIR JOBS

BUILD_DIR is configured by ./dev lint with libraries compiled file by file (so clang-tidy sees
each real source file) and each test program's files in one group. A compile that passed is
remembered under a key made of its preprocessed text, the text of this tree's files it reads
(comments and NOLINT included), its options, the clang-tidy version and .clang-tidy; it is not
run again until one of them changes. The cache lives in $CORVANE_LINT_CACHE (default ~/.cache/corvane-lint) and is
shared by every checkout: paths below the source and build trees are left out of the key.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

KEY_VERSION = "1"
CLANG_TIDY = "clang-tidy-14"


def compile_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def without_output(args):
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    return out


class Linter:
    def __init__(self, root, build, jobs):
        self.root, self.build, self.jobs = root, build, jobs
        cache = os.environ.get("CORVANE_LINT_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "corvane-lint")
        self.cache = cache
        os.makedirs(cache, exist_ok=True)
        version = subprocess.run([CLANG_TIDY, "--version"], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(root, ".clang-tidy"), "rb") as f:
            config = f.read()
        self.salt = hashlib.sha256((KEY_VERSION + version).encode() + config).hexdigest()

    def relative(self, text):
        return text.replace(self.build, "<build>").replace(self.root, "<source>")

    def key(self, entry, kind):
        """The cache key of one compile: its options and preprocessed text, and the text of every
        file of this tree it reads (their comments, NOLINT included, are not in the former)."""
        args = without_output(compile_args(entry))
        pre = [a for a in args if a != "-c"] + ["-E", "-o", "-"]
        done = subprocess.run(pre, cwd=entry["directory"], capture_output=True)
        if done.returncode != 0:
            return None
        text = done.stdout.decode(errors="replace")
        # A group's compile does not depend on clang-tidy or its configuration.
        h = hashlib.sha256((self.salt if kind == "tidy" else KEY_VERSION + kind).encode())
        h.update(self.relative(" ".join(args)).encode())
        h.update(self.relative(text).encode())
        own = sorted({m.group(1) for m in LINE_MARKER.finditer(text)
                      if m.group(1).startswith(self.root + os.sep) and os.path.isfile(m.group(1))})
        for path in own:
            h.update(self.relative(path).encode())
            with open(path, "rb") as f:
                h.update(f.read())
        return h.hexdigest()

    def mark(self, key):
        return os.path.join(self.cache, key[:2], key[2:]) if key else None

    @staticmethod
    def remember(mark):
        if mark:
            os.makedirs(os.path.dirname(mark), exist_ok=True)
            with open(mark, "w"):
                pass

    def tidy(self, entry):
        mark = self.mark(self.key(entry, "tidy"))
        if mark and os.path.exists(mark):
            return entry["file"], True, "", True
        done = subprocess.run([CLANG_TIDY, "-p", self.build, "--quiet", entry["file"]],
                              cwd=self.root, capture_output=True, text=True)
        ok = done.returncode == 0 and "warning:" not in done.stdout and "error:" not in done.stdout
        if ok:
            self.remember(mark)
        return entry["file"], ok, done.stdout + (done.stderr if not ok else ""), False

    def group(self, entry):
        mark = self.mark(self.key(entry, "group"))
        if mark and os.path.exists(mark):
            return entry["file"], True, "", True
        args = without_output(compile_args(entry)) + ["-fsyntax-only"]
        done = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
        ok = done.returncode == 0 and "warning:" not in done.stderr
        if ok:
            self.remember(mark)
        return entry["file"], ok, done.stderr, False


GENERATED = re.compile(r"^\d+ warnings?( and \d+ errors?)? generated\.$|^Suppressed \d+ warnings")
LINE_MARKER = re.compile(r'^# \d+ "([^"]+)"', re.MULTILINE)
DIAGNOSTIC = re.compile(r"^\S+:\d+:\d+: (warning|error): ")


def findings(text):
    """clang-tidy's output cut into findings, each with its notes and source lines."""
    out = []
    for line in text.splitlines():
        if GENERATED.match(line):
            continue
        if DIAGNOSTIC.match(line) or not out:
            out.append(line)
        else:
            out[-1] += "\n" + line
    return out


def main():
    build, jobs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    src = os.path.join(root, "src") + os.sep
    sources = sorted((e for e in entries if e["file"].startswith(src)), key=lambda e: e["file"])
    groups = sorted((e for e in entries if "/unity/test_" in e["file"]), key=lambda e: e["file"])
    linter = Linter(root, build, jobs)
    start = time.monotonic()
    failed, served, served_groups, seen = [], 0, 0, set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, ok, text, cached in pool.map(linter.group, groups):
            served_groups += cached
            if not ok:
                failed.append(name)
                print(f"{os.path.relpath(name, build)}: the test files of one program do not compile as one group:\n{text}")
        for name, ok, text, cached in pool.map(linter.tidy, sources):
            served += cached
            if not ok:
                failed.append(name)
                for finding in findings(text):
                    # A header's finding shows once, however many files include it.
                    if finding not in seen:
                        seen.add(finding)
                        print(finding.replace(root + os.sep, ""))
    took = time.monotonic() - start
    print(f"[lint] {len(groups)} test programs compiled as one group each ({served_groups} unchanged since "
          f"they last passed), {len(sources)} files checked by clang-tidy ({served} unchanged) in {took:.0f} s",
          file=sys.stderr)
    if failed:
        print(f"[lint] {len(failed)} files have findings (see .clang-tidy; a false positive takes "
              "// NOLINT(check): reason)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
