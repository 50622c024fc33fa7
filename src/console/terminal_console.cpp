/*
 * Runs the console's state without a timer or thread of its own: the reveal advances only when
 * visible_transcript is called. handle_command passes text through infer_step to switch_to, which
 * cycle_step also ends in, so command line, message and reveal change together when a pillar is
 * loaded. The scenes stay in STEPS; the object holds just the active key and looks the record up
 * each time.
 */
#include "console/terminal_console.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"

namespace corvane::console {

namespace {

struct KeywordRow {
  std::array<std::string_view, 4> keywords;
  std::string_view step;
};

// Tried in order; the first row with a keyword anywhere in the lower-cased command wins.
constexpr std::array<KeywordRow, 3> kKeywordRows{{
    {{"test", "qual", "burnin", ""}, "testing"},
    {{"launch", "monitor", "status", ""}, "monitoring"},
    {{"trust", "history", "node ", "nodes"}, "trust"},
}};

}  // namespace

std::optional<std::string> infer_step(std::string_view command) {
  const std::string value = common::to_lower_ascii(command);
  for (const auto& row : kKeywordRows) {
    for (std::string_view keyword : row.keywords) {
      // find reports position 0 for an empty keyword, so without the first test such an entry
      // would match every command.
      if (!keyword.empty() && value.find(keyword) != std::string::npos) return std::string(row.step);
    }
  }
  return std::nullopt;
}

TerminalConsole::TerminalConsole(std::string_view initial_step, Clock clock)
    : active_step(initial_step),
      input_buffer(STEPS.at(initial_step).command),
      message(kWelcomeMessage),
      animation_index(0),
      clock_(std::move(clock)) {
  // Sets last_tick, which the initialiser list leaves out; it reads clock_, so it has to wait
  // until that member is built.
  animate(true);
}

TerminalConsole::TimePoint TerminalConsole::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void TerminalConsole::animate(bool reset) {
  if (reset) animation_index = 0;
  last_tick = now();
}

void TerminalConsole::switch_to(std::string_view step_key) {
  const ConsoleStep& step = STEPS.at(step_key);  // throws before anything changes
  active_step = step.key;
  input_buffer = step.command;
  message = "Loaded " + step.key + " pillar.";
  animate(true);
}

const ConsoleStep& TerminalConsole::current_step() const { return STEPS.at(active_step); }

std::span<const TranscriptLine> TerminalConsole::visible_transcript() {
  const auto& transcript = current_step().transcript;
  if (animation_index < transcript.size()) {
    const TimePoint t = now();
    // One call reveals at most one line: after a 200 ms gap one line appears, not four, because
    // last_tick jumps to the present.
    if (t - last_tick > kRevealInterval) {
      ++animation_index;
      last_tick = t;
    }
  }
  return std::span<const TranscriptLine>(transcript).first(std::min(animation_index, transcript.size()));
}

bool TerminalConsole::handle_command() {
  const std::string command = common::strip(input_buffer);
  if (command.empty()) {
    message = kNoCommandMessage;
    return false;
  }
  if (command == "q" || command == "quit" || command == "exit") return true;
  if (command == "r" || command == "replay") {
    animate(true);
    message = kReplayMessage;
    return false;
  }
  // Comes after the exact words but before help, so "help test" loads the testing pillar.
  if (auto inferred = infer_step(command)) {
    switch_to(*inferred);
    return false;
  }
  if (command == "help" || command == "?") {
    message = kHelpMessage;
    return false;
  }
  message = "Unknown command: " + command;
  input_buffer.clear();
  return false;
}

void TerminalConsole::cycle_step(std::int64_t direction) {
  const auto count = static_cast<std::int64_t>(STEP_ORDER.size());
  const auto found = std::find(STEP_ORDER.begin(), STEP_ORDER.end(), active_step);
  const std::int64_t index = found == STEP_ORDER.end() ? 0 : found - STEP_ORDER.begin();
  // Floor modulo without overflow for any direction: reduce first, then shift into 0..count-1.
  const std::int64_t next = ((index + direction % count) % count + count) % count;
  // From index 0 with direction -1, the remainder is -1, adding 3 gives 2, and "trust" is loaded.
  switch_to(STEP_ORDER[static_cast<std::size_t>(next)]);
}

}  // namespace corvane::console
