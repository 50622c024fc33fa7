#!/usr/bin/env python3
"""The lint gate behind `./dev lint`: clang-tidy (the analyzer among its checks) over every source file
of src/, bench/, fuzz/ and tests/ (a test program's files read together, the analyzer following every
function of each; see TestProgram), and each library's files, and the benchmark program's, compiled
as one group (a file whose local names meet a neighbour's fails).

usage: lint.py BUILD_DIR JOBS [--record | --check-record]

BUILD_DIR is configured by ./dev lint with libraries compiled file by file, each test program's
files in one group, each library's files in one group of a target of its own (built by nothing;
see corvane_whole_group in cmake/Corvane.cmake), and the fuzz targets' sources. clang-tidy reads a
library's files joined into one file (JoinedLibrary), each other file alone. A compile that passed
is remembered under a key made of its preprocessed text, the text of this tree's files it reads
(comments and NOLINT included), its options, the clang-tidy version and .clang-tidy; it is not run
again until one of them changes; a test file's key is that of its own compile, so an unchanged test
file is not read again when a neighbour in its program changes. The cache lives in
$CORVANE_LINT_CACHE (default ~/.cache/corvane-lint) and is shared by every checkout: paths below the
source and build trees are left out of the key.
--record writes the keys of a run without findings into tools/lint-passed.txt, which a fresh
clone reads as well: for each compile its full key beside its tree key, which leaves out what is
the machine's (system headers, clang-tidy's version; see Linter.key). --check-record (CI) also
fails when that file is not one --record would write for this tree: its head, its lines in order,
each tree key that of a compile of this tree (see record_problems). So the check's answer depends
on the tree alone: not on the directory it is cloned into, the caches, or the machine's headers
(a compile whose full key this machine does not give is read again).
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
import threading
import time

# Part of every key: raising it makes every key new, so that the record (all of whose keys are
# then of no compile of this tree) must be written again before CI takes it.
KEY_VERSION = "2"
CLANG_TIDY = "clang-tidy-14"
# The keys of the compiles that passed when the record was last written (`./dev lint --record`,
# after a run without findings): a fresh clone then checks only what changed since.
RECORD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "lint-passed.txt")
RECORD_HEAD = """\
# The lint's record of what passed: two keys a line for each compile (clang-tidy's, and each
# library's compile as one group) that passed ./dev lint when this file was written, by
# `./dev lint --record` after a run without findings. The first covers what of the compile is
# this tree's (the text of each of its files the compile reads, the options, .clang-tidy), the
# second every input (the preprocessed text, system headers included, and clang-tidy's version
# too). A fresh clone runs clang-tidy only where a second key is not here (nor in the machine's
# cache): on what changed since the record was written, or what this machine's headers or
# clang-tidy change. CI takes the file while each first key is one of this tree's. Written by the
# tool, not by hand.
"""


def version_for_key(text):
    """What of `clang-tidy --version` goes into a key: the release and the build, not the host.
    LLVM prints the CPU it runs on ("Host CPU: znver3"), which says nothing of the findings; a
    record written on one machine then serves a machine with another processor."""
    return "".join(line for line in text.splitlines(keepends=True)
                   if not line.strip().lower().startswith("host cpu:"))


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
        self.took = []  # (seconds, file) of each clang-tidy run
        self.lock = threading.Lock()
        # At most JOBS clang-tidy runs and compiles at once; the pool has twice as many threads,
        # so that while some hash a compile's text for its key (Python, one at a time) the others
        # keep the cores busy preprocessing.
        self.heavy = threading.Semaphore(jobs)
        self.keys = []  # every compile's key, in this run
        # The keys --record would write for this tree beyond those consulted in this run (each
        # test file's own, where its program passed before; each file of a joined library read by
        # clang-tidy alone): record_problems() looks a record's keys up among both.
        self.other_keys = set()
        self.from_record = 0
        self.recording = False  # --record: the test files' own keys are wanted even where unused
        self.checking = False  # --check-record: likewise, to look the record's keys up
        self.test_files_read = 0
        # The second keys of the record (those that serve a compile); a line of one key, as an
        # older record has, serves too.
        self.recorded = set()
        if os.path.isfile(RECORD):
            with open(RECORD) as f:
                self.recorded = {line.split()[-1] for line in f if re.fullmatch(r"([0-9a-f]{64} )?[0-9a-f]{64}\s*", line)}
        self.salt = hashlib.sha256((KEY_VERSION + version_for_key(version)).encode() + config).hexdigest()
        # The first key's: the tree's configuration, not clang-tidy's version (nor the host).
        self.tree_salt = hashlib.sha256(("tree" + KEY_VERSION).encode() + config).hexdigest()

    def relative(self, text):
        return text.replace(self.build, "<build>").replace(self.root, "<source>")

    def key(self, entry, kind):
        """The keys of one compile, (tree, full). FULL, which a cache mark and the record serve
        by, covers every input: the options, the preprocessed text (system headers included) and
        the text of every file of this tree it reads (their comments, NOLINT included, are not in
        the text). TREE covers what of it is this tree's alone: the options with the tree's paths
        left out, and the names and text of the tree's files it reads; CI's check of the record
        looks at it alone, so that a record written on a machine whose system headers (a
        security update of a library's, say) or clang-tidy differ still passes the check, the
        compiles whose full key differs being read again."""
        return self.keys_of(entry, (kind,))[0]

    def keys_of(self, entry, kinds):
        """key() for each of KINDS, the compile preprocessed once (None each where it fails)."""
        args = without_output(compile_args(entry))
        # The directives alone (-fdirectives-only: includes and conditions taken, macros kept as
        # their definitions rather than expanded) cover every input the full expansion does, at
        # half its cost. A condition that reads __COUNTER__ stops that mode (Google Benchmark's
        # header has one): such a compile is expanded in full, and its text says which it was.
        pre = [a for a in args if a != "-c"] + ["-E", "-o", "-"]
        done = subprocess.run(pre + ["-fdirectives-only"], cwd=entry["directory"], capture_output=True)
        if done.returncode != 0 and b"__COUNTER__" not in done.stderr:
            # Not the text's doing (the machine short of memory, a signal): tried once more, so
            # that a busy machine does not give the compile the other mode's key.
            done = subprocess.run(pre + ["-fdirectives-only"], cwd=entry["directory"], capture_output=True)
        mode = []
        if done.returncode != 0:
            done = subprocess.run(pre, cwd=entry["directory"], capture_output=True)
            mode = [b"expanded\0"]
        if done.returncode != 0:
            return [None for _ in kinds]
        raw = done.stdout
        try:
            # Valid UTF-8 (as a compile's text is): the paths are replaced in the bytes, which
            # gives the bytes of the text decoded, replaced and encoded again, in a tenth of the time.
            raw.decode()
            text = raw.replace(self.build.encode(), b"<build>").replace(self.root.encode(), b"<source>")
        except UnicodeDecodeError:
            text = self.relative(raw.decode(errors="replace")).encode()
        text = steady_markers(text)
        options = self.relative(" ".join(args)).encode()
        chunks = mode + [options, text]
        # Each file named once, then looked for once.
        named = {name.decode(errors="replace") for name in line_marker_names(raw)}
        own = sorted(path for path in named if path.startswith(self.root + os.sep) and os.path.isfile(path))
        tree = [options]
        for path in own:
            with open(path, "rb") as f:
                tree += [self.relative(path).encode(), f.read()]
        chunks += tree[1:]
        out = []
        for kind in kinds:
            # A group's compile does not depend on clang-tidy or its configuration.
            if kind == "tidy":
                salt, tree_salt = self.salt, self.tree_salt
            elif kind in TIDY_KINDS:
                salt, tree_salt = self.salt + kind, self.tree_salt + kind
            else:
                salt, tree_salt = KEY_VERSION + kind, "tree" + KEY_VERSION + kind
            keys = []
            for seed, parts in ((tree_salt, tree), (salt, chunks)):
                h = hashlib.sha256(seed.encode())
                for chunk in parts:
                    h.update(chunk)
                keys.append(h.hexdigest())
            out.append(tuple(keys))
        return out

    def mark(self, key):
        return os.path.join(self.cache, key[1][:2], key[1][2:]) if key else None

    def passed_before(self, key):
        """Whether the compile of KEY passed before: in this machine's cache, or in the tree's
        record (RECORD), which a fresh clone brings along. Either way every input of the compile
        is the same as when it passed."""
        if not key:
            return False
        with self.lock:
            self.keys.append(key)
        return self.served(key)

    def remember(self, key):
        if key:
            mark = self.mark(key)
            os.makedirs(os.path.dirname(mark), exist_ok=True)
            with open(mark, "w"):
                pass

    def tidy(self, entry):
        joined = entry.get("joined")
        key = self.key(entry, "joined" if joined else "tidy")
        if self.passed_before(key):
            return entry["file"], True, "", True
        extra = []
        if joined:
            # One file's includes, repeated by the next file's own, are no duplicate of that file
            # (duplicate_includes() looks at each file alone).
            extra = ["--checks=-readability-duplicate-include"]
        database = joined.database if joined else self.build
        with self.heavy:
            began = time.monotonic()
            done = subprocess.run([CLANG_TIDY, "-p", database, "--quiet", *extra, entry["file"]],
                                  cwd=self.root, capture_output=True, text=True)
        ok = done.returncode == 0 and "warning:" not in done.stdout and "error:" not in done.stdout
        self.took.append((time.monotonic() - began, entry["file"]))
        if ok:
            self.remember(key)
        text = done.stdout + (done.stderr if not ok else "")
        if joined and not ok:
            # The findings are those of each file alone, as when every file is read by itself:
            # what only the joined text shows (a declaration one file repeats from another) is
            # none of the files' own.
            texts = []
            for member in joined.members:
                _, member_ok, member_text, _ = self.tidy(member)
                if not member_ok:
                    texts.append(member_text)
            return entry["file"], not texts, "".join(texts), False
        return entry["file"], ok, text, False

    def tests(self, program):
        """clang-tidy over the test files of PROGRAM that did not pass before, read together
        (TestProgram.unit). The program's key (its group's compile) stands for all of its files:
        when it passed before, no file's own key is needed; otherwise each file's own key tells
        which of them changed."""
        key = self.key(program.group, "tests")
        known = self.passed_before(key)
        if known and not self.recording and not self.checking:
            return program.group["file"], True, "", True
        keys = [self.key(member, "test") for member in program.members]
        if known and not self.recording:
            # Checking the record, which keeps each file's own key too.
            with self.lock:
                self.other_keys.update(k for k in keys if k)
            return program.group["file"], True, "", True
        with self.lock:
            self.keys.extend(k for k in keys if k)
        if known:
            # Recording: each file passed with its program, and the record keeps its own key too.
            return program.group["file"], True, "", True
        todo = [i for i, k in enumerate(keys) if not self.served(k)]
        with self.lock:
            self.test_files_read += len(todo)
        if todo:
            entry = program.unit([program.names[i] for i in todo])
            with self.heavy:
                began = time.monotonic()
                done = subprocess.run([CLANG_TIDY, "-p", entry["database"], "--quiet",
                                       # The unit includes the test files, .cpp files, by design.
                                       "--checks=-bugprone-suspicious-include", entry["file"]],
                                      cwd=self.root, capture_output=True, text=True)
            ok = done.returncode == 0 and "warning:" not in done.stdout and "error:" not in done.stdout
            self.took.append((time.monotonic() - began, entry["file"]))
            if not ok:
                # Nothing is marked: the files are read again together once the findings are mended.
                return program.group["file"], False, done.stdout + done.stderr, False
            for i in todo:
                self.remember(keys[i])
        self.remember(key)
        return program.group["file"], True, "", not todo

    def served(self, key):
        """passed_before() for a key already counted in this run's keys."""
        if not key:
            return False
        if key[1] in self.recorded:
            with self.lock:
                self.from_record += 1
            return True
        return os.path.exists(self.mark(key))

    def alone(self, entry):
        """Each file of a joined library compiles by itself: it includes what it uses, rather
        than what a neighbour in the library happens to include before it."""
        return self.compiles(entry, "alone")

    def group(self, entry):
        return self.compiles(entry, "group")

    def compiles(self, entry, kind):
        """The compiler's syntax check of one compile, without a warning."""
        if kind == "alone":
            # The same compile read by clang-tidy alone (where its library's joined run had a
            # finding) has a key of this tree too.
            key, tidy = self.keys_of(entry, ("alone", "tidy"))
            if tidy:
                with self.lock:
                    self.other_keys.add(tidy)
        else:
            key = self.key(entry, kind)
        if self.passed_before(key):
            return entry["file"], True, "", True
        args = without_output(compile_args(entry)) + ["-fsyntax-only"]
        with self.heavy:
            done = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
        ok = done.returncode == 0 and "warning:" not in done.stderr
        if ok:
            self.remember(key)
        return entry["file"], ok, done.stderr, False


