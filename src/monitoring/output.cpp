#include "monitoring/output.hpp"

#include <algorithm>
#include <cstring>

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

using namespace std::string_view_literals;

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

// Where `word` (lower-case ASCII) stands in `line` in any letter case, from byte `from` on;
// npos when it does not.
std::size_t find_text(std::string_view line, std::string_view word, std::size_t from = 0) {
  if (line.size() < word.size() || from > line.size() - word.size()) return std::string_view::npos;
  // The bytes that fold onto the first letter: it and the one without bit 0x20 ('N' for 'n'),
  // each found with memchr; a first byte without that bit is never matched.
  const char first = word.front();
  if ((first & 0x20) == 0) return std::string_view::npos;
  const char other = static_cast<char>(first & ~0x20);
  const std::size_t last = line.size() - word.size();  // the last place a match can start
  const auto next_of = [&](char c, std::size_t at) {
    const void* hit = std::memchr(line.data() + at, c, last + 1 - at);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - line.data()) : std::string_view::npos;
  };
  std::size_t next_first = next_of(first, from);
  std::size_t next_other = next_of(other, from);
  while (next_first != std::string_view::npos || next_other != std::string_view::npos) {
    const std::size_t i = std::min(next_first, next_other);
    std::size_t j = 1;
    while (j < word.size() && (line[i + j] | 0x20) == word[j]) ++j;
    if (j == word.size()) return i;
    if (i == last) break;
    if (i == next_first) next_first = next_of(first, i + 1);
    if (i == next_other) next_other = next_of(other, i + 1);
  }
  return std::string_view::npos;
}

