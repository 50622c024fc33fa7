#pragma once
// The console's three scripted walkthroughs ("pillars"): one fixed scene record each, the table
// of them keyed by pillar, and the order in which they are listed and numbered. Built once when
// the program starts and only read afterwards; no terminal library is needed for any of it.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::console {

// Tones: readout cards use "good", "warn", "bad"; transcript lines use "command", "note",
// "label", "normal", "good", "warn", "bad". A tone picks the colour role of the same name.
struct StatusCard {
  std::string tone;
  std::string title;
  std::string body;
  bool operator==(const StatusCard&) const = default;
};

struct DifferenceCard {
  std::string title;
  std::string body;
  bool operator==(const DifferenceCard&) const = default;
};

struct TranscriptLine {
  std::string tone;
  std::string text;
  bool operator==(const TranscriptLine&) const = default;
};

// One pillar's scene. Every field is given when the record is made and none can change later.
class ConsoleStep {
 public:
  ConsoleStep(std::string key, std::string title, std::string session, std::string summary, std::string gap,
              std::string command, std::vector<std::string> commands, std::vector<StatusCard> status,
              std::vector<DifferenceCard> differences, std::vector<TranscriptLine> transcript);

  const std::string key;                          // "testing", "monitoring" or "trust"
  const std::string title;                        // headline
  const std::string session;                      // short session name, the transcript pane's frame title
  const std::string summary;                      // why the pillar matters
  const std::string gap;                          // what comparable outside offerings lack
  const std::string command;                      // the main command line, without a prompt sign
  const std::vector<std::string> commands;        // suggested commands; the first is `command`
  const std::vector<StatusCard> status;           // readout cards
  const std::vector<DifferenceCard> differences;  // difference cards
  const std::vector<TranscriptLine> transcript;   // canned session, one entry a line

  bool operator==(const ConsoleStep&) const = default;
};

// The scene table: pillar key -> scene, iterated in the order it was built.
class StepTable {
 public:
  explicit StepTable(std::vector<ConsoleStep> steps);
  // The table `build` gives, built on first use (not while the program starts).
  explicit StepTable(std::vector<ConsoleStep> (*build)());

  // The scene of `key`, compared exactly (letter case included). Throws std::out_of_range
  // whose message carries the key when there is none.
  const ConsoleStep& at(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return steps().size(); }
  std::vector<ConsoleStep>::const_iterator begin() const { return steps().begin(); }
  std::vector<ConsoleStep>::const_iterator end() const { return steps().end(); }

 private:
  const std::vector<ConsoleStep>& steps() const;

  std::vector<ConsoleStep> (*build_)() = nullptr;
  mutable std::once_flag built_;
  mutable std::vector<ConsoleStep> steps_;
};

// "testing", "monitoring", "trust".
// Said on the console's first screen and at the top of every snapshot: what it shows is a
// script, not this cluster.
inline constexpr std::string_view kWalkthroughNotice =
    "Scripted walkthrough with example nodes and output: nothing here is read from this cluster.";
// The same in the console's narrow left pane, where the full-screen console opens.
inline constexpr std::string_view kWalkthroughShortNotice =
    "A scripted walkthrough with example data, not this cluster.";

extern const StepTable STEPS;
// The pillars in display order; a pillar's position plus one is its number key.
extern const std::vector<std::string> STEP_ORDER;

}  // namespace corvane::console