def record_problems(text, tree_keys):
    """Why TEXT, the record's, is not what `./dev lint --record` would write for this tree (None
    when it is): the head RECORD_HEAD, then lines in order of a compile's two keys (its tree key
    and its full key, see Linter.key), each tree key that of a compile of this tree (TREE_KEYS:
    this run's, which --record would have written; None: not looked up). A tree key of no
    compile of this tree was written for a file since changed, or by hand: either way the record
    says that something passed which this tree does not have. The full keys are not looked up:
    they differ where this machine's system headers or clang-tidy do, and then only serve
    nothing (those compiles are read again), whatever the tree, the directory it is in or the
    caches hold."""
    if not text.startswith(RECORD_HEAD):
        return "its head is not the one the tool writes"
    lines = text[len(RECORD_HEAD):].split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    previous = ""
    for number, line in enumerate(lines, RECORD_HEAD.count("\n") + 1):
        if not re.fullmatch(r"[0-9a-f]{64} [0-9a-f]{64}", line):
            return f"line {number} is not a compile's two keys"
        if line.split()[0] <= previous:
            return f"its keys are not in order, or one repeats (line {number})"
        previous = line.split()[0]
    stale = [line.split()[0] for line in lines if tree_keys is not None and line.split()[0] not in tree_keys]
    if stale:
        return (f"{len(stale)} of its {len(lines)} keys are of no compile of this tree (written before a "
                f"file changed, or by hand), the first {stale[0]}")
    return None


