#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support::lint_record_test {
namespace {

// clang-tidy's --version as LLVM 14 prints it; the last line names the CPU of the host.
std::string version_text(const std::string& release, const std::string& cpu) {
  return "Debian LLVM version " + release +
         "\n  Optimized build.\n  Default target: x86_64-pc-linux-gnu\n  Host CPU: " + cpu + "\n";
}

// A small tree the lint reads as this one: tools/lint.py (a copy, so that its record is the
// tree's own tools/lint-passed.txt), one source file and the compilation database ./dev lint
// would configure for it. clang-tidy-14 on PATH prints the version text `version` and, asked to
// read a file, notes it in build/tidy.log and finds nothing: the lint's own work (keys, the
// record, the lint cache) is what runs, with the real compiler's preprocessor.
struct Tree {
  TempDir dir{"corvane-lint"};
  FakeTools tools;

  Tree() {
    std::filesystem::create_directories(dir.path() / "tools");
    std::filesystem::copy_file(std::filesystem::path(source_dir()) / "tools" / "lint.py",
                               dir.path() / "tools" / "lint.py");
    dir.write(".clang-tidy", "Checks: '-*,bugprone-*'\n");
    dir.write("src/a.hpp", "#pragma once\nint twice(int x);\n");
    dir.write("src/a.cpp", "#include \"a.hpp\"\nint twice(int x) { return 2 * x; }\n");
    const auto root = dir.path().string();
    dir.write("build/compile_commands.json", R"([{"directory": ")" + root + R"(/build", "arguments": ["c++", "-I)" +
                                                 root + R"(/src", "-c", ")" + root + R"(/src/a.cpp", "-o", "a.o"], )" +
                                                 R"("file": ")" + root + R"(/src/a.cpp"}])");
    claim("14.0.6", "znver3");
  }

  // clang-tidy from now on says it is RELEASE on a host with CPU.
  void claim(const std::string& release, const std::string& cpu) {
    dir.write("version.txt", version_text(release, cpu));
    tools.add("clang-tidy-14", "if [ \"$1\" = --version ]; then cat '" + (dir.path() / "version.txt").string() +
                                   "'; exit 0; fi\necho \"$*\" >> '" + (dir.path() / "build" / "tidy.log").string() +
                                   "'");
  }

  // tools/lint.py over the tree with the lint cache `cache` (below the tree's folder), `more`
  // added to its environment.
  RunResult lint(const std::string& cache, const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& more = {}) {
    std::vector<std::string> argv = {"python3", (dir.path() / "tools" / "lint.py").string(),
                                     (dir.path() / "build").string(), "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = tools.env_overrides();
    env.insert(more.begin(), more.end());
    env["CORVANE_LINT_CACHE"] = (dir.path() / cache).string();
    return run_capture(argv, {.env = env, .timeout = std::chrono::seconds(120)});
  }

  // The keys lint.py gives the compile of src/a.cpp under clang-tidy's present version text:
  // "<tree key> <full key>\n".
  std::string key() {
    const auto root = dir.path().string();
    auto env = tools.env_overrides();
    env["CORVANE_LINT_CACHE"] = root + "/cache-keys";
    const auto r = run_capture({"python3", "-c",
                                "import json, sys\n"
                                "sys.path.insert(0, sys.argv[1] + '/tools')\n"
                                "import lint\n"
                                "entry = json.load(open(sys.argv[1] + '/build/compile_commands.json'))[0]\n"
                                "print(*lint.Linter(sys.argv[1], sys.argv[1] + '/build', 1).key(entry, 'tidy'))\n",
                                root},
                               {.env = env, .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::string record() { return dir.read("tools/lint-passed.txt"); }
  std::string tidy_log() {
    return std::filesystem::exists(dir.path() / "build" / "tidy.log") ? dir.read("build/tidy.log") : "";
  }
};

// A compile's full key follows clang-tidy's release, never the CPU its version text names; its
// tree key follows neither.
TEST(LintRecord, TheKeyLeavesOutTheHostCpu) {
  Tree tree;
  const std::string here = tree.key();
  ASSERT_EQ(here.size(), 130u) << here;
  tree.claim("14.0.6", "skylake-avx512");
  EXPECT_EQ(tree.key(), here);
  tree.claim("14.0.6", "(unknown)");
  EXPECT_EQ(tree.key(), here);
  tree.claim("14.0.7", "znver3");
  const std::string other = tree.key();
  EXPECT_NE(other.substr(65), here.substr(65));
  EXPECT_EQ(other.substr(0, 64), here.substr(0, 64));
}

// The same tree in directories of every length from 1 to 160 characters gives one pair of keys,
// also for a compile whose definitions name a path of the build tree (the preprocessor numbers
// the command line's definitions by their length).
TEST(LintRecord, TheDirectoryOfACloneChangesNoKey) {
  TempDir base("corvane-lint-dirs");
  std::string roots;
  for (std::size_t length = 1; length <= 160; ++length) {
    const std::filesystem::path root = base.path() / std::string(length, 'd');
    std::filesystem::create_directories(root / "tools");
    std::filesystem::copy_file(std::filesystem::path(source_dir()) / "tools" / "lint.py", root / "tools" / "lint.py");
    write_file(root / ".clang-tidy", "Checks: '-*,bugprone-*'\n");
    write_file(root / "src" / "a.cpp", "const char* built() { return BUILT; }\n");
    const std::string r = root.string();
    write_file(root / "build" / "compile_commands.json",
               R"([{"directory": ")" + r + R"(/build", "arguments": ["c++", "-g1", "-DBUILT=\")" + r +
                   R"(/build/x.so\"", "-c", ")" + r + R"(/src/a.cpp", "-o", "a.o"], "file": ")" + r +
                   R"(/src/a.cpp"}])");
    roots += r + "\n";
  }
  write_file(base.path() / "roots", roots);
  FakeTools tools;
  tools.add("clang-tidy-14", "echo 'Debian LLVM version 14.0.6'");
  auto env = tools.env_overrides();
  env["CORVANE_LINT_CACHE"] = (base.path() / "cache").string();
  const auto r = run_capture({"python3", "-c",
                              "import json, sys\n"
                              "roots = open(sys.argv[1]).read().split()\n"
                              "sys.path.insert(0, roots[0] + '/tools')\n"
                              "import lint\n"
                              "keys = set()\n"
                              "for root in roots:\n"
                              "    entry = json.load(open(root + '/build/compile_commands.json'))[0]\n"
                              "    keys.add(lint.Linter(root, root + '/build', 1).key(entry, 'tidy'))\n"
                              "print(len(keys))\n",
                              (base.path() / "roots").string()},
                             {.env = env, .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

// A machine whose system headers differ from those the record was written with (a security
// update of a library's, say) gives the compiles that include them other full keys: CI's check
// still takes the record, and those compiles are read again.
TEST(LintRecord, OtherSystemHeadersReadTheirCompilesAgainAndPassTheCheck) {
  Tree tree;
  TempDir system("corvane-lint-system");
  system.write("sysdep.h", "#pragma once\n#define SYSDEP_RELEASE 1\n");
  tree.dir.write("src/a.cpp", "#include <sysdep.h>\n#include \"a.hpp\"\nint twice(int x) { return 2 * x; }\n");
  const std::map<std::string, std::string> headers = {{"CPLUS_INCLUDE_PATH", system.path().string()}};
  ASSERT_EQ(tree.lint("cache-1", {"--record"}, headers).exit_code, 0);
  std::filesystem::remove(tree.dir.path() / "build" / "tidy.log");
  system.write("sysdep.h", "#pragma once\n#define SYSDEP_RELEASE 2\n");
  const auto checked = tree.lint("cache-2", {"--check-record"}, headers);
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.err.find("(0 of 1 unchanged since they last passed"), std::string::npos) << checked.err;
  EXPECT_NE(tree.tidy_log().find("src/a.cpp"), std::string::npos) << tree.tidy_log();
}

// A record written on one machine serves a fresh clone whose clang-tidy names another CPU:
// with an empty lint cache nothing is read again, and CI's check takes the record.
TEST(LintRecord, ARecordWrittenOnOneCpuServesAnother) {
  Tree tree;
  const auto wrote = tree.lint("cache-1", {"--record"});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  EXPECT_NE(tree.tidy_log().find("src/a.cpp"), std::string::npos) << tree.tidy_log();
  EXPECT_NE(wrote.err.find("wrote tools/lint-passed.txt: 1 compiles that passed"), std::string::npos) << wrote.err;
  std::filesystem::remove(tree.dir.path() / "build" / "tidy.log");

  tree.claim("14.0.6", "skylake-avx512");
  const auto checked = tree.lint("cache-2", {"--check-record"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_NE(checked.err.find("(1 of 1 unchanged since they last passed"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("1 known from the tree's record"), std::string::npos) << checked.err;
  EXPECT_EQ(tree.tidy_log(), "");
}

// CI (--check-record) takes only a record `--record` would write for this tree: a key added by
// hand, keys out of order, a changed head or a key of a file changed since are refused, with
// what to do; without the check the lint itself goes on as before. A record written again
// after the change passes.
TEST(LintRecord, CiRefusesARecordTheToolWouldNotWrite) {
  Tree tree;
  ASSERT_EQ(tree.lint("cache-1", {"--record"}).exit_code, 0);
  const std::string written = tree.record();
  const auto head_end = written.rfind('\n', written.size() - 2) + 1;
  const std::string head = written.substr(0, head_end), key = written.substr(head_end, 64);
  const std::string line = written.substr(head_end, 129);
  ASSERT_EQ(written.substr(head_end), line + "\n") << written;
  struct Case {
    const char* what;
    std::string record;
    std::string why;
  };
  const std::string low(64, '0'), high(64, 'f');
  const std::vector<Case> cases = {
      {"a key appended by hand", written + low + " " + low + "\n", "its keys are not in order, or one repeats (line "},
      {"a key of no compile, in order", head + line + "\n" + high + " " + high + "\n",
       "1 of its 2 keys are of no compile of this tree (written before a file changed, or by hand), the first " + high},
      {"a key repeated", written + line + "\n", "its keys are not in order, or one repeats"},
      {"a line that is no key", written + "# added\n", "line 11 is not a compile's two keys"},
      {"a line of one key", head + key + "\n", "line 10 is not a compile's two keys"},
      {"another head", "# my record\n" + line + "\n", "its head is not the one the tool writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree.dir.write("tools/lint-passed.txt", c.record);
    const auto r = tree.lint("cache-check", {"--check-record"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("tools/lint-passed.txt is not one `./dev lint --record` would write for this tree: " + c.why),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Run `./dev lint --record`"), std::string::npos) << r.err;
  }

  // A file changed after the record was written: its old key is of no compile of this tree.
  tree.dir.write("tools/lint-passed.txt", written);
  tree.dir.write("src/a.cpp", "#include \"a.hpp\"\nint twice(int x) { return x + x; }\n");
  const auto stale = tree.lint("cache-stale", {"--check-record"});
  EXPECT_EQ(stale.exit_code, 1) << stale.err;
  EXPECT_NE(stale.err.find("1 of its 1 keys are of no compile of this tree (written before a file changed, or by "
                           "hand), the first " +
                           key),
            std::string::npos)
      << stale.err;
  EXPECT_EQ(tree.lint("cache-stale").exit_code, 0);  // a change being made: the lint as before
  ASSERT_EQ(tree.lint("cache-stale", {"--record"}).exit_code, 0);
  EXPECT_NE(tree.record(), written);
  EXPECT_EQ(tree.lint("cache-fresh", {"--check-record"}).exit_code, 0);
}

}  // namespace
}  // namespace corvane::testing_support::lint_record_test
