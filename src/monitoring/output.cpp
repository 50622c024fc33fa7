#include "monitoring/output.hpp"

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"

namespace corvane::monitoring {

std::string clip_line(std::string_view line) {
  if (line.size() <= kMaxStoredLineBytes) return std::string(line);
  std::size_t end = kMaxStoredLineBytes;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end));
}

namespace {

// Whether `line` holds `word` (lower-case ASCII) in any letter case. Every pattern below needs
// its word, so most lines are settled without running a pattern.
bool has_word(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  const char first = word.front();
  for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
    if ((line[i] | 0x20) != first) continue;
    std::size_t j = 1;
    while (j < word.size() && (line[i + j] | 0x20) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

}  // namespace

std::vector<MonitorFinding> parse_output_line(std::string_view line) {
  std::vector<MonitorFinding> found;
  const bool maybe_nan = has_word(line, "nan") || has_word(line, "inf");
  const bool maybe_xid = has_word(line, "xid");
  const bool maybe_ecc = has_word(line, "ecc");
  if (!maybe_nan && !maybe_xid && !maybe_ecc) return found;
  auto with_line = [&] {
    Json details = Json::object();
    details["line"] = clip_line(line);
    return details;
  };
  if (maybe_nan && nan_inf_pattern().contains_match(line)) {
    found.push_back({std::string(kTrainingDivergence), std::string(kSeverityWarn),
                     "Detected NaN/Inf in training output", with_line()});
  }
  if (auto m = maybe_xid ? xid_pattern().search(line) : std::nullopt) {
    const std::string& digits = m->str(1);
    Json details = with_line();
    std::string code_text;
    std::string severity(kSeverityWarn);
    if (auto code = common::parse_int(digits)) {
      code_text = std::to_string(*code);
      details["xid"] = *code;
      if (is_critical_xid(*code)) severity = kSeverityCritical;
    } else {
      // Too long for 64 bits: never a known code; kept as its digits.
      const auto first = digits.find_first_not_of('0');
      code_text = first == std::string::npos ? "0" : digits.substr(first);
      details["xid"] = code_text;
    }
    found.push_back(
        {std::string(kXidCritical), severity, "Detected XID " + code_text + " in job output", std::move(details)});
  }
  if (maybe_ecc && ecc_pattern().contains_match(line)) {
    found.push_back({std::string(kEccDbe), std::string(kSeverityCritical),
                     "Detected ECC uncorrectable signal in job output", with_line()});
  }
  return found;
}

}  // namespace corvane::monitoring
