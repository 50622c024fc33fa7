// The console state: pillar selection, command line interpretation and the transcript reveal,
// with a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/scenes.hpp"
#include "console/terminal_console.hpp"

namespace corvane::console::terminal_console_test {
namespace {

using namespace std::chrono_literals;
using TimePoint = TerminalConsole::TimePoint;

// A clock whose time changes only when a test assigns now. The function from fn() keeps a pointer
// to this object, so the FakeClock must outlive the console and stay where it is; each test
// therefore declares it first.
struct FakeClock {
  TimePoint now{std::chrono::seconds(1000)};
  TerminalConsole::Clock fn() {
    // Reads now on each call instead of copying it, which is what lets a later change to clock.now
    // reach a console that already exists.
    return [this] { return now; };
  }
};

TEST(TerminalConsole, OpensOnThePillarWithItsCommandAndNoTranscript) {
  const TerminalConsole plain;
  EXPECT_EQ(plain.active_step, "testing");
  EXPECT_EQ(plain.input_buffer, "corvane test --full --group h100-rack-a");

  FakeClock clock;
  TerminalConsole app(kDefaultStep, clock.fn());
  EXPECT_EQ(app.active_step, "testing");
  EXPECT_EQ(app.input_buffer, "corvane test --full --group h100-rack-a");
  EXPECT_EQ(app.message, "Type a command, press 1/2/3 to switch, r to replay, q to quit.");
  EXPECT_EQ(app.animation_index, 0u);
  // Construction stamps last_tick with the current time, so the first transcript line also waits a
  // full interval.
  EXPECT_EQ(app.last_tick, clock.now);
  EXPECT_TRUE(app.visible_transcript().empty());
  // Comparing addresses shows that current_step() hands out the record in the table, not a copy.
  EXPECT_EQ(&app.current_step(), &STEPS.at("testing"));

  TerminalConsole trust("trust", clock.fn());
  EXPECT_EQ(trust.input_buffer, "corvane node gpu-042 --history");

  for (const char* key : {"Testing", "", "nodes"}) {
    EXPECT_THROW(TerminalConsole(key, clock.fn()), std::out_of_range) << key;
  }
}

// visible_transcript() is not a plain getter: it advances the reveal. When strictly more than 50ms
// have passed since last_tick it shows one more line and moves last_tick to now; otherwise it
// changes neither. The number of calls therefore matters as much as the time.
TEST(TerminalConsole, RevealsOneLineWhenMoreThanTheIntervalHasPassed) {
  FakeClock clock;
  TerminalConsole app("trust", clock.fn());
  const TimePoint start = clock.now;
  const auto& transcript = STEPS.at("trust").transcript;

  clock.now = start + 20ms;
  EXPECT_TRUE(app.visible_transcript().empty());
  clock.now = start + 50ms;  // exactly the interval: not yet
  EXPECT_TRUE(app.visible_transcript().empty());
  // A call that reveals nothing must leave last_tick alone. If it were moved, frequent polling
  // would keep postponing the next line.
  EXPECT_EQ(app.last_tick, start);
  clock.now = start + 50ms + 1ns;
  auto shown = app.visible_transcript();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], transcript[0]);  // the typed command comes first
  EXPECT_EQ(app.last_tick, clock.now);
  EXPECT_EQ(app.visible_transcript().size(), 1u);  // same moment: nothing more

  clock.now += 10s;  // a long idle spell still reveals a single line
  EXPECT_EQ(app.visible_transcript().size(), 2u);
  // The idle time is not saved up: the call before moved last_tick to now, so this one has zero
  // elapsed time.
  EXPECT_EQ(app.visible_transcript().size(), 2u);

  // animate() without reset keeps the lines and puts the next one off by a full interval.
  clock.now += 1s;
  app.animate();
  EXPECT_EQ(app.last_tick, clock.now);
  // Exactly 50ms after animate(), so still nothing. Without the new stamp 1.05s would have elapsed
  // and a third line would appear.
  clock.now += 50ms;
  EXPECT_EQ(app.visible_transcript().size(), 2u);
  clock.now += 1ms;
  EXPECT_EQ(app.visible_transcript().size(), 3u);

