#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support::lint_writers_test {
namespace {

// A small git tree with one source file, read by tools/lint_writers.py as it reads this one (the
// files git knows below src/, bench/ and fuzz/).
struct Tree {
  TempDir dir{"corvane-writers"};

  RunResult lint(const std::string& file, const std::string& text) {
    dir.write(file, text);
    const auto root = dir.path().string();
    const RunResult added = run_capture({"git", "-C", root, "init", "-q"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    const RunResult staged = run_capture({"git", "-C", root, "add", "-A"});
    EXPECT_EQ(staged.exit_code, 0) << staged.err;
    return run_capture({"python3", source_dir() + "/tools/lint_writers.py", root});
  }
};

// Every form of an error, warning or notice line written around the writers is refused, and named
// with its file and line.
TEST(WritersLint, EachLineWrittenByHandIsRefused) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases{
      {"an error line", "void f(std::ostream& err) { err << \"Error: \" << m; }\n"},
      {"a warning after a line break", "const char* k = \"done\\nWarning: slow\";\n"},
      {"the word streamed apart from its colon", "void f(std::ostream& err) { err << \"Error\" << \": \" << m; }\n"},
      {"literals side by side", "const char* k = \"Error\" \": \";\n"},
      {"a format that fills the word in", "std::string f() { return fmt::format(\"{}: {}\", \"Warning\", m); }\n"},
      {"a printf form of it", "void f() { std::printf(\"%s: %s\\n\", \"Error\", m); }\n"},
      {"a lower-case error at a line's start", "void f(std::ostream& out) { out << \"error: no such node\"; }\n"},
      {"a notice on the process's stream",
       "void f() { std::fprintf(stderr, \"[corvane] %s stopped: %s\\n\", name, e.what()); }\n"},
      {"the same through std::cerr", "void f() { std::cerr << \"[corvane] listener failed: \" << e.what(); }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    const RunResult r = tree.lint("src/mod/a.cpp", "#include <x>\n\n" + c.text);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("src/mod/a.cpp:3: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("written outside their writers"), std::string::npos) << r.err;
  }
}

// What is no line of ours passes: the writers themselves, comments, tests, a format without the
// word, a notice on the caller's stream, a reader of a tool's lines and the upgrade note.
TEST(WritersLint, WhatWritesNoSuchLinePasses) {
  struct Case {
    const char* what;
    std::string file, text;
  };
  const std::vector<Case> cases{
      {"the writers", "src/common/failure.cpp", "void f(std::ostream& err) { err << \"Error: \" << m; }\n"},
      {"a comment", "src/mod/a.cpp", "// writes \"Error: ...\" and \"[corvane] x\" to stderr\nint x;\n"},
      {"a test", "tests/mod/a_test.cpp", "void f() { std::cerr << \"Error: x\" << \"[corvane] y\"; }\n"},
      {"a format of other words", "src/mod/a.cpp", "std::string f() { return fmt::format(\"{}: {}\", origin, m); }\n"},
      {"the word elsewhere in the file", "src/mod/a.cpp",
       "const char* k = \"Error\";\nstd::string f() { return fmt::format(\"{}: {}\", origin, m); }\n"},
      {"a notice on the caller's stream", "src/mod/a.cpp",
       "void f(std::ostream& out) { out << \"[corvane] monitoring job \" << id; }\n"},
      {"a tool's error line read", "src/mod/a.cpp",
       "bool f(std::string_view t) { return t.starts_with(\"scancel: error: \"); }\n"},
      {"the upgrade note", "src/mod/a.cpp",
       "void f() { std::fprintf(stderr, \"[corvane] upgrading the trust registry %s to schema version %d\\n\", p, v); "
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    const RunResult r = tree.lint(c.file, c.text);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace corvane::testing_support::lint_writers_test
