// The plain-text snapshot of a pillar.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "console/scenes.hpp"
#include "console/snapshot.hpp"

namespace corvane::console::snapshot_test {
namespace {

// Adjacent literals join without a break, so each of the two long sentences at the end is a single
// output line. The last one has no newline after it.
const char* const kTrustSnapshot =
    "Corvane Operator Console\n"
    "Scripted walkthrough with example nodes and output: nothing here is read from this cluster.\n"
    "Step: Historical trust scoring that remembers what your cluster keeps forgetting\n"
    "Session: trust-registry\n"
    "\n"
    "Command:\n"
    "  corvane node gpu-042 --history\n"
    "\n"
    "Transcript:\n"
    "  $ corvane node gpu-042 --history\n"
    "  node: gpu-042 \u00b7 trust score 0.58 \u00b7 status: quarantine\n"
    "  [WHY THE SCORE DROPPED]\n"
    "  2026-03-18 full qualification: host_mem_bw p8, nvlink pair 3<->6 regression\n"
    "  2026-03-26 runtime incident: Xid 79 on gpu 3 during 16-node training run\n"
    "  2026-03-26 recovery event: node drained and excluded from restart\n"
    "  [WHAT THE SCORE CHANGES]\n"
    "  future long runs prefer cleaner nodes and push gpu-042 into revalidation\n"
    "  trust memory closes the loop between testing, monitoring, and future scheduling\n"
    "  this is the layer most point tools miss: a portable reliability memory for your own fleet\n"
    "\n"
    "Why it matters:\n"
    "  Every qualification result, runtime incident, and recovery event updates a persistent node history so "
    "future runs stop treating flaky hardware as healthy.\n"
    "\n"
    "Market gap:\n"
    "  Some managed platforms expose node history and replacement insight, but we still do not see a clear "
    "portable self-hosted product combining testing, monitoring, and trust memory together.";

TEST(ConsoleSnapshot, TrustIsTheExactText) {
  const std::string text = snapshot_text("trust");
  EXPECT_EQ(text, kTrustSnapshot);
  // 25 is 9 lines up to and including "Transcript:", 10 transcript lines, and 6 lines for the two
  // closing sections with their blank separators.
  EXPECT_EQ(common::split(text, "\n").size(), 25u);
}

TEST(ConsoleSnapshot, EveryPillarFollowsTheLayout) {
  struct Case {
    std::string key;
    std::size_t lines;
    std::vector<std::size_t> labels;  // transcript positions (from 1) shown as bracketed headings
    std::string first_label;
  };
  // Each line count is the transcript length plus 15, so testing has 13 + 15 = 28 and monitoring
  // 12 + 15 = 27.
  const std::vector<Case> cases{
      {"testing", 28, {3, 7, 10}, "  [STAGE 1 \u00b7 GPU AND SYSTEM INTEGRITY]"},
      {"monitoring", 27, {3, 6, 9}, "  [HARDWARE SIGNALS]"},
      {"trust", 25, {3, 7}, "  [WHY THE SCORE DROPPED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ConsoleStep& step = STEPS.at(c.key);
    const std::string text = snapshot_text(c.key);
    // A second call must give the same text, so nothing that varies between calls may enter the
    // snapshot.
    EXPECT_EQ(text, snapshot_text(c.key));
    // With no final newline, lines.back() below is the gap sentence itself.
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto lines = common::split(text, "\n");
    // Fatal because the checks below use fixed positions from both ends of the list.
    ASSERT_EQ(lines.size(), c.lines);
    // The second line says what this is before anything else.
    EXPECT_EQ(lines[1], kWalkthroughNotice);
    // With the notice removed, the step title sits at index 1, the command at 5, "Transcript:" at
    // 7 and the first transcript line at 8.
    lines.erase(lines.begin() + 1);
    EXPECT_EQ(lines[1], "Step: " + step.title);
    EXPECT_EQ(lines[5], "  " + step.command);
    EXPECT_EQ(lines[7], "Transcript:");
    std::vector<std::size_t> labels;
    for (std::size_t i = 0; i < step.transcript.size(); ++i) {
      const std::string& line = lines[8 + i];
      // Headings are recognised by their bracket alone, so an ordinary transcript text that began
      // with "[" would be taken for a label and fail the comparison.
      if (line.starts_with("  [")) {
        labels.push_back(i + 1);
        EXPECT_EQ(line, "  [" + common::to_upper_ascii(step.transcript[i].text) + "]");
      } else {
        EXPECT_EQ(line, "  " + step.transcript[i].text);  // tone words never shown
      }
    }
    EXPECT_EQ(labels, c.labels);
    // Label positions count from 1, hence the - 1: for testing the first label is 3, which is
    // index 8 + 3 - 1 = 10.
    EXPECT_EQ(lines[8 + c.labels.front() - 1], c.first_label);
    // Counted from the end: the gap text, its "Market gap:" heading, a blank line, then the
    // summary as fourth from last.
    EXPECT_EQ(lines[lines.size() - 4], "  " + step.summary);
    EXPECT_EQ(lines.back(), "  " + step.gap);
  }
}

TEST(ConsoleSnapshot, UnknownKeysFailWithTheKey) {
  for (const std::string key : {"", "Trust", "TESTING"}) {
    EXPECT_THROW(
        {
          try {
            // The inner handler inspects the message and then rethrows; without the rethrow
            // EXPECT_THROW would see no exception and fail.
            snapshot_text(key);
          } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("'" + key + "'"), std::string::npos);
            throw;
          }
        },
        std::out_of_range)
        << key;
  }
}

}  // namespace
}  // namespace corvane::console::snapshot_test