  // Three of the ten lines are showing, so seven rounds finish the transcript and the other
  // thirteen run against a full one.
  for (int i = 0; i < 20; ++i) {
    clock.now += 60ms;
    app.visible_transcript();
  }
  // Once the whole transcript is showing, last_tick stops moving, even though 60ms pass again
  // before the next call.
  const TimePoint done = app.last_tick;
  clock.now += 60ms;
  auto all = app.visible_transcript();
  EXPECT_EQ(std::vector<TranscriptLine>(all.begin(), all.end()), transcript);
  EXPECT_EQ(app.animation_index, transcript.size());
  EXPECT_EQ(app.last_tick, done);

  app.animate(true);  // a restart hides everything again
  EXPECT_TRUE(app.visible_transcript().empty());
  EXPECT_EQ(app.last_tick, clock.now);
}

TEST(TerminalConsole, HandlesCommandLines) {
  struct Case {
    std::string start;
    std::string input;
    bool leave;
    std::string step;     // pillar afterwards
    std::string message;  // empty: unchanged welcome message
    std::string buffer;
    bool restarted;  // transcript back at 0 lines
  };
  const std::string testing_cmd = STEPS.at("testing").command;
  const std::string monitoring_cmd = STEPS.at("monitoring").command;
  const std::string trust_cmd = STEPS.at("trust").command;
  const std::string help = "Commands: test, launch, node, trust, replay, quit.";
  // Blank input keeps the buffer as typed, while an unknown command clears it. The exit, help and
  // replay words are matched after trimming but with exact case, so " exit " leaves and "QUIT" is
  // unknown. Pillar keywords ignore case and may sit inside a longer word, as "test" does in
  // "latest". When several match, "test history" gives testing and "status of trust" gives
  // monitoring, so the order in which pillars are tried matters.
  const std::vector<Case> cases{
      {"trust", "   ", false, "trust", "No command entered.", "   ", false},
      {"trust", "", false, "trust", "No command entered.", "", false},
      {"trust", " exit ", true, "trust", "", " exit ", false},
      {"trust", "q", true, "trust", "", "q", false},
      {"trust", "quit", true, "trust", "", "quit", false},
      {"trust", "QUIT", false, "trust", "Unknown command: QUIT", "", false},
      {"trust", "  Exit ", false, "trust", "Unknown command: Exit", "", false},
      {"trust", "Help", false, "trust", "Unknown command: Help", "", false},
      {"trust", "node", false, "trust", "Unknown command: node", "", false},
      {"monitoring", "r", false, "monitoring", "Replaying transcript.", "r", true},
      {"monitoring", " replay", false, "monitoring", "Replaying transcript.", " replay", true},
      {"monitoring", "help", false, "monitoring", help, "help", false},
      {"monitoring", "?", false, "monitoring", help, "?", false},
      {"monitoring", "TEST", false, "testing", "Loaded testing pillar.", testing_cmd, true},
      {"monitoring", "show latest", false, "testing", "Loaded testing pillar.", testing_cmd, true},
      {"trust", "equal", false, "testing", "Loaded testing pillar.", testing_cmd, true},
      {"testing", "node x", false, "trust", "Loaded trust pillar.", trust_cmd, true},
      {"testing", "nodes", false, "trust", "Loaded trust pillar.", trust_cmd, true},
      {"testing", "status of trust", false, "monitoring", "Loaded monitoring pillar.", monitoring_cmd, true},
      {"trust", "test history", false, "testing", "Loaded testing pillar.", testing_cmd, true},
      {"trust", "Burnin", false, "testing", "Loaded testing pillar.", testing_cmd, true},
      {"testing", "monitor", false, "monitoring", "Loaded monitoring pillar.", monitoring_cmd, true},
      // Each pillar's own command reloads that pillar.
      {"testing", testing_cmd, false, "testing", "Loaded testing pillar.", testing_cmd, true},
      {"monitoring", monitoring_cmd, false, "monitoring", "Loaded monitoring pillar.", monitoring_cmd, true},
      {"trust", trust_cmd, false, "trust", "Loaded trust pillar.", trust_cmd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.input + "' on " + c.start);
    FakeClock clock;
    TerminalConsole app(c.start, clock.fn());
    // 100ms reveals one line, so an animation_index of 1 afterwards means the command left the
    // transcript alone and 0 means it restarted it.
    clock.now += 100ms;
    ASSERT_EQ(app.visible_transcript().size(), 1u);
    app.input_buffer = c.input;
    clock.now += 1s;
    EXPECT_EQ(app.handle_command(), c.leave);
    EXPECT_EQ(app.active_step, c.step);
    // An empty expected message stands for the welcome text, which quitting leaves in place.
    EXPECT_EQ(app.message, c.message.empty() ? std::string(kWelcomeMessage) : c.message);
    EXPECT_EQ(app.input_buffer, c.buffer);
    EXPECT_EQ(app.animation_index, c.restarted ? 0u : 1u);
  }
}

