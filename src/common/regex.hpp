#pragma once
// Small wrapper over RE2 for patterns applied to outside input (tool output, logs,
// configuration). Linear-time matching; never use std::regex on such input.
//
// Patterns use RE2 syntax, which is Python's `re` syntax minus the features that need
// backtracking. Differences to keep in mind when carrying a Python pattern over:
//  - no lookahead/lookbehind ((?=...), (?!...), (?<=...), (?<!...)), no backreferences
//    (\1, (?P=name)), no possessive or atomic groups, no conditionals; such patterns
//    throw RegexError;
//  - \d, \w, \s and \b are ASCII-only (Python's are Unicode-aware on str patterns), and
//    \s is [\t\n\f\r ] without \v;
//  - without `multiline`, '$' matches only at the very end of the text, while Python's
//    also matches just before a final "\n"; strip the text first (or use multiline);
//  - counted repetition is limited to {1000};
//  - Python's \Z is accepted and means end of text (RE2's \z);
//  - named groups are written (?P<name>...);
//  - after an empty match the scan moves on one character, so a non-empty match that
//    starts at the same position is not reported (Python 3.7+ would report it).
// Patterns and text are UTF-8. Ill-formed bytes in the text never fail or crash: they
// are matched by nothing except \C (any byte); a pattern that is not UTF-8 is invalid.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvane::common {

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RegexOptions {
  bool case_insensitive = false;
  bool multiline = false;  // ^ and $ match at line breaks (Python re.MULTILINE)
  bool dotall = false;     // . matches \n (Python re.DOTALL)
};

// One match: group 0 is the whole match; a group that did not take part is nullopt.
struct RegexMatch {
  std::vector<std::optional<std::string>> groups;
  size_t start = 0;  // byte offset of group 0 in the searched text
  size_t end = 0;
  // Text of group i; "" for a group that did not match; std::out_of_range past the last.
  const std::string& str(size_t i = 0) const;
  // Text of a named group; nullopt when it did not match or there is no such name.
  std::optional<std::string> group(std::string_view name) const;
  std::vector<std::string> names;  // capture group names by index ("" for unnamed)
};

// Compiled once, then usable from several threads at the same time.
class Regex {
 public:
  // Throws RegexError for a pattern RE2 cannot compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.search: first match anywhere.
  std::optional<RegexMatch> search(std::string_view text) const;
  // re.match: match anchored at the start.
  std::optional<RegexMatch> match(std::string_view text) const;
  // re.fullmatch.
  std::optional<RegexMatch> fullmatch(std::string_view text) const;
  bool contains_match(std::string_view text) const { return search(text).has_value(); }
  // re.finditer: non-overlapping matches left to right (an empty match advances one char).
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // re.sub with a literal replacement (no group references).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // re.sub with a function: each match is replaced by what `fn` returns for it.
  std::string replace_all(std::string_view text, const std::function<std::string(const RegexMatch&)>& fn) const;
  const std::string& pattern() const { return pattern_; }
  // Number of capture groups, not counting group 0.
  size_t group_count() const;

  // re.escape: `text` as a pattern that matches it literally.
  static std::string escape(std::string_view text);

 private:
  std::optional<RegexMatch> run(std::string_view text, size_t from, int anchor) const;

  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> names_;
};

}  // namespace corvane::common
