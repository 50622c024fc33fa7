#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support::exit_status_test {
namespace {

// A file that uses the exit statuses as the tree does, with `planted` added as its line 14 (inside
// a function); compiled (syntax only) with the build's compiler against the tree's headers.
RunResult compile_with(const std::string& planted) {
  const TempDir dir("corvane-exit-status");
  const std::string text =
      "#include <functional>\n"
      "#include <sstream>\n"
      "#include \"common/exit_status.hpp\"\n"
      "#include \"common/failure.hpp\"\n"
      "namespace corvane::planted {\n"
      "common::ExitStatus handler(bool bad) {\n"
      "  std::ostringstream err;\n"
      "  if (bad) return common::report_failure(err, \"x\", {.exit_code = common::kExitUsage});\n"
      "  if (err.str().empty()) return common::ExitStatus::from_child(7);\n"
      "  const std::function<common::ExitStatus()> next = [] { return common::exit_after_signal(15); };\n"
      "  if (next() == common::kExitOk) throw common::Failure(\"y\", {.exit_code = common::kExitNotRun});\n"
      "  const int code = next().code();\n"
      "  (void)code;\n" +
      planted +
      "\n"
      "  return common::kExitOk;\n"
      "}\n"
      "}  // namespace corvane::planted\n";
  const auto file = dir.write("planted.cpp", text);
  return run_capture({CORVANE_TEST_CXX, "-std=c++20", "-fsyntax-only", "-I" + source_dir() + "/src", file.string()},
                     {.timeout = std::chrono::seconds(120)});
}

TEST(ExitStatus, TheNamedStatusesCompile) {
  const RunResult r = compile_with("");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A number where a status is meant does not compile, however it is written in.
TEST(ExitStatus, ANumberWhereAStatusIsMeantDoesNotCompile) {
  const std::vector<std::string> planted{
      "  if (bad) return 1;",
      "  if (bad) return common::report_failure(err, \"x\", {.exit_code = 2});",
      "  if (bad) throw common::Failure(\"y\", {.exit_code = 3});",
      "  const std::function<common::ExitStatus()> literal = [] { return 0; };",
      "  const int number = common::kExitFailed;",
      "  if (bad) return common::ExitStatus(126);",
      "  if (common::report_failure(err, \"x\") == 1) return common::kExitFailed;",
  };
  for (const auto& line : planted) {
    SCOPED_TRACE(line);
    const RunResult r = compile_with(line);
    EXPECT_NE(r.exit_code, 0);
    // The planted line is what the compiler refuses, and nothing else.
    const std::size_t error = r.err.find(" error: ");
    ASSERT_NE(error, std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind(" error: "), error) << r.err;
    EXPECT_EQ(r.err.rfind("planted.cpp:14:", error), r.err.rfind("planted.cpp:", error)) << r.err;
  }
}

}  // namespace
}  // namespace corvane::testing_support::exit_status_test