TEST(TerminalConsole, InfersPillarsFromKeywords) {
  // infer_step() sees the text untrimmed: "node " with its trailing space gives trust, while a
  // bare "node" gives nothing. In "history of status" monitoring wins although its keyword comes
  // second, so position in the text does not decide.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"qualify gpu-7", "testing"}, {"LAUNCH", "monitoring"}, {"trusty", "trust"}, {"node", std::nullopt},
      {"node ", "trust"},           {"help", std::nullopt},   {"", std::nullopt},  {"history of status", "monitoring"},
  };
  for (const auto& [command, step] : cases) EXPECT_EQ(infer_step(command), step) << command;
}

TEST(TerminalConsole, CyclesAlongThePillarOrderAndWraps) {
  struct Case {
    std::string start;
    std::int64_t direction;
    std::string step;
  };
  // The target is the start index plus the direction, modulo 3, brought into 0 to 2. From testing
  // (0), 4 gives 1 and -4 gives 2. The smallest 64-bit value leaves 1, hence monitoring. From
  // trust (2), adding the largest value directly would overflow, so the direction has to be
  // reduced first: it leaves 1, and 2 + 1 wraps to 0.
  const std::vector<Case> cases{
      {"testing", -1, "trust"},
      {"trust", 1, "testing"},
      {"testing", 1, "monitoring"},
      {"testing", 0, "testing"},
      {"testing", 4, "monitoring"},
      {"testing", -4, "trust"},
      {"testing", std::numeric_limits<std::int64_t>::min(), "monitoring"},
      {"trust", std::numeric_limits<std::int64_t>::max(), "testing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + std::to_string(c.direction));
    FakeClock clock;
    TerminalConsole app(c.start, clock.fn());
    clock.now += 1s;
    // Reveals one line first, so the zero animation_index below proves a reset and not merely an
    // untouched start.
    app.visible_transcript();
    app.input_buffer = "typed text";
    // A direction of 0 still counts as loading the pillar: the typed text is replaced, the message
    // set and the transcript restarted.
    app.cycle_step(c.direction);
    EXPECT_EQ(app.active_step, c.step);
    EXPECT_EQ(app.message, "Loaded " + c.step + " pillar.");
    EXPECT_EQ(app.input_buffer, STEPS.at(c.step).command);
    EXPECT_EQ(app.animation_index, 0u);
    EXPECT_EQ(app.last_tick, clock.now);
  }
}

TEST(TerminalConsole, SwitchingToAnUnknownPillarChangesNothing) {
  FakeClock clock;
  TerminalConsole app("monitoring", clock.fn());
  app.input_buffer = "typed";
  // The key has to be looked up before any member is written; otherwise the exception would leave
  // a console with an invalid active_step.
  EXPECT_THROW(app.switch_to("Trust"), std::out_of_range);
  EXPECT_EQ(app.active_step, "monitoring");
  EXPECT_EQ(app.input_buffer, "typed");
}

}  // namespace
}  // namespace corvane::console::terminal_console_test
