// The scene table: three fixed pillars with exact texts, looked up by exact key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "console/scenes.hpp"

namespace corvane::console::scenes_test {
namespace {

// Records cannot be changed once made.
static_assert(!std::is_copy_assignable_v<ConsoleStep>);
// The doubled parentheses make decltype yield the member expression as a const reference, so this
// asks whether the title of a const record can be assigned, not what type the member was declared
// with.
static_assert(!std::is_assignable_v<decltype((std::declval<const ConsoleStep&>().title)), std::string>);
static_assert(std::is_const_v<decltype(STEPS)> && std::is_const_v<decltype(STEP_ORDER)>);

TEST(ConsoleScenes, ThreePillarsInOrderWithTheirShape) {
  ASSERT_EQ(STEP_ORDER, (std::vector<std::string>{"testing", "monitoring", "trust"}));
  ASSERT_EQ(STEPS.size(), 3u);
  std::vector<std::string> built;
  // Keys are collected by walking the table itself, so a pillar moved in STEPS but not in
  // STEP_ORDER fails the comparison.
  for (const auto& step : STEPS) built.push_back(step.key);
  EXPECT_EQ(built, STEP_ORDER);

  // These lengths carry over to the snapshot, whose line count is the transcript plus 15 fixed
  // lines: trust gives 10 + 15 = 25. Adding a transcript line means updating both tests.
  const std::map<std::string, std::size_t> transcript_lines{{"testing", 13}, {"monitoring", 12}, {"trust", 10}};
  const std::set<std::string> line_tones{"command", "note", "label", "normal", "good", "warn", "bad"};
  for (const auto& key : STEP_ORDER) {
    SCOPED_TRACE(key);
    const ConsoleStep& step = STEPS.at(key);
    EXPECT_EQ(step.key, key);
    EXPECT_EQ(step.commands.size(), 2u);
    // Fatal because status[0] to status[2] are indexed below; a shorter list would be read out of
    // bounds.
    ASSERT_EQ(step.status.size(), 3u);
    EXPECT_EQ(step.differences.size(), 3u);
    ASSERT_EQ(step.transcript.size(), transcript_lines.at(key));
    EXPECT_EQ(step.commands.front(), step.command);
    // The transcript opens by echoing the pillar's command after "$ ", so a changed command has to
    // change in command, in commands.front() and in this line together.
    EXPECT_EQ(step.transcript.front(), (TranscriptLine{"command", "$ " + step.command}));
    EXPECT_EQ(step.status[0].tone, "good");
    EXPECT_EQ(step.status[1].tone, "warn");
    EXPECT_EQ(step.status[2].tone, "bad");
    EXPECT_EQ(step.status[1].title, "Closest public alternatives");
    for (const auto& line : step.transcript) EXPECT_TRUE(line_tones.count(line.tone)) << line.tone;
    for (const auto& text : {step.title, step.session, step.summary, step.gap}) EXPECT_FALSE(text.empty());
  }
}

TEST(ConsoleScenes, ExactTextsKeepTheirNonAsciiCharacters) {
  const ConsoleStep& testing = STEPS.at("testing");
  EXPECT_EQ(testing.title, "Whole-node qualification before expensive training starts");
  EXPECT_EQ(testing.transcript[1].text, "dispatching qualification jobs across 16 nodes \u00b7 128 GPUs");
  EXPECT_EQ(testing.transcript[2], (TranscriptLine{"label", "stage 1 \u00b7 gpu and system integrity"}));
  EXPECT_EQ(testing.commands[1], "corvane test --burnin --duration 12h gpu-041,gpu-042");
  const ConsoleStep& monitoring = STEPS.at("monitoring");
  EXPECT_EQ(monitoring.transcript[7].text, "gradient norm on rank 88 is 2.4\u03c3 above rolling median");
  EXPECT_EQ(monitoring.differences[1].title, "Portable instead of provider-specific");
  const ConsoleStep& trust = STEPS.at("trust");
  EXPECT_EQ(trust.session, "trust-registry");
  EXPECT_EQ(trust.transcript[1].text, "node: gpu-042 \u00b7 trust score 0.58 \u00b7 status: quarantine");

  // The outside offerings: three of a kind for testing and monitoring, one plus the history words.
  for (const char* key : {"testing", "monitoring"}) {
    const std::string& body = STEPS.at(key).status[1].body;
    // Two commas separate three names, so adding or dropping one alternative changes the count.
    EXPECT_EQ(std::count(body.begin(), body.end(), ','), 2) << body;
  }
  const std::string& trust_body = trust.status[1].body;
  EXPECT_TRUE(trust_body.ends_with(" plus verification history")) << trust_body;
}

TEST(ConsoleScenes, LookupIsExactAndReportsTheKey) {
  // Wrong case, an empty key, a leading space and the bare prefix "monitor" must all miss: lookup
  // neither folds case, nor trims, nor matches prefixes.
  for (const std::string key : {"Testing", "TRUST", "", " trust", "monitor"}) {
    EXPECT_FALSE(STEPS.contains(key)) << key;
    try {
      (void)STEPS.at(key);
      ADD_FAILURE() << "no error for '" << key << "'";
    } catch (const std::out_of_range& e) {
      // The key must appear in single quotes, so even the empty key leaves a visible '' in the
      // message.
      EXPECT_NE(std::string(e.what()).find("'" + key + "'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane::console::scenes_test