class JoinedLibrary:
    """A library's files written one after another into one file, which clang-tidy reads as one
    translation unit: the system headers, most of a file's time, are parsed and matched once per
    library instead of once per file, while every function stays in the main file, where the
    analyzer follows its paths (it does not analyse the .cpp files an #include brings in). The
    group's compile (corvane_whole_group) shows that the files compile as one; each file's quoted
    includes are looked up in its own folder first, as the compiler does."""

    def __init__(self, build, group_entry, files, members):
        self.files = files
        self.members = members  # each file's own compile
        name = os.path.splitext(os.path.basename(group_entry["file"]))[0]
        folder = os.path.join(build, "lint-joined")
        self.database = os.path.join(folder, name)
        os.makedirs(self.database, exist_ok=True)
        self.path = os.path.join(folder, name + ".cpp")
        text, self.starts, line = [], [], 1
        for path in files:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                body = f.read()
            if not body.endswith("\n"):
                body += "\n"
            self.starts.append((line, path))
            line += body.count("\n")
            text.append(body)
        joined = "".join(text)
        # Rewritten only when it changes, so its time stamp says when the library last did.
        old = None
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8", errors="surrogateescape") as f:
                old = f.read()
        if old != joined:
            with open(self.path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(joined)
        args = [a if a != group_entry["file"] else self.path for a in without_output(compile_args(group_entry))]
        folders = []
        for path in files:
            if os.path.dirname(path) not in folders:
                folders.append(os.path.dirname(path))
        args[1:1] = [x for d in folders for x in ("-iquote", d)]
        self.entry = {"directory": group_entry["directory"], "arguments": args, "file": self.path,
                      "joined": self}
        with open(os.path.join(self.database, "compile_commands.json"), "w") as f:
            json.dump([{k: v for k, v in self.entry.items() if k != "joined"}], f)

    def place(self, line):
        """The file and line of the joined file's line LINE."""
        start, path = self.starts[0]
        for s, p in self.starts:
            if s > line:
                break
            start, path = s, p
        return path, line - start + 1

    def original_places(self, text):
        def back(m):
            path, line = self.place(int(m.group(1)))
            return f"{path}:{line}:"
        return re.sub(re.escape(self.path) + r":(\d+):", back, text)


class TestProgram:
    """A test program's files, which the build compiles as one group: its generated file includes
    them by their paths below tests/. clang-tidy reads the files to check in a unit of their own,
    a generated file that includes them in the same way, under a folder named UnifiedSource: the
    analyzer then follows the functions of every .cpp file that the unit includes directly, as
    those of the file it is given (it skips the functions of any other included file, and with
    them the test files of the group's own compile). Headers stay headers. The system headers are
    parsed once for the files read together, not once a file. Each file's own compile (the
    group's, for that file alone) gives its key."""

    def __init__(self, root, build, group_entry):
        self.group = group_entry
        with open(group_entry["file"]) as f:
            self.names = re.findall(r'^#include "([^"]+)"', f.read(), re.MULTILINE)
        self.name = os.path.splitext(os.path.basename(group_entry["file"]))[0]
        self.folder = os.path.join(build, "lint-tests")
        args = without_output(compile_args(group_entry))
        self.members = []
        for name in self.names:
            path = os.path.join(root, "tests", name)
            self.members.append({"directory": group_entry["directory"], "file": path,
                                 "arguments": [a if a != group_entry["file"] else path for a in args]})

    def unit(self, names):
        """The compile of a unit that includes NAMES (some of the program's files, in its
        order): its entry, and a compilation database of its own that clang-tidy reads."""
        path = os.path.join(self.folder, "UnifiedSource", self.name + ".cpp")
        text = "".join(f'#include "{name}"\n' for name in names)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        database = os.path.join(self.folder, self.name)
        os.makedirs(database, exist_ok=True)
        args = [a if a != self.group["file"] else path for a in without_output(compile_args(self.group))]
        entry = {"directory": self.group["directory"], "arguments": args, "file": path}
        with open(os.path.join(database, "compile_commands.json"), "w") as f:
            json.dump([entry], f)
        return dict(entry, database=database)


def joinable(root, group_entry):
    """The files of a library's group (its generated file includes them in order, by their paths
    below src/), when they can be joined: each file's quoted includes must name the same file
    when the group's folders are searched in turn as when the file's own folder is."""
    with open(group_entry["file"]) as f:
        names = re.findall(r'^#include "([^"]+)"', f.read(), re.MULTILINE)
    files = [os.path.join(root, "src", name) for name in names]
    if not files or not all(os.path.isfile(f) for f in files):
        return None
    folders = []
    for path in files:
        if os.path.dirname(path) not in folders:
            folders.append(os.path.dirname(path))
    for path in files:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            wanted = re.findall(r'^\s*#\s*include\s*"([^"]+)"', f.read(), re.MULTILINE)
        for name in wanted:
            own = os.path.join(os.path.dirname(path), name)
            own = own if os.path.isfile(own) else None
            found = next((os.path.join(d, name) for d in folders if os.path.isfile(os.path.join(d, name))), None)
            if own != found:
                return None
    return files


def duplicate_includes(path):
    """clang-tidy's readability-duplicate-include for one file: an #include repeated within a run
    of includes (another preprocessor directive ends the run). The joined libraries leave it to
    this, as their files' runs meet."""
    out, seen = [], {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for number, line in enumerate(f, 1):
            stripped = line.strip()
            if stripped.startswith("#"):
                m = re.match(r"#\s*include\s*([<\"][^>\"]+[>\"])", stripped)
                if not m:
                    seen = {}
                elif m.group(1) in seen:
                    out.append(f"{path}:{number}:1: error: duplicate include [readability-duplicate-include]")
                else:
                    seen[m.group(1)] = number
    return out


# The generated groups: each test program's files, and each library's (its target <library>_whole).
TEST_GROUP = re.compile(r"/unity/test_\w+_\d+\.cpp$")
# The kinds of key of a clang-tidy run ("tidy": a file read alone), which depend on clang-tidy
# and its configuration: a joined library, a test program whose files all passed, a test file.
TIDY_KINDS = ("tidy", "joined", "tests", "test")
LIBRARY_GROUP = re.compile(r"/unity/corvane_\w+_whole_\d+\.cpp$")
# The benchmark program's files as one group (target corvane_bench_grouped; the build compiles
# them in groups, the lint each alone for clang-tidy).
BENCH_GROUP = re.compile(r"/unity/corvane_bench_grouped_\d+\.cpp$")
GENERATED = re.compile(r"^\d+ warnings?( and \d+ errors?)? generated\.$|^Suppressed \d+ warnings")
LINE_MARKER = re.compile(r'^# \d+ "([^"]+)"', re.MULTILINE)
LINE_MARKER_AT = re.compile(rb'# \d+ "([^"]+)"')


def steady_markers(text):
    """TEXT with the line number of each marker of the command line's and the compiler's own
    definitions ('# 1 "<command-line>" 2') written as 0. The preprocessor numbers them by how
    long the definitions given on the command line are (a path of the build tree among them, in
    the built_paths.cpp files), so that the same compile cloned into a directory of another
    length would have another key; the definitions themselves stay in the text."""
    for name in (b' "<command-line>"', b' "<built-in>"'):
        at = 0
        pieces = []
        while True:
            found = text.find(name, at)
            if found < 0:
                break
            start = text.rfind(b"\n", 0, found) + 1
            number = text[start + 2:found]
            pieces.append(text[at:start])
            pieces.append(b"# 0" if text.startswith(b"# ", start) and number.isdigit() else text[start:found])
            pieces.append(name)
            at = found + len(name)
        pieces.append(text[at:])
        text = b"".join(pieces)
    return text


def line_marker_names(raw):
    """The file names of the line markers ('# 12 "name"' at a line's start) in a compile's
    preprocessed bytes: each line that starts with '# ' found by a search (three times faster
    than the regular expression over the whole text), then matched there."""
    names = set()
    if raw.startswith(b"# "):
        at = 0
    else:
        at = raw.find(b"\n# ") + 1
        if at == 0:
            return names
    while True:
        m = LINE_MARKER_AT.match(raw, at)
        if m:
            names.add(m.group(1))
        after = raw.find(b"\n# ", at)
        if after < 0:
            return names
        at = after + 1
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
    record = "--record" in sys.argv[3:]
    check_record = "--check-record" in sys.argv[3:] and not record
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    own = tuple(os.path.join(root, d) + os.sep for d in ("src", "tests", "bench", "fuzz"))
    # Each library's files compiled as one group (a test program's files are compiled as one
    # group by the build itself).
    groups = sorted((e for e in entries if LIBRARY_GROUP.search(e["file"])), key=lambda e: e["file"])
    bench_groups = sorted((e for e in entries if BENCH_GROUP.search(e["file"])), key=lambda e: e["file"])
    # clang-tidy reads each library of src/ as its files joined into one (JoinedLibrary), every
    # other source file of src/, bench/ and fuzz/ and each test file the build does not group as a file
    # of its own (the analyzer looks at the functions of the file it is given, not at those of
    # the files an #include brings in), and the grouped files of each test program together in
    # a unit the analyzer reads as their own (TestProgram).
    by_file = {e["file"]: e for e in entries}
    joined = []
    for group in groups:
        members = joinable(root, group)
        if members and len(members) > 1 and all(m in by_file for m in members):
            joined.append(JoinedLibrary(build, group, members, [by_file[m] for m in members]))
    in_joined = {path for library in joined for path in library.files}
    files = [e for e in entries if e["file"].startswith(own) and e["file"] not in in_joined]
    programs = [TestProgram(root, build, e) for e in entries if TEST_GROUP.search(e["file"])]
    linter = Linter(root, build, jobs)
    linter.recording = record
    linter.checking = check_record
    # The largest first, so that the last to finish are short.
    sources = ([(linter.tidy, library.entry, len(library.files)) for library in joined]
               + [(linter.tests, program, len(program.members)) for program in programs])
    sources = ([(check, item) for check, item, _ in sorted(sources, key=lambda s: -s[2])]
               + [(linter.tidy, e) for e in sorted(files, key=lambda e: e["file"])])
    start = time.monotonic()
    failed, served, served_groups, seen = [], 0, 0, set()
    for path in sorted(in_joined):
        for finding in duplicate_includes(path):
            failed.append(path)
            print(finding.replace(root + os.sep, ""))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2 * jobs) as pool:
        alone = [m for library in joined for m in library.members]
        syntax_checks = (
            (linter.group, groups, build, "the files of one library do not compile as one group "
                                          "(each keeps its local names to itself)"),
            (linter.alone, alone, root, "does not compile by itself (it uses what only a neighbour in its "
                                        "library includes)"),
            (linter.group, bench_groups, build, "the benchmark files do not compile as one group (each keeps "
                                                "what it declares in a namespace named after it and "
                                                "undefines its macros)"),
        )
        for check, compiles, base, why in syntax_checks:
            for name, ok, text, cached in pool.map(check, compiles):
                served_groups += cached
                if not ok:
                    failed.append(name)
                    print(f"{os.path.relpath(name, base)}: {why}:\n{text}")
        for name, ok, text, cached in pool.map(lambda job: job[0](job[1]), sources):
            served += cached
            if not ok:
                failed.append(name)
                for finding in findings(text):
                    # A header's finding shows once, however many files include it.
                    if finding not in seen:
                        seen.add(finding)
                        print(finding.replace(root + os.sep, ""))
    took = time.monotonic() - start
    test_files = sum(len(program.members) for program in programs)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"[lint] {len(groups)} libraries compiled as one group each and {len(alone)} of their files "
          f"compiled by themselves, the benchmark files as {len(bench_groups)} group "
          f"({served_groups} unchanged since they last passed); clang-tidy over {len(in_joined)} files joined into "
          f"{len(joined)} libraries, {len(files)} files alone and the {test_files} files of "
          f"{len(programs)} test programs ({served} of {len(sources)} unchanged since they last passed; "
          f"{linter.test_files_read} test files read); of the compiles unchanged, "
          f"{linter.from_record} known from the tree's record ({os.path.relpath(RECORD, root)}), the others "
          f"from the lint cache; {took:.0f} s, "
          f"{usage.ru_utime + usage.ru_stime:.0f} CPU s", file=sys.stderr)
    if linter.took:
        print("[lint] the ten slowest clang-tidy runs:", file=sys.stderr)
        for seconds, name in sorted(linter.took, reverse=True)[:10]:
            print(f"{seconds:10.1f} s  {os.path.relpath(name, root)}", file=sys.stderr)
    # The record checked (CI): refused unless --record would have written it for this tree. A
    # run without the check (a change being made) only notes a record not in the tool's form:
    # the keys of files changed since it was written are of no compile of this tree until it
    # is written again.
    problem = None
    if not record and os.path.isfile(RECORD):
        with open(RECORD) as f:
            tree_keys = {tree for tree, _ in set(linter.keys) | linter.other_keys}
            problem = record_problems(f.read(), tree_keys if check_record else None)
    if problem and check_record:
        print(f"[lint] {os.path.relpath(RECORD, root)} is not one `./dev lint --record` would write for this "
              f"tree: {problem}. Run `./dev lint --record` (it writes the file after a run without "
              "findings) and commit it", file=sys.stderr)
    elif problem:
        print(f"[lint] note: {os.path.relpath(RECORD, root)}: {problem}; CI refuses it "
              "(`./dev lint --record` writes it again)", file=sys.stderr)
    if record and not failed:
        with open(RECORD, "w") as f:
            # One line a compile's tree key (a compile whose key was looked up twice is one line).
            lines = {tree: full for tree, full in sorted(set(linter.keys))}
            f.write(RECORD_HEAD + "".join(f"{tree} {full}\n" for tree, full in sorted(lines.items())))
        print(f"[lint] wrote {os.path.relpath(RECORD, root)}: {len(lines)} compiles that passed",
              file=sys.stderr)
    if failed:
        print(f"[lint] {len(set(failed))} files have findings (see .clang-tidy; a false positive takes "
              "// NOLINT(check): reason)", file=sys.stderr)
        return 1
    return 1 if problem and check_record else 0


if __name__ == "__main__":
    sys.exit(main())
