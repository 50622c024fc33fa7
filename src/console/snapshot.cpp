#include "console/snapshot.hpp"

#include <vector>

#include "common/text.hpp"
#include "console/scenes.hpp"

namespace corvane::console {

std::string snapshot_text(std::string_view step_key) {
  const ConsoleStep& step = STEPS.at(step_key);
  std::vector<std::string> lines{
      "Corvane Operator Console",
      std::string(kWalkthroughNotice),
      "Step: " + step.title,
      "Session: " + step.session,
      "",
      "Command:",
      "  " + step.command,
      "",
      "Transcript:",
  };
  for (const auto& [tone, text] : step.transcript) {
    // The scene texts are ASCII apart from the middle dot and sigma, which have no case to map.
    lines.push_back(tone == "label" ? "  [" + common::to_upper_ascii(text) + "]" : "  " + text);
  }
  lines.insert(lines.end(), {"", "Why it matters:", "  " + step.summary, "", "Market gap:", "  " + step.gap});
  return common::join(lines, "\n");
}

}  // namespace corvane::console
