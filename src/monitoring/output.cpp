#include "monitoring/output.hpp"

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "environment/xid.hpp"

namespace corvane::monitoring {

std::string clip_line(std::string_view line) {
  if (line.size() <= kMaxStoredLineBytes) return std::string(line);
  std::size_t end = kMaxStoredLineBytes;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end));
}

namespace {

// The rules read a line the way Python's re reads text: a word boundary is a change between a
// word character (a letter or number of any script, or "_") and anything else, and white space
// is every character str.isspace() accepts (\v, U+0085, the no-break spaces, ...).

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the UTF-8 character `ch` (one well-formed character) is a word character.
bool unicode_word(std::string_view ch) {
  static const common::Regex re(R"([\p{L}\p{N}_])");
  return re.fullmatch(ch).has_value();
}

// Whether a word character ends right before byte `at` of `line`.
bool word_before(std::string_view line, std::size_t at) {
  if (at == 0) return false;
  const auto last = static_cast<unsigned char>(line[at - 1]);
  if (last < 0x80) return ascii_word(last);
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
  std::size_t next = start;
  common::utf8_next(line, next);
  // A byte that is not part of a well-formed character reads as an escaped byte: no word.
  return next == at && unicode_word(line.substr(start, at - start));
}

// Whether a word character starts at byte `at` of `line`.
bool word_at(std::string_view line, std::size_t at) {
  if (at >= line.size()) return false;
  const auto first = static_cast<unsigned char>(line[at]);
  if (first < 0x80) return ascii_word(first);
  std::size_t next = at;
  const char32_t cp = common::utf8_next(line, next);
  if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
  return unicode_word(line.substr(at, next - at));
}

// Whether `word` (lower-case ASCII) stands at byte `at`, in any letter case.
bool word_text_at(std::string_view line, std::size_t at, std::string_view word) {
  if (line.size() - at < word.size()) return false;
  for (std::size_t j = 0; j < word.size(); ++j) {
    if (lower(line[at + j]) != word[j]) return false;
  }
  return true;
}

// Each place where `word` starts with a word boundary before it (and after it too when `whole`).
template <typename Visit>
bool each_word(std::string_view line, std::string_view word, bool whole, std::size_t from, Visit&& visit) {
  for (std::size_t at = from; at + word.size() <= line.size(); ++at) {
    if (!word_text_at(line, at, word) || word_before(line, at)) continue;
    if (whole && word_at(line, at + word.size())) continue;
    if (visit(at)) return true;
  }
  return false;
}

// Past Python white space from byte `at`.
std::size_t past_space(std::string_view line, std::size_t at) {
  while (at < line.size()) {
    std::size_t next = at;
    if (!common::is_py_space(common::utf8_next(line, next))) break;
    at = next;
  }
  return at;
}

std::size_t past_digits(std::string_view line, std::size_t at) {
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  return at;
}

struct XidMention {
  std::string digits;
  std::string pci{};  // the device address of a kernel-style report
};

// "xid [error] <code>", or the kernel's "Xid (PCI:<address>): <code>" printed into the output.
std::optional<XidMention> xid_after(std::string_view line, std::size_t after_word) {
  const std::size_t at = past_space(line, after_word);
  if (at < line.size() && line[at] == '(') {
    const std::size_t close = line.find(')', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t pos = past_space(line, close + 1);
    if (pos >= line.size() || line[pos] != ':') return std::nullopt;
    pos = past_space(line, pos + 1);
    const std::size_t end = past_digits(line, pos);
    if (end == pos) return std::nullopt;
    std::string_view address = line.substr(at + 1, close - at - 1);
    if (word_text_at(address, 0, "pci:")) address.remove_prefix(4);
    return XidMention{std::string(line.substr(pos, end - pos)), std::string(address)};
  }
  if (word_text_at(line, at, "error")) {
    const std::size_t pos = past_space(line, at + 5);
    const std::size_t end = past_digits(line, pos);
    if (end > pos) return XidMention{std::string(line.substr(pos, end - pos))};
  }
  const std::size_t end = past_digits(line, at);
  if (end > at) return XidMention{std::string(line.substr(at, end - at))};
  return std::nullopt;
}

std::optional<XidMention> first_xid(std::string_view line) {
  std::optional<XidMention> found;
  each_word(line, "xid", false, 0, [&](std::size_t at) {
    found = xid_after(line, at + 3);
    return found.has_value();
  });
  return found;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Words that bring in a place or a time, not the rest of a counter's name: "nan at step: 0"
// names the step a NaN was seen at, "uncorrectable ECC error on GPU: 0" the GPU.
bool names_a_place(std::string_view text) {
  for (std::string_view place : {"on", "at", "in", "for", "gpu", "device", "rank", "node", "step"}) {
    if (text.size() == place.size() && word_text_at(text, 0, place)) return true;
  }
  return false;
}

// The number that stands at byte `at` ("0", "000", "0.0", "3"): whether it reads zero;
// nullopt when no number stands there ("0x1f", "0a", "1.2.3" are none; a full stop after it
// ends it).
std::optional<bool> number_is_zero(std::string_view line, std::size_t at) {
  const auto digit_at = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  std::size_t end = past_digits(line, at);
  if (end == at) return std::nullopt;
  bool zero = line.substr(at, end - at).find_first_not_of('0') == std::string_view::npos;
  if (end < line.size() && line[end] == '.' && digit_at(end + 1)) {
    const std::size_t fraction = end + 1;
    end = past_digits(line, fraction);
    zero = zero && line.substr(fraction, end - fraction).find_first_not_of('0') == std::string_view::npos;
  }
  if (word_at(line, end) || (end < line.size() && line[end] == '.' && digit_at(end + 1))) return std::nullopt;
  return zero;
}

// Whether the word that follows byte `at` (past blanks) is a plural ("errors", "iterations").
bool plural_follows(std::string_view line, std::size_t at) {
  at = past_space(line, at);
  std::size_t end = at;
  while (end < line.size() && ascii_letter(line[end])) ++end;
  return end - at > 1 && (line[end - 1] | 0x20) == 's' && !word_at(line, end);
}

// The count after a counter's name that ends at byte `end`: true when it reads zero, false for
// another count, nullopt when no count follows.
std::optional<bool> count_after(std::string_view line, std::size_t end) {
  std::size_t at = end;
  while (at < line.size()) {
    const char c = line[at];
    if (ascii_letter(c)) {
      std::size_t word_end = at;
      while (word_end < line.size() && ascii_letter(line[word_end])) ++word_end;
      if (names_a_place(line.substr(at, word_end - at))) return std::nullopt;
      at = word_end;
    } else if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '/' || c == '(' || c == ')' || c == '[' ||
               c == ']') {
      ++at;
    } else {
      break;
    }
  }
  if (at >= line.size() || (line[at] != ':' && line[at] != '=')) return std::nullopt;
  return number_is_zero(line, past_space(line, at + 1));
}

// Whether the mention of a fault word at bytes [start, end) of `line` is a counter that reads
// zero, or a "no ..." statement: what a healthy run prints about the fault it did not have.
//   - a counter's name, then ':' or '=' and a count of zero: "number of nan iterations:   0",
//     "Uncorrectable ECC errors: 0", "ECC uncorrectable errors = 0";
//   - "no" or "zero" right before it: "no uncorrectable ECC errors found";
//   - a count of zero right before it, counting a plural: "0 uncorrectable ECC errors".
// Anything else, a count above zero included, is read as the fault it names. A counter's name
// goes on with letters, blanks and "-_/()[]" only: a number, a place ("on GPU", "at step") or
// any other sign ends it, and then what follows is no count of the fault.
bool reads_zero(std::string_view line, std::size_t start, std::size_t end) {
  if (const auto zero = count_after(line, end)) return *zero;
  // Before it, past blanks: "no", "zero" or a count.
  std::size_t before = start;
  while (before > 0 && (line[before - 1] == ' ' || line[before - 1] == '\t')) --before;
  if (before == start) return false;
  std::size_t word_start = before;
  while (word_start > 0 && ascii_letter(line[word_start - 1])) --word_start;
  if (word_start < before) {
    if (word_before(line, word_start)) return false;
    const std::string_view prior = line.substr(word_start, before - word_start);
    return (prior.size() == 2 && word_text_at(prior, 0, "no")) || (prior.size() == 4 && word_text_at(prior, 0, "zero"));
  }
  std::size_t digits_start = before;
  while (digits_start > 0 && line[digits_start - 1] >= '0' && line[digits_start - 1] <= '9') --digits_start;
  if (digits_start == before || word_before(line, digits_start)) return false;
  if (digits_start > 0 && line[digits_start - 1] == '.') return false;  // "1.0 ..."
  return number_is_zero(line, digits_start).value_or(false) && plural_follows(line, end);
}

// A NaN or infinity that is a value ("loss=nan", "grad norm: nan", "[INF]"); the word inside a
// counter's name that reads zero ("number of nan iterations:   0") is none.
bool has_non_finite(std::string_view line) {
  for (std::string_view word : {"nan", "inf", "infinity"}) {
    if (each_word(line, word, true, 0, [&](std::size_t at) { return !reads_zero(line, at, at + word.size()); })) {
      return true;
    }
  }
  return false;
}

// An uncorrectable-ECC word ("dbe", "double-bit", "uncorrectable") at or after byte `from`;
// calls `visit` with its first byte and the byte after it.
template <typename Visit>
bool each_uncorrectable(std::string_view line, std::size_t from, Visit&& visit) {
  for (std::string_view word : {"dbe", "double-bit", "uncorrectable"}) {
    if (each_word(line, word, true, from, [&](std::size_t at) { return visit(at, at + word.size()); })) return true;
  }
  return false;
}

// "ecc" followed later on the line by an uncorrectable word, or (as CUDA and PyTorch put it,
// "uncorrectable ECC error encountered") an uncorrectable word right before "ecc"; a mention
// that counts zero of them, or says there are none, is no fault (see reads_zero).
bool has_uncorrectable_ecc(std::string_view line) {
  const bool ecc_then_word = each_word(line, "ecc", true, 0, [&](std::size_t ecc) {
    const std::size_t line_end = line.find('\n', ecc);
    return each_uncorrectable(line, ecc + 3, [&](std::size_t word, std::size_t end) {
      // "ECC uncorrectable" is one name, read from its start; a word far after "ecc" is read
      // from its own ("No ECC errors corrected; DBE detected" says no "no" about the DBE).
      const bool together = past_space(line, ecc + 3) == word;
      return end <= line_end && !reads_zero(line, together ? ecc : word, end);
    });
  });
  if (ecc_then_word) return true;
  return each_uncorrectable(line, 0, [&](std::size_t word, std::size_t end) {
    const std::size_t next = past_space(line, end);
    return next > end && word_text_at(line, next, "ecc") && !word_at(line, next + 3) &&
           !reads_zero(line, word, next + 3);
  });
}

// Whether `line` holds `word` (lower-case ASCII) in any letter case. Every rule needs one of
// its words, so most lines are settled without reading them further.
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
  if (maybe_nan && has_non_finite(line)) {
    found.push_back({std::string(kTrainingDivergence), std::string(kSeverityWarn),
                     "Detected NaN/Inf in training output", with_line()});
  }
  if (auto m = maybe_xid ? first_xid(line) : std::nullopt) {
    Json details = with_line();
    std::string code_text;
    std::string severity(kSeverityWarn);
    std::optional<std::string> action;
    if (auto code = common::parse_int(m->digits)) {
      code_text = std::to_string(*code);
      details["xid"] = *code;
      const environment::XidJudgement judged = environment::judge_xid(*code, line, environment::XidSetting::live);
      if (judged.critical) severity = kSeverityCritical;
      action = judged.recovery_action;
    } else {
      // Too long for 64 bits: never a known code; kept as its digits.
      const auto first = m->digits.find_first_not_of('0');
      code_text = first == std::string::npos ? "0" : m->digits.substr(first);
      details["xid"] = code_text;
    }
    if (!m->pci.empty()) details["pci_bus_id"] = clip_line(m->pci);
    if (action) details["recovery_action"] = *action;
    found.push_back({std::string(kXidCritical), severity,
                     "Detected XID " + code_text + (action ? " (" + *action + ")" : "") + " in job output",
                     std::move(details)});
  }
  if (maybe_ecc && has_uncorrectable_ecc(line)) {
    found.push_back({std::string(kEccDbe), std::string(kSeverityCritical),
                     "Detected ECC uncorrectable signal in job output", with_line()});
  }
  return found;
}

}  // namespace corvane::monitoring
