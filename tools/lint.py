#!/usr/bin/env python3
"""The lint gate behind `./dev lint`: clang-tidy (the analyzer among its checks) over every source file
of src/ and bench/ and over the test files (each test program's files as one group, which also
shows that they compile together), and each library's files compiled as one group (a file whose
local names meet a neighbour's fails).

usage: lint.py BUILD_DIR JOBS

BUILD_DIR is configured by ./dev lint with libraries compiled file by file (so clang-tidy sees
each real source file), each test program's files in one group, and each library's files in one
group of a target of its own (built by nothing; see corvane_whole_group in cmake/Corvane.cmake). A compile that passed is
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
import resource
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
        # Every .clang-tidy of the tree (a folder's own refines the one above it).
        config = b""
        for sub in ("", "src", "tests", "bench"):
            path = os.path.join(root, sub, ".clang-tidy")
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    config += path[len(root):].encode() + b"\0" + f.read()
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
        # A group includes its test files, .cpp files, by design.
        extra = ["--checks=-bugprone-suspicious-include"] if TEST_GROUP.search(entry["file"]) else []
        done = subprocess.run([CLANG_TIDY, "-p", self.build, "--quiet", *extra, entry["file"]],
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


# The generated groups: each test program's files, and each library's (its target <library>_whole).
TEST_GROUP = re.compile(r"/unity/test_\w+_\d+\.cpp$")
LIBRARY_GROUP = re.compile(r"/unity/corvane_\w+_whole_\d+\.cpp$")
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
    own = tuple(os.path.join(root, d) + os.sep for d in ("src", "tests", "bench"))
    # clang-tidy reads every source file of src/ and bench/, and each test file the build does not
    # group, as a file of its own (the analyzer looks at the functions of the file it is given, not
    # at those of the files a group includes), and each test program's group as one: its checks
    # other than the analyzer's see every file of the group, at a fraction of the time.
    files = [e for e in entries if e["file"].startswith(own)]
    test_groups = [e for e in entries if TEST_GROUP.search(e["file"])]
    sources = sorted(files + test_groups, key=lambda e: e["file"])
    # Each library's files compiled as one group (the compile of a test program's group is
    # clang-tidy's).
    groups = sorted((e for e in entries if LIBRARY_GROUP.search(e["file"])), key=lambda e: e["file"])
    linter = Linter(root, build, jobs)
    start = time.monotonic()
    failed, served, served_groups, seen = [], 0, 0, set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, ok, text, cached in pool.map(linter.group, groups):
            served_groups += cached
            if not ok:
                failed.append(name)
                print(f"{os.path.relpath(name, build)}: the files of one library do not compile as one group "
                      f"(each keeps its local names to itself):\n{text}")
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
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"[lint] {len(groups)} libraries compiled as one group each ({served_groups} served from the lint "
          f"cache: unchanged since they last passed); clang-tidy over {len(files)} files and "
          f"{len(test_groups)} test programs' groups ({served} served from the lint cache); "
          f"{took:.0f} s, {usage.ru_utime + usage.ru_stime:.0f} CPU s", file=sys.stderr)
    if failed:
        print(f"[lint] {len(failed)} files have findings (see .clang-tidy; a false positive takes "
              "// NOLINT(check): reason)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
