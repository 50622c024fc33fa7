#pragma once
// The plain-text form of one console pillar: headline, session, command, whole transcript,
// why it matters and the market gap; no colours, frames or terminal control.
#include <string>
#include <string_view>

namespace corvane::console {

// The snapshot of pillar `step_key` (compared exactly), lines joined by "\n" with no line feed
// after the last. Transcript "label" lines are upper-cased in brackets, every other line is
// indented by two blanks. Throws std::out_of_range (carrying the key) for any other key.
std::string snapshot_text(std::string_view step_key);

}  // namespace corvane::console