// Each place where `word` starts with a word boundary before it (and after it too when `whole`).
template <typename Visit>
bool each_word(std::string_view line, std::string_view word, bool whole, std::size_t from, Visit&& visit) {
  for (std::size_t at = find_text(line, word, from); at != std::string_view::npos; at = find_text(line, word, at + 1)) {
    // find_text folds a few signs onto letters ('\r' | 0x20 is '-'): the exact test decides.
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
  for (std::string_view place : {"on"sv, "at"sv, "in"sv, "for"sv, "gpu"sv, "device"sv, "rank"sv, "node"sv, "step"sv}) {
    if (text.size() == place.size() && word_text_at(text, 0, place)) return true;
  }
  return false;
}

// Words that make the mention a statement that the fault happened, not a counter's name, once
// another word follows them: CUDA's "uncorrectable ECC error encountered" says so whatever
// field comes after it ("... encountered retries: 0"). Right before the count ("NaN detected:
// 0"), or after a plural ("Uncorrectable ECC errors detected ..."), they still name a counter.
bool states_an_event(std::string_view text) {
  for (std::string_view verb : {"encountered"sv, "detected"sv, "occurred"sv, "found"sv, "seen"sv, "raised"sv}) {
    if (text.size() == verb.size() && word_text_at(text, 0, verb)) return true;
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
// another count, nullopt when no count follows. The count belongs to the name only when the
// separator before it does: not one inside a bracket opened after the name ("loss nan
// (skipped: 0)"), and, with `one_word_keys`, not an '=' written against a word of its own
// after a blank ("loss nan lr=0": "lr" is that zero's key).
std::optional<bool> count_after(std::string_view line, std::size_t end, bool one_word_keys) {
  std::size_t at = end;
  int depth = 0;  // brackets opened after the name and not closed
  bool blank = false;
  bool plural = false;  // the last word was a plural
  bool stated = false;  // a statement's verb has been read
  while (at < line.size()) {
    const char c = line[at];
    if (ascii_letter(c)) {
      std::size_t word_end = at;
      while (word_end < line.size() && ascii_letter(line[word_end])) ++word_end;
      const std::string_view word = line.substr(at, word_end - at);
      if (names_a_place(word) || stated) return std::nullopt;
      stated = states_an_event(word) && !plural;
      plural = word.size() > 1 && (word.back() | 0x20) == 's';
      at = word_end;
    } else if (c == '(' || c == '[') {
      ++depth;
      ++at;
    } else if (c == ')' || c == ']') {
      if (depth > 0) --depth;  // else it closes a bracket the name stands in: "(nan/inf) iterations"
      ++at;
    } else if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '/') {
      blank = blank || c == ' ' || c == '\t';
      ++at;
    } else {
      break;
    }
  }
  if (at >= line.size() || (line[at] != ':' && line[at] != '=')) return std::nullopt;
  if (depth > 0) return std::nullopt;
  if (one_word_keys && line[at] == '=' && blank && line[at - 1] != ' ' && line[at - 1] != '\t') return std::nullopt;
  return number_is_zero(line, past_space(line, at + 1));
}

// Whether the mention of a fault word at bytes [start, end) of `line` is a counter that reads
// zero, or a "no ..." statement: what a healthy run prints about the fault it did not have.
//   - a counter's name, then ':' or '=' and a count of zero: "number of nan iterations:   0",
//     "Uncorrectable ECC errors: 0", "ECC uncorrectable errors = 0";
//   - "no" or "zero" right before it: "no uncorrectable ECC errors found";
//   - a count of zero right before it, counting a plural: "0 uncorrectable ECC errors".
// Anything else, a count above zero included, is read as the fault it names. A counter's name
// goes on with letters, blanks and "-_/()[]" only: a number, a place ("on GPU", "at step"), a
// statement ("error encountered") or any other sign ends it, and then what follows is no count
// of the fault; nor is a count in another field (see count_after).
// The mention as a counter: `zero` as reads_zero (below) says, `counted` when a count follows
// its name (zero or not).
struct CounterReading {
  bool zero = false;
  bool counted = false;
};

CounterReading read_counter(std::string_view line, std::size_t start, std::size_t end, bool one_word_keys) {
  if (const auto zero = count_after(line, end, one_word_keys)) return {*zero, true};
  // Before it, past blanks: "no", "zero" or a count.
  std::size_t before = start;
  while (before > 0 && (line[before - 1] == ' ' || line[before - 1] == '\t')) --before;
  if (before == start) return {};
  std::size_t word_start = before;
  while (word_start > 0 && ascii_letter(line[word_start - 1])) --word_start;
  if (word_start < before) {
    if (word_before(line, word_start)) return {};
    const std::string_view prior = line.substr(word_start, before - word_start);
    return {(prior.size() == 2 && word_text_at(prior, 0, "no")) ||
            (prior.size() == 4 && word_text_at(prior, 0, "zero"))};
  }
  std::size_t digits_start = before;
  while (digits_start > 0 && line[digits_start - 1] >= '0' && line[digits_start - 1] <= '9') --digits_start;
  if (digits_start == before || word_before(line, digits_start)) return {};
  if (digits_start > 0 && line[digits_start - 1] == '.') return {};  // "1.0 ..."
  return {number_is_zero(line, digits_start).value_or(false) && plural_follows(line, end)};
}

bool reads_zero(std::string_view line, std::size_t start, std::size_t end, bool one_word_keys = false) {
  return read_counter(line, start, end, one_word_keys).zero;
}

// Whether `line` holds `word` (lower-case ASCII) in any letter case. Every rule needs one of
// its words, so most lines are settled without reading them further.
bool has_word(std::string_view line, std::string_view word) { return find_text(line, word) != std::string_view::npos; }

bool blank_at(std::string_view line, std::size_t at) { return line[at] == ' ' || line[at] == '\t'; }

// Whether the word at [at, end) is one part of a hyphenated name, "check-inf" or "inf-check"
// (Megatron-LM's timer "optimizer-unscale-and-check-inf"): a name, not a value. A sign after a
// blank or a separator ("loss: -inf", "loss=-inf") joins nothing.
bool in_hyphenated_name(std::string_view line, std::size_t at, std::size_t end) {
  if (at >= 2 && line[at - 1] == '-' && word_before(line, at - 1)) return true;
  return end + 1 < line.size() && line[end] == '-' && word_at(line, end + 1);
}

// Where a sign written against the word at `at` starts ("-inf"), else `at`.
std::size_t sign_start(std::string_view line, std::size_t at) {
  return at > 0 && (line[at - 1] == '-' || line[at - 1] == '+') ? at - 1 : at;
}

// Whether the infinity at [at, end) is the old side of a comparison, the best-so-far value a
// checkpoint or early-stopping callback starts from: "improved from inf to 0.52", "from -inf
// to 0.81", "decreased (inf --> 0.6931)". What it went to is judged on its own.
bool starting_point(std::string_view line, std::size_t at, std::size_t end) {
  const std::size_t next = past_space(line, end);
  for (std::string_view arrow : {"-->"sv, "->"sv, "=>"sv, "\u2192"sv}) {
    if (line.substr(next).starts_with(arrow)) return true;
  }
  if (next == end || !word_text_at(line, next, "to") || word_at(line, next + 2)) return false;
  std::size_t before = sign_start(line, at);
  while (before > 0 && blank_at(line, before - 1)) --before;
  return before < sign_start(line, at) && before >= 4 && word_text_at(line, before - 4, "from") &&
         !word_before(line, before - 4);
}

// Whether the word at [at, end) stands where a value stands: after ':' or '=' ("loss=nan",
// "'grad_norm': inf", "loss: -inf"), or alone in brackets ("[INF]"). A count later on the line
// is then another field's, never this value's.
bool stands_as_value(std::string_view line, std::size_t at, std::size_t end) {
  std::size_t before = sign_start(line, at);
  if (before > 0 && (line[before - 1] == '[' || line[before - 1] == '(') && end < line.size() &&
      (line[end] == ']' || line[end] == ')')) {
    return true;
  }
  while (before > 0 && blank_at(line, before - 1)) --before;
  return before > 0 && (line[before - 1] == ':' || line[before - 1] == '=');
}

bool key_char(char c) { return ascii_word(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// The key of the value that starts at byte `at`, in lower case: the words right before it, past
// blanks, a ':' or '=' and quotes ("grad norm: nan", "'grad_norm': inf", "grad_norm=inf",
// "grad norm inf"). At most four words; a number, another NaN/Inf or any other sign ends it
// ("lm loss: 7.1 grad norm: inf" gives "grad norm"; a colour's "\x1b[33mgrad_norm: inf" gives
// "33mgrad_norm").
std::string key_before(std::string_view line, std::size_t at) {
  std::size_t pos = sign_start(line, at);
  while (pos > 0 && blank_at(line, pos - 1)) --pos;
  if (pos > 0 && (line[pos - 1] == ':' || line[pos - 1] == '=')) --pos;
  while (pos > 0 && blank_at(line, pos - 1)) --pos;
  while (pos > 0 && (line[pos - 1] == '\'' || line[pos - 1] == '"')) --pos;
  std::string key;
  for (int words = 0; words < 4; ++words) {
    std::size_t start = pos;
    while (start > 0 && key_char(line[start - 1])) --start;
    if (start == pos) break;
    const std::string_view word = line.substr(start, pos - start);
    const bool number = word.find_first_not_of("0123456789.-+eE") == std::string_view::npos;
    const bool non_finite = (word.size() == 3 && (word_text_at(word, 0, "nan") || word_text_at(word, 0, "inf"))) ||
                            (word.size() == 8 && word_text_at(word, 0, "infinity"));
    if (number || non_finite) break;
    std::string lowered(word);
    for (char& c : lowered) c = lower(c);
    key = key.empty() ? lowered : lowered + " " + key;
    pos = start;
    if (pos == 0 || !blank_at(line, pos - 1)) break;
    while (pos > 0 && blank_at(line, pos - 1)) --pos;
  }
  return key;
}

// Whether a key names a gradient norm: "grad norm", "grad_norm", "gradient norm",
// "grad_2.0_norm_total" (Lightning), "gnorm".
bool grad_norm_key(std::string_view key) {
  const std::size_t last = key.rfind(' ');
  const std::string_view last_word = last == std::string_view::npos ? key : key.substr(last + 1);
  if (last_word.find("norm") == std::string_view::npos) return false;
  return key.find("grad") != std::string_view::npos || last_word == "gnorm";
}

// Whether a key names a loss: "loss", "lm loss", "train_loss", "loss_bbox", "eval_loss".
bool loss_key(std::string_view key) {
  const std::size_t last = key.rfind(' ');
  const std::string_view last_word = last == std::string_view::npos ? key : key.substr(last + 1);
  return last_word.find("loss") != std::string_view::npos;
}

// Configuration dumps. Trainers print their settings when they start, and a setting may well be
// infinite (Hugging Face's and accelerate's DeepSpeed set "steps_per_print" to inf). Settings
// stand in these shapes:
//   - "name ....... value": DeepSpeed's and Megatron-LM's dumps ("steps_per_print ....... inf"),
//     the value the rest of the line, a bracketed one ("{'init_scale': inf}") included;
//   - a quoted name's member alone on its line ("steps_per_print": inf,): DeepSpeed's JSON part,
//     Lightning's hyper-parameters, a pretty-printed Python dict;
//   - "name=value," alone on its line: Hugging Face's TrainingArguments, one setting a line;
//   - a keyword of a record's listing: "Namespace(..., max_update=inf, ...)" (fairseq);
//   - YAML's own spelling, "name: .inf" (NeMo's and Lightning's YAML).
// A launcher's label may come first ("[rank0]: ", "0: ", "worker-0: "). The name of a training
// metric keeps its value a reading in any of them: a loss, a gradient norm, a perplexity, unless
// a word of the name makes it a setting of one ("max_grad_norm", "min_loss_scale").

// Whether a setting's name (any letter case) names a training metric.
bool metric_name(std::string_view name) {
  std::string text(name);
  for (char& c : text) c = ascii_word(static_cast<unsigned char>(c)) && c != '_' ? lower(c) : ' ';
  bool metric = false;
  for (const std::string& word : common::split(text, " ")) {
    if (word.empty()) continue;
    for (std::string_view setting :
         {"max"sv, "min"sv, "clip"sv, "clipping"sv, "init"sv, "initial"sv, "scale"sv, "scaler"sv, "window"sv,
          "threshold"sv, "limit"sv, "target"sv, "weight"sv, "type"sv, "patience"sv}) {
      if (word == setting) return false;
    }
    if (word.find("loss") != std::string::npos || word == "ppl" || word.find("perplexity") != std::string::npos) {
      metric = true;
    }
  }
  std::string joined(name);
  for (char& c : joined) c = lower(c);
  return metric || grad_norm_key(joined);
}

// Past blanks, an optional ',' (required with `comma`) and blanks: whether the line ends there.
bool ends_after(std::string_view line, std::size_t at, bool comma) {
  at = past_space(line, at);
  if (at < line.size() && line[at] == ',') {
    at = past_space(line, at + 1);
  } else if (comma) {
    return false;
  }
  return at == line.size();
}

// The end of a name of [A-Za-z0-9_.-] that starts at byte `at`.
std::size_t past_name(std::string_view line, std::size_t at) {
  while (at < line.size() && key_char(line[at])) ++at;
  return at;
}

// A launcher's label at byte `at` ("[rank0]:", "0:", "worker-0:", "[1,0]<stdout>:"), then
// blanks: where the text after it starts, else nullopt.
std::optional<std::size_t> past_label(std::string_view line, std::size_t at) {
  std::size_t end = at;
  while (end < line.size() && !blank_at(line, end)) {
    if (line[end] == '"' || line[end] == '\'' || line[end] == '=') return std::nullopt;
    ++end;
  }
  if (end == at || end == line.size() || line[end - 1] != ':') return std::nullopt;
  return past_space(line, end);
}

// The setting's name when the value at [value, end) stands alone in a line's text that starts
// at byte `body`, as a quoted name's member, "name=value," or YAML's "name: .inf".
std::optional<std::string_view> lone_setting(std::string_view line, std::size_t body, std::size_t value,
                                             std::size_t end) {
  if (body >= line.size()) return std::nullopt;
  const char quote = line[body];
  if (quote == '"' || quote == '\'') {
    const std::size_t close = line.find(quote, body + 1);
    if (close == std::string_view::npos || close == body + 1) return std::nullopt;
    std::size_t pos = past_space(line, close + 1);
    if (pos >= line.size() || line[pos] != ':') return std::nullopt;
    pos = past_space(line, pos + 1);
    std::size_t after = end;
    if (pos < value && pos + 1 == value && (line[pos] == '"' || line[pos] == '\'')) {
      if (end >= line.size() || line[end] != line[pos]) return std::nullopt;
      after = end + 1;
    } else if (pos != value) {
      return std::nullopt;
    }
    if (!ends_after(line, after, false)) return std::nullopt;
    return line.substr(body + 1, close - body - 1);
  }
  const std::size_t name_end = past_name(line, body);
  if (name_end == body || name_end >= line.size()) return std::nullopt;
  const std::string_view name = line.substr(body, name_end - body);
  if (line[name_end] == '=' && name_end + 1 == value && ends_after(line, end, true)) return name;
  if (line[name_end] != ':') return std::nullopt;
  const std::size_t pos = past_space(line, name_end + 1);
  if (pos == name_end + 1 || pos >= value) return std::nullopt;
  // YAML writes ".inf", "-.inf" and ".nan".
  const std::string_view spelled = line.substr(pos, value - pos);
  if (spelled != "." && spelled != "-." && spelled != "+.") return std::nullopt;
  if (past_space(line, end) != line.size()) return std::nullopt;
  return name;
}

// The first " ." of `line` that starts at or after byte `from` and before byte `limit`; npos when
// there is none. Found from the dots, which training lines hold fewer of than blanks (a two-byte
// find looks again after every blank).
std::size_t leader_at(std::string_view line, std::size_t from, std::size_t limit) {
  const std::size_t stop = std::min(limit == std::string_view::npos ? limit : limit + 1, line.size());
  for (std::size_t dot = from + 1; dot < stop; ++dot) {
    dot = line.find('.', dot);
    if (dot >= stop) break;
    if (line[dot - 1] == ' ') return dot - 1;
  }
  return std::string_view::npos;
}

// The first " ." of a line, looked for once for all the values of the line: each value's look
// goes on from where the last one stopped.
struct FirstLeader {
  std::size_t searched = 0;                 // no " ." starts before this byte...
  std::size_t at = std::string_view::npos;  // ...but the one here, once found

  // The first " ." that starts before byte `limit`, npos when none does.
  std::size_t before(std::string_view line, std::size_t limit) {
    if (at == std::string_view::npos && searched < limit) {
      at = leader_at(line, searched, limit);
      searched = limit;
    }
    return at < limit ? at : std::string_view::npos;
  }
};

// The setting's name when the value at [value, end) follows a dotted leader ("name ....... ").
std::optional<std::string_view> dotted_setting(std::string_view line, std::size_t value, std::size_t end,
                                               FirstLeader& first) {
  for (std::size_t at = first.before(line, value); at != std::string_view::npos; at = leader_at(line, at + 1, value)) {
    std::size_t dots = at + 1;
    while (dots < line.size() && line[dots] == '.') ++dots;
    if (dots >= line.size() || !blank_at(line, dots)) continue;
    const std::size_t start = past_space(line, dots);
    std::size_t name_end = at;
    while (name_end > 0 && blank_at(line, name_end - 1)) --name_end;
    std::size_t name_start = name_end;
    while (name_start > 0 && key_char(line[name_start - 1])) --name_start;
    if (name_start == name_end || (name_start > 0 && !blank_at(line, name_start - 1))) continue;
    const std::string_view name = line.substr(name_start, name_end - name_start);
    if (start == value) {
      if (past_space(line, end) == line.size()) return name;
      return std::nullopt;
    }
    // A bracketed value: the rest of the line, its closing bracket last.
    const char open = line[start];
    const char close = open == '{' ? '}' : open == '[' ? ']' : open == '(' ? ')' : '\0';
    std::size_t last = line.size();
    while (last > start && blank_at(line, last - 1)) --last;
    if (close != '\0' && last > end && line[last - 1] == close) return name;
    return std::nullopt;
  }
  return std::nullopt;
}

// The keyword's name when the value at [value, end) is a keyword argument of a record's listing:
// "Namespace(lr=0.1, max_update=inf)", "TrainingArguments(..., max_grad_norm=inf, ...)".
std::optional<std::string_view> keyword_setting(std::string_view line, std::size_t value, std::size_t end) {
  if (value == 0 || line[value - 1] != '=') return std::nullopt;
  const std::size_t name_end = value - 1;
  std::size_t name_start = name_end;
  while (name_start > 0 && ascii_word(static_cast<unsigned char>(line[name_start - 1]))) --name_start;
  if (name_start == name_end) return std::nullopt;
  const std::size_t after = past_space(line, end);
  if (after >= line.size() || (line[after] != ',' && line[after] != ')')) return std::nullopt;
  std::size_t before = name_start;
  while (before > 0 && blank_at(line, before - 1)) --before;
  if (before == 0 || (line[before - 1] != ',' && line[before - 1] != '(')) return std::nullopt;
  // The bracket the keyword stands in: a '(' right after a record's name.
  int depth = 0;
  for (std::size_t i = name_start; i-- > 0;) {
    const char c = line[i];
    if (c == ')' || c == ']' || c == '}') {
      ++depth;
    } else if (c == '(' || c == '[' || c == '{') {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (c == '(' && i > 0 && ascii_word(static_cast<unsigned char>(line[i - 1]))) {
        return line.substr(name_start, name_end - name_start);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether the word at [at, end) is the value of a setting in a configuration dump, not of a
// training metric (see above). `first_leader`: kept by the caller for all the values of the line.
bool listed_setting(std::string_view line, std::size_t at, std::size_t end, FirstLeader& first_leader) {
  const std::size_t value = sign_start(line, at);
  std::optional<std::string_view> name = dotted_setting(line, value, end, first_leader);
  if (!name) name = keyword_setting(line, value, end);
  std::size_t body = past_space(line, 0);
  for (int labels = 0; !name && labels < 3; ++labels) {
    name = lone_setting(line, body, value, end);
    const auto next = past_label(line, body);
    if (!next || *next >= value) break;
    body = *next;
  }
  return name && !metric_name(*name);
}

// Whether a key names a loss whose value the line states in words: a loss key, or one followed
// by a verb that gives its value ("Loss is NaN", "train loss became nan", "loss was inf").
bool loss_stated_key(std::string_view key) {
  if (loss_key(key)) return true;
  const std::size_t last = key.rfind(' ');
  if (last == std::string_view::npos) return false;
  const std::string_view verb = key.substr(last + 1);
  if (verb != "is" && verb != "was" && verb != "are" && verb != "were" && verb != "became" && verb != "becomes") {
    return false;
  }
  const std::string_view subject = key.substr(0, last);
  const std::size_t word = subject.rfind(' ');
  // A loss, not a loss scale ("loss_scale is inf").
  return loss_key(subject) && metric_name(word == std::string_view::npos ? subject : subject.substr(word + 1));
}

// Whether a loss key follows the word that ends at byte `end` ("NaN loss detected").
bool loss_word_after(std::string_view line, std::size_t end) {
  const std::size_t start = past_space(line, end);
  if (start == end) return false;
  std::size_t stop = start;
  while (stop < line.size() && key_char(line[stop])) ++stop;
  std::string word(line.substr(start, stop - start));
  for (char& c : word) c = lower(c);
  return loss_key(word) && metric_name(word);
}

// The value that ends right before byte `end` of `line` (past blanks): a number ("0.3922",
// "1.5E-04") or NaN/Inf, with its sign.
struct ValueBefore {
  std::size_t start = 0;
  bool finite = false;
};

std::optional<ValueBefore> value_ending_at(std::string_view line, std::size_t end) {
  while (end > 0 && blank_at(line, end - 1)) --end;
  std::size_t start = end;
  while (start > 0 && (key_char(line[start - 1]) || line[start - 1] == '+')) --start;
  std::string_view body = line.substr(start, end - start);
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  const bool non_finite = (body.size() == 3 && (word_text_at(body, 0, "nan") || word_text_at(body, 0, "inf"))) ||
                          (body.size() == 8 && word_text_at(body, 0, "infinity"));
  const bool number = (body.front() == '.' || (body.front() >= '0' && body.front() <= '9')) &&
                      body.find_first_not_of("0123456789.-+eE") == std::string_view::npos;
  if (!non_finite && !number) return std::nullopt;
  return ValueBefore{start, number};
}

// The current value of a key that the word at [at, end) follows in round brackets, after a
// blank, as "current (average since the start)" loggers print each reading: "grad_norm: 0.3922
// (nan)", "loss: nan (nan)". The value must be a key's (a ':' or '=' before it). Square
// brackets hold a value of their own ("skipped=0 [INF]").
std::optional<ValueBefore> value_before_bracket(std::string_view line, std::size_t at, std::size_t end) {
  const std::size_t open = sign_start(line, at);
  if (open == 0 || end >= line.size()) return std::nullopt;
  if (line[open - 1] != '(' || line[end] != ')' || open < 2 || !blank_at(line, open - 2)) return std::nullopt;
  const auto value = value_ending_at(line, open - 1);
  if (!value) return std::nullopt;
  std::size_t before = value->start;
  while (before > 0 && blank_at(line, before - 1)) --before;
  if (before == 0 || (line[before - 1] != ':' && line[before - 1] != '=')) return std::nullopt;
  return value;
}

// The loss scale a line reports: the number after "scale" ("current scale is: 32768.0",
// "loss scale: 1.0", "loss_scale=0.5").
std::optional<double> scale_reading(std::string_view line) {
  for (std::size_t at = find_text(line, "scale"); at != std::string_view::npos; at = find_text(line, "scale", at + 1)) {
    std::size_t pos = past_space(line, at + 5);
    if (word_text_at(line, pos, "is") && !word_at(line, pos + 2)) pos = past_space(line, pos + 2);
    if (pos < line.size() && (line[pos] == ':' || line[pos] == '=')) pos = past_space(line, pos + 1);
    std::size_t end = pos;
    while (end < line.size() &&
           ((line[end] >= '0' && line[end] <= '9') || line[end] == '.' || ((line[end] | 0x20) == 'e' && end > pos) ||
            ((line[end] == '-' || line[end] == '+') && end > pos && (line[end - 1] | 0x20) == 'e'))) {
      ++end;
    }
    if (end == pos) continue;
    if (const auto value = common::parse_real(line.substr(pos, end - pos))) return value;
  }
  return std::nullopt;
}

// Whether the line is a loss scaler's report of a step it skipped because the gradients
// overflowed: it names the scale and that it goes down or the step is skipped (PaddlePaddle's
// "Found inf or nan of loss, current scale is: 32768.0, decrease to: 32768.0*0.5"). Such a
// step is no divergence, unless the scale has collapsed below 1: then the overflow is no longer
// one the scaler can absorb.
bool loss_scale_skip(std::string_view line) {
  if (find_text(line, "scale") == std::string_view::npos) return false;
  bool lowered = false;
  for (std::string_view verb : {"decreas"sv, "reduc"sv, "skip"sv, "lower"sv, "halv"sv, "backoff"sv, "back off"sv}) {
    if (find_text(line, verb) != std::string_view::npos) {
      lowered = true;
      break;
    }
  }
  if (!lowered) return false;
  const auto scale = scale_reading(line);
  return !scale || *scale >= 1.0;
}

// The NaN and infinity values of a line.
struct NonFinite {
  bool other = false;      // of a loss or any other reading
  bool grad_norm = false;  // of a gradient norm
};

// NaN or infinity as a value ("loss=nan", "grad norm: nan", "[INF]"), each judged by its own
// key; a value in brackets right after a key's value ("grad_norm: inf (nan)") is that key's.
// None: a running average in brackets beside a finite current value ("grad_norm: 0.3922
// (nan)": one skipped step keeps the average non-finite for the rest of the run), the word
// inside a counter's name that reads zero ("number of nan iterations:   0", see reads_zero), a
// part of a hyphenated name ("optimizer-unscale-and-check-inf: 3.21"), an infinity a comparison
// starts from ("improved from inf to 0.52"), the words of a loss scaler's skipped step ("Found
// inf or nan, current scale is: 32768.0, decrease to: ..."; see loss_scale_skip). NaN or Inf
// as a loss's value is one whatever follows it on the line ("loss nan lr: 0").
NonFinite non_finite_values(std::string_view line) {
  NonFinite found;
  std::optional<bool> scaler_skip;  // read once, when a mention needs it
  FirstLeader first_leader;         // likewise (see listed_setting)
  for (std::string_view word : {"nan"sv, "inf"sv, "infinity"sv}) {
    each_word(line, word, true, 0, [&](std::size_t at) {
      const std::size_t end = at + word.size();
      if (in_hyphenated_name(line, at, end)) return false;
      if (word != "nan"sv && starting_point(line, at, end)) return false;
      std::size_t key_at = at;
      const auto current = value_before_bracket(line, at, end);
      if (current) {
        if (current->finite) return false;
        key_at = current->start;
      }
      std::optional<std::string> key;
      if (!current && !stands_as_value(line, at, end)) {
        // A count above zero ("number of nan iterations: 2") is one whatever else the line says.
        const CounterReading counter = read_counter(line, at, end, true);
        if (counter.zero || !counter.counted) {
          key = key_before(line, key_at);
          // The value of a loss, unless the count is that of the name it ends ("steps with loss
          // nan: 0"): "loss nan lr: 0" gives the zero another key.
          const std::size_t next = past_space(line, end);
          const bool ends_the_name = next < line.size() && (line[next] == ':' || line[next] == '=');
          // A loss stated NaN in words ("Loss is NaN", "NaN loss detected") is the loss's value,
          // unless the words name a counter that reads zero ("NaN loss count: 0").
          const bool loss = loss_stated_key(*key) || (!counter.zero && loss_word_after(line, end));
          if (!loss || (counter.zero && ends_the_name)) {
            if (counter.zero) return false;
            if (!scaler_skip) scaler_skip = loss_scale_skip(line);
            if (*scaler_skip) return false;
          }
        }
      }
      // A setting's value in a configuration dump, looked at last: it is the dearest test, and
      // each one above that finds no value ends the same way.
      if (listed_setting(line, at, end, first_leader)) return false;
      if (!key) key = key_before(line, key_at);
      (grad_norm_key(*key) ? found.grad_norm : found.other) = true;
      return found.other;
    });
    if (found.other) break;
  }
  return found;
}

// Whether the line reports a finite gradient norm: a gradient norm's key ("grad_norm': 1.23",
// "grad norm: 0.98", "grad_norm=2.5") followed by a number.
bool has_finite_grad_norm(std::string_view line) {
  for (std::size_t at = find_text(line, "norm"); at != std::string_view::npos; at = find_text(line, "norm", at + 1)) {
    std::size_t end = at + 4;
    while (end < line.size() && key_char(line[end])) ++end;
    std::size_t pos = end;
    while (pos < line.size() && (line[pos] == '\'' || line[pos] == '"')) ++pos;
    pos = past_space(line, pos);
    if (pos < line.size() && (line[pos] == ':' || line[pos] == '=')) pos = past_space(line, pos + 1);
    if (pos < line.size() && (line[pos] == '-' || line[pos] == '+')) ++pos;
    if (pos >= line.size() || line[pos] < '0' || line[pos] > '9') continue;
    // The key is read the way key_before reads the key of a value standing at `pos`.
    if (grad_norm_key(key_before(line, pos))) return true;
  }
  return false;
}

// An uncorrectable-ECC word ("dbe", "double-bit", "uncorrectable") at or after byte `from`;
// calls `visit` with its first byte and the byte after it.
template <typename Visit>
bool each_uncorrectable(std::string_view line, std::size_t from, Visit&& visit) {
  for (std::string_view word : {"dbe"sv, "double-bit"sv, "uncorrectable"sv}) {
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

Json line_details(std::string_view line) {
  Json details = Json::object();
  details["line"] = clip_line(line);
  return details;
}

MonitorFinding divergence(std::string_view line) {
  return {std::string(kTrainingDivergence), std::string(kSeverityWarn), "Detected NaN/Inf in training output",
          line_details(line)};
}

// What one line holds: its findings (a non-finite gradient norm among them when `grad_norm`
// says so and no other value is non-finite, unless `hold_lone_norm`: the stream's classifier
// judges that one by the next report) and its non-finite values.
struct LineReading {
  std::vector<MonitorFinding> found;
  NonFinite non_finite;
};

LineReading read_line(std::string_view line, bool hold_lone_norm = false) {
  LineReading reading;
  auto& found = reading.found;
  const bool maybe_nan = has_word(line, "nan") || has_word(line, "inf");
  const bool maybe_xid = has_word(line, "xid");
  const bool maybe_ecc = has_word(line, "ecc");
  if (!maybe_nan && !maybe_xid && !maybe_ecc) return reading;
  auto with_line = [&] { return line_details(line); };
  if (maybe_nan) reading.non_finite = non_finite_values(line);
  if (reading.non_finite.other || (reading.non_finite.grad_norm && !hold_lone_norm)) found.push_back(divergence(line));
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
  return reading;
}

}  // namespace

std::vector<MonitorFinding> parse_output_line(std::string_view line) { return read_line(line).found; }

void OutputClassifier::classify(std::string_view line, const FindingSink& sink, bool refresh) {
  LineReading reading = read_line(line, true);
  const NonFinite& values = reading.non_finite;
  auto& found = reading.found;
  if (values.grad_norm && !values.other) {
    // Its divergence finding waits for the next report.
    if (held_ && refresh) {
      // The progress bar shows the waiting report again.
    } else if (held_) {
      sink(divergence(line));  // non-finite in two reports running
      held_.reset();
    } else {
      held_ = clip_line(line);
    }
  } else if (held_) {
    if (values.other) {
      held_.reset();  // this line's own finding says the run diverged
    } else if (has_finite_grad_norm(line)) {
      Json details = Json::object();
      details["line"] = std::move(*held_);
      held_.reset();
      sink({std::string(kTrainingDivergence), std::string(kSeverityInfo),
            "Gradient norm not finite in one report, finite in the next (a skipped mixed-precision step)",
            std::move(details)});
    }
  }
  for (auto& finding : found) sink(std::move(finding));
}

void OutputClassifier::finish(const FindingSink& sink) {
  if (!held_) return;
  sink(divergence(*held_));
  held_.reset();
}

}  // namespace corvane::monitoring
