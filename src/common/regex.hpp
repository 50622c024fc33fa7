#pragma once
// Small wrapper over RE2 for patterns applied to outside input (tool output, logs,
// configuration). Linear-time matching; never use std::regex on such input.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace re2 { class RE2; }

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
  const std::string& str(size_t i = 0) const;  // "" for a group that did not match
  std::optional<std::string> group(std::string_view name) const;
  std::vector<std::string> names;  // capture group names by index ("" for unnamed)
};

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
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace corvane::common
