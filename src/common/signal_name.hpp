#pragma once
// A signal's name as the system spells it ("SIGTERM"), for messages and summaries.
#include <string.h>

#include <optional>
#include <string>

namespace corvane::common {

// "SIG" and the system's abbreviation, nullopt for a number it has no name for (outside 1 to 64
// among them).
inline std::optional<std::string> signal_abbreviation(int signal) {
  const char* name = signal > 0 && signal <= 64 ? ::sigabbrev_np(signal) : nullptr;
  if (name == nullptr) return std::nullopt;
  return "SIG" + std::string(name);
}

// The name, or "signal N" for a number without one.
inline std::string signal_name(int signal) {
  return signal_abbreviation(signal).value_or("signal " + std::to_string(signal));
}

}  // namespace corvane::common
