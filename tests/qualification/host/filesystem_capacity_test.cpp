/*
 * Checks the free space verdict for a checkpoint directory, from the payload text to the final
 * result. Fixed JSON replies go through filesystem_capacity_result to pin thresholds, rounding and
 * metrics. The path has its own tests, because it is written into Python source by
 * python_text_literal and must come back unchanged. The last tests run check_filesystem_capacity
 * for real: the payload creates the directory if needed and then measures it, and errors from the
 * payload or the runner end up in the value of a SKIP.
 */
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test::filesystem_capacity_test {
namespace {

using common::Json;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The text "line" appears in no expected value, so a row would fail if the raw output were printed
// although a reply exists.
JsonAnswer answer(Json reply) { return {std::move(reply), "line"}; }

// Either space reading alone can decide. Less than 2 GB or 2 % fails, less than 10 GB or 10 %
// warns, and the limits themselves belong to the milder side: 2.0 GB warns and 10.0 GB passes. The
// comparison uses the unrounded number, so 9.99 GB warns although it prints as 10.0GB. Inodes
// below 5 % only warn, even at 0.0 %, and cannot soften a failure for space. Space keys that are
// absent count as 0 and fail, unlike the null percentage of a file system without size.
TEST(FilesystemCapacity, ThresholdsAreStrictAndSpaceDecidesBeforeInodes) {
  struct Case {
    Json reply;
    std::string status;
    std::string value;
  };
  const std::vector<Case> cases = {
      {{{"disk_free_gb", 1.5}, {"disk_free_pct", 50.0}}, "FAIL", "free=1.5GB (50.0%)"},
      {{{"disk_free_gb", 2.0}, {"disk_free_pct", 50.0}}, "WARN", "free=2.0GB (50.0%)"},
      {{{"disk_free_gb", 500.0}, {"disk_free_pct", 1.0}}, "FAIL", "free=500.0GB (1.0%)"},
      {{{"disk_free_gb", 500.0}, {"disk_free_pct", 2.0}}, "WARN", "free=500.0GB (2.0%)"},
      {{{"disk_free_gb", 500.0}, {"disk_free_pct", 9.9}}, "WARN", "free=500.0GB (9.9%)"},
      {{{"disk_free_gb", 9.99}, {"disk_free_pct", 50.0}}, "WARN", "free=10.0GB (50.0%)"},
      {{{"disk_free_gb", 10.0}, {"disk_free_pct", 10.0}, {"inode_free_pct", 5.0}},
       "PASS",
       "free=10.0GB (10.0%) inode_free=5.0%"},
      {{{"disk_free_gb", 20}, {"disk_free_pct", 40}, {"inode_free_pct", 4.9}},
       "WARN",
       "free=20.0GB (40.0%) inode_free=4.9%"},
      {{{"disk_free_gb", 20.0}, {"disk_free_pct", 40.0}, {"inode_free_pct", 0.0}},
       "WARN",
       "free=20.0GB (40.0%) inode_free=0.0%"},
      {{{"disk_free_gb", 1.0}, {"disk_free_pct", 40.0}, {"inode_free_pct", 0.0}},
       "FAIL",
       "free=1.0GB (40.0%) inode_free=0.0%"},
      // A file system of 0 bytes (a pseudo file system such as /proc) has no capacity to judge.
      {{{"disk_free_gb", 0.0}, {"disk_free_pct", nullptr}, {"disk_total_gb", 0.0}, {"inode_free_pct", 50.0}},
       "SKIP",
       "the file system reports no size (0 blocks)"},
      {{{"disk_free_gb", 800.0}, {"disk_free_pct", 80.0}, {"inode_free_pct", nullptr}}, "PASS", "free=800.0GB (80.0%)"},
      {{{"inode_free_pct", 90.0}}, "FAIL", "free=0.0GB (0.0%) inode_free=90.0%"},
      // Exact ties round to even.
      {{{"disk_free_gb", 12.25}, {"disk_free_pct", 12.75}, {"inode_free_pct", 0.25}},
       "WARN",
       "free=12.2GB (12.8%) inode_free=0.2%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    const CheckResult r = filesystem_capacity_result(answer(c.reply));
    EXPECT_EQ(r.name, "filesystem_capacity");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, c.value);
    EXPECT_FALSE(r.percentile.has_value());
  }
  const std::map<std::string, std::string> summaries = {
      {"FAIL", "Checkpoint filesystem is critically low on free space"},
      {"WARN", "Checkpoint filesystem free space or inode headroom is getting low"},
      {"PASS", "Checkpoint filesystem has healthy free space"},
      {"SKIP", "Filesystem capacity telemetry unavailable"}};
  // Every row is evaluated again under its status, so the summary is shown to depend on the status
  // alone and not on which reading caused it.
  for (const auto& [status, summary] : summaries) {
    for (const auto& c : cases) {
      if (c.status == status) {
        EXPECT_EQ(filesystem_capacity_result(answer(c.reply)).summary, summary);
      }
    }
  }
}

// Comparing the whole dump also proves that disk_total_gb, though present in the reply, is not
// copied into the metrics.
TEST(FilesystemCapacity, MetricsAreTheThreeReadings) {
  CheckResult r = filesystem_capacity_result(
      answer({{"disk_free_gb", 20.5}, {"disk_free_pct", 40.25}, {"disk_total_gb", 51.0}, {"inode_free_pct", nullptr}}));
  // Inodes not reported are no reading: left out, never 0 % free.
  EXPECT_EQ(r.details.dump(), R"({"metrics":{"disk_free_gb":20.5,"disk_free_pct":40.25}})");
  r = filesystem_capacity_result(answer({{"disk_free_gb", 20.5}, {"disk_free_pct", 40.25}, {"inode_free_pct", 7.5}}));
  EXPECT_EQ(r.details["metrics"]["inode_free_pct"], 7.5);
}

// A reply with a reading of the wrong type is shown itself as the value, not the output text "x",
// so the bad field can be seen. It is printed with a space after each colon and comma, which
// differs from what dump() gives by default.
TEST(FilesystemCapacity, NoAnswerOrUnusableReadingSkips) {
  struct Case {
    JsonAnswer run;
    std::string value;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, "Traceback (most recent call last):\n  ...\nPermissionError: [Errno 13] denied: '/x'"},
       "PermissionError: [Errno 13] denied: '/x'"},
      {{std::nullopt, ""}, "unavailable"},
      {{Json{{"disk_free_gb", "lots"}, {"disk_free_pct", 50.0}}, "x"},
       R"({"disk_free_gb": "lots", "disk_free_pct": 50.0})"},
  };
  for (const auto& c : cases) {
    const CheckResult r = filesystem_capacity_result(c.run);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, "Filesystem capacity telemetry unavailable");
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

// The literal has to mean the same text in two grammars, so it may use only escapes that JSON and
// Python share.
TEST(FilesystemCapacity, PathLiteralReadsBackInPythonAndJson) {
  const std::vector<std::string> texts = {"/ckpt/plain",
                                          "with \"quotes\"",
                                          "back\\slash\\",
                                          "spaces in  name ",
                                          "-leading-dash",
                                          "caf\xc3\xa9/\xe6\x97\xa5",
                                          "emoji \xf0\x9f\x98\x80",
                                          "tab\tnew\nline\rcr",
                                          "a/b/c PY\nPY\nx",
                                          "slash/es//",
                                          "\x7f del \x01 \x1f",
                                          "line\xe2\x80\xa8sep"};
  for (const auto& text : texts) {
    const std::string literal = python_text_literal(text);
    SCOPED_TRACE(literal);
    // JSON reads an escaped slash as a plain slash, but Python keeps the backslash, which would
    // change the path.
    EXPECT_EQ(literal.find("\\/"), std::string::npos);
    // JSON joins an escaped surrogate pair into one character. Python keeps two separate halves,
    // which cannot be encoded as UTF-8, so the emoji must stay as raw bytes.
    EXPECT_EQ(literal.find("\\ud8"), std::string::npos);  // no surrogate pair halves
    // A raw line break would end a Python string in double quotes with a syntax error.
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    EXPECT_EQ(common::parse_json(literal).get<std::string>(), text);
    // Python reads the literal as the same text (compared as UTF-8 bytes).
    const auto run = testing_support::run_capture(
        {"/usr/bin/python3", "-c", "import sys; sys.stdout.buffer.write((" + literal + ").encode('utf-8'))"});
    // A literal that Python rejects shows up here as a nonzero exit, with its error text, before
    // the output is compared.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, text);
  }
  EXPECT_EQ(python_text_literal("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(python_text_literal("\xc3\xa9\n\x01"), "\"\xc3\xa9\\n\\u0001\"");
  // A byte outside UTF-8 travels as the escape Python maps back to that byte in file names.
  EXPECT_EQ(python_text_literal("x\xff"), R"("x\udcff")");
}

TEST(FilesystemCapacity, PayloadCarriesTheDirectoryAndIsOtherwiseFixed) {
  const std::string payload = filesystem_capacity_payload("/data/ck\"pt");
  // The line breaks on both sides of the match show that the assignment fills a line of its own,
  // with the quote in the path escaped.
  EXPECT_THAT(payload, testing::HasSubstr("\nTARGET = \"/data/ck\\\"pt\"\n"));
  // No assignment to "." may remain, or the payload could measure its working directory instead of
  // the one asked for.
  EXPECT_THAT(payload, testing::Not(testing::HasSubstr("TARGET = \".\"")));
  // makedirs creates missing parents, and exist_ok lets a directory that is already there pass
  // without an error.
  EXPECT_THAT(payload, testing::HasSubstr("os.makedirs(TARGET, exist_ok=True)"));
}

// Each name holds something that a shell, Python or an argument parser could read differently,
// such as quotes, a line break, a leading dash or a byte outside UTF-8.
TEST(FilesystemCapacity, RealRunCreatesAwkwardDirectoriesAndMeasuresThem) {
  LocalNode node;
  TempDir tmp;
  const std::vector<std::string> names = {"plain",
                                          "with \"quote\"",
                                          "back\\slash",
                                          "two  spaces",
                                          "-dash",
                                          "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                          "new\nline",
                                          "raw\xff"  // NOLINT(bugprone-suspicious-missing-comma): ends the escape
                                          "byte",
                                          "$(touch pwned)",
                                          "PY"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The extra level means that two directories are missing each time, so creating the last one
    // alone would not be enough.
    const fs::path dir = tmp.path() / name / "nested";
    // Without this precondition, finding the directory after the check would not prove that the
    // check made it.
    ASSERT_FALSE(fs::exists(dir));
    const CheckResult r = check_filesystem_capacity(kLocal, node.config, dir);
    // How full the disk is depends on the machine, so each verdict that rests on a measurement is
    // accepted; only SKIP is ruled out.
    EXPECT_TRUE(r.status == "PASS" || r.status == "WARN" || r.status == "FAIL") << r.status << " " << r.value;
    EXPECT_TRUE(fs::is_directory(dir));
    // The pattern requires the inode part, so the temporary directory must lie on a file system
    // that reports inodes.
    EXPECT_THAT(r.value, testing::MatchesRegex(R"(free=[0-9]+\.[0-9]GB \([0-9]+\.[0-9]%\) inode_free=[0-9]+\.[0-9]%)"));
    const Json& m = r.details["metrics"];
    EXPECT_GT(m["disk_free_gb"].get<double>(), 0.0);
    EXPECT_GT(m["disk_free_pct"].get<double>(), 0.0);
    EXPECT_LE(m["disk_free_pct"].get<double>(), 100.0);
  }
  // If the name "$(touch pwned)" were expanded by a shell, the file would appear in that shell's
  // working directory, so both likely places are checked.
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  // Exactly the named directories, nothing else, were made.
  std::size_t made = 0;
  // The iterator does not descend, so each name counts once and its nested directory not at all. A
  // name split at its spaces or line break would raise the count.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++made;
  EXPECT_EQ(made, names.size());
}

// Creating the directory must be harmless when it already exists: the check measures it and the
// file below it keeps its content.
TEST(FilesystemCapacity, ExistingDirectoryIsLeftAlone) {
  LocalNode node;
  TempDir tmp;
  tmp.write("ckpt/step-1/model.pt", "weights");
  const CheckResult r = check_filesystem_capacity(kLocal, node.config, tmp.path() / "ckpt");
  EXPECT_NE(r.status, "SKIP") << r.value;
  EXPECT_EQ(tmp.read("ckpt/step-1/model.pt"), "weights");
}

// A regular file stands where a parent directory is needed. This fails for every user, root
// included, which a test based on permissions would not.
TEST(FilesystemCapacity, DirectoryThatCannotBeMadeSkipsWithThePayloadsLastErrorLine) {
  LocalNode node;
  TempDir tmp;
  tmp.write("file", "not a directory");
  const CheckResult r = check_filesystem_capacity(kLocal, node.config, tmp.path() / "file" / "ckpt");
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "Filesystem capacity telemetry unavailable");
  EXPECT_THAT(r.value, testing::StartsWith("NotADirectoryError: "));
  // The traceback has several lines; the value must hold just the last one.
  EXPECT_EQ(r.value.find('\n'), std::string::npos);
}

// In local mode a name that is not this machine is refused by the runner, so there is no payload
// reply. Its message must reach the value unchanged, as a payload error would.
TEST(FilesystemCapacity, UnreachableNodeSkipsWithTheRunnersError) {
  const Json config = {{"remote", {{"mode", "local"}}}};
  const CheckResult r = check_filesystem_capacity("node-elsewhere", config, "/ckpt");
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.value, "Node node-elsewhere is not local and remote.mode=local");
}

}  // namespace
}  // namespace corvane::qualification::host::test::filesystem_capacity_test
