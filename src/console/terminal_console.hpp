#pragma once
// The state of the interactive console while it is open: the pillar on screen, the command
// line, the status message and how much of the pillar's transcript has been revealed. It also
// interprets the command line when Enter is pressed. It draws nothing and reads no keys; typed
// commands only ever select scenes, nothing typed reaches a shell or a process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console/scenes.hpp"

namespace corvane::console {

inline constexpr std::string_view kDefaultStep = "testing";
// A transcript line is revealed only when strictly more than this has passed since the last.
inline constexpr std::chrono::milliseconds kRevealInterval{50};

inline constexpr std::string_view kWelcomeMessage = "Type a command, press 1/2/3 to switch, r to replay, q to quit.";
inline constexpr std::string_view kNoCommandMessage = "No command entered.";
inline constexpr std::string_view kReplayMessage = "Replaying transcript.";
inline constexpr std::string_view kHelpMessage = "Commands: test, launch, node, trust, replay, quit.";

// The pillar whose keywords occur in `command` (lower-cased, not trimmed), rows tried in order:
// "test" "qual" "burnin" -> testing; "launch" "monitor" "status" -> monitoring;
// "trust" "history" "node " "nodes" -> trust. Keywords match inside longer words.
std::optional<std::string> infer_step(std::string_view command);

class TerminalConsole {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The monotonic clock read by animate() and visible_transcript(); tests give their own.
  using Clock = std::function<TimePoint()>;

  // Opens on `initial_step`, whose command fills the command line. Throws std::out_of_range
  // (carrying the key) for a key that is not a pillar; no default is substituted.
  explicit TerminalConsole(std::string_view initial_step = kDefaultStep, Clock clock = {});

  std::string active_step;      // key of the pillar on screen
  std::string input_buffer;     // the command line's text
  std::string message;          // the status line
  std::size_t animation_index;  // transcript lines revealed so far
  TimePoint last_tick;          // when the last line was revealed or the reveal restarted

  // Restarts the reveal clock; with `reset` also hides every line again.
  void animate(bool reset = false);
  // Loads a pillar: its command replaces the command line, its transcript restarts.
  // A key outside STEPS throws std::out_of_range and changes nothing.
  void switch_to(std::string_view step_key);
  const ConsoleStep& current_step() const;
  // Reveals one more line when more than kRevealInterval has passed since last_tick, and
  // returns the revealed lines (the leading part of the pillar's transcript, in place).
  std::span<const TranscriptLine> visible_transcript();
  // Interprets input_buffer; true when the operator asked to leave.
  bool handle_command();
  // Loads the pillar `direction` places further along STEP_ORDER, wrapping around.
  void cycle_step(std::int64_t direction = 1);

 private:
  TimePoint now() const;
  Clock clock_;
};

}  // namespace corvane::console
