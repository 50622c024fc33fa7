/*
 * Rewrites a pattern to RE2's spelling and compiles it once in the constructor, which also records
 * the group names by index. search(), match() and fullmatch() differ only in the anchor they hand
 * to run(), which copies the groups out of RE2's views, so a result outlives the searched text.
 * find_all() repeats run() from a moving offset, and both replace_all() forms are built on its
 * matches.
 */
#include "common/regex.hpp"

#include <re2/re2.h>

#include "common/text.hpp"

namespace corvane::common {

namespace {

const std::string kEmpty;

// Carries Python spellings RE2 lacks over to RE2's: \Z (end of text) becomes \z.
// Escapes are walked pairwise so "\\Z" (a backslash, then Z) is left alone, and \Q...\E
// literal runs are copied untouched.
std::string to_re2_syntax(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out += p[i];
      continue;
    }
    const char next = p[i + 1];
    if (next == 'Z') {
      out += "\\z";
      ++i;
    } else if (next == 'Q') {
      // The run is copied whole because a \Z inside it is literal text; without a closing \E it
      // reaches the end of the pattern. i stops on the last copied character, as the loop adds
      // one.
      const size_t end = p.find("\\E", i + 2);
      const size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop - 1;
    } else {
      out += p[i];
      out += next;
      ++i;
    }
  }
  return out;
}

}  // namespace

const std::string& RegexMatch::str(size_t i) const {
  const auto& g = groups.at(i);
  return g ? *g : kEmpty;
}

std::optional<std::string> RegexMatch::group(std::string_view name) const {
  for (size_t i = 0; i < names.size() && i < groups.size(); ++i) {
    // Unnamed groups, group 0 among them, hold "" in names, so asking for an empty name must not
    // find them.
    if (!names[i].empty() && names[i] == name) return groups[i];
  }
  return std::nullopt;
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(!options.case_insensitive);
  opts.set_dot_nl(options.dotall);
  std::string translated = to_re2_syntax(pattern);
  if (options.multiline) translated.insert(0, "(?m)");
  re_ = std::make_unique<RE2>(translated, opts);
  if (!re_->ok()) {
    throw RegexError("invalid regular expression '" + pattern_ + "': " + re_->error());
  }
  // One slot more than there are capture groups, so that index 0 stands for the whole match as in
  // RegexMatch::groups.
  names_.assign(static_cast<size_t>(re_->NumberOfCapturingGroups()) + 1, std::string());
  for (const auto& [index, name] : re_->CapturingGroupNames()) {
    if (index >= 0 && static_cast<size_t>(index) < names_.size()) names_[index] = name;
  }
}

// Defined here, where RE2 is a complete type, as unique_ptr needs that to delete it; the header
// only declares the class.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::group_count() const { return names_.size() - 1; }

std::optional<RegexMatch> Regex::run(std::string_view text, size_t from, int anchor) const {
  // A default string_view has no storage; give RE2 a real (empty) buffer so an empty match
  // is not mistaken for a group that did not take part.
  if (text.data() == nullptr) text = std::string_view("");
  const size_t n = names_.size();
  std::vector<re2::StringPiece> sub(n);
  const re2::StringPiece whole(text.data(), text.size());
  // The whole text goes in with an offset, not a cut-off tail, so ^ and \b at `from` still take
  // account of what comes before.
  if (!re_->Match(whole, from, text.size(), static_cast<RE2::Anchor>(anchor), sub.data(), static_cast<int>(n))) {
    return std::nullopt;
  }
  RegexMatch m;
  m.groups.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (sub[i].data() == nullptr)
      m.groups.emplace_back(std::nullopt);
    else
      m.groups.emplace_back(std::string(sub[i].data(), sub[i].size()));
  }
  m.start = static_cast<size_t>(sub[0].data() - text.data());
  m.end = m.start + sub[0].size();
  m.names = names_;
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view text) const { return run(text, 0, RE2::UNANCHORED); }

std::optional<RegexMatch> Regex::match(std::string_view text) const { return run(text, 0, RE2::ANCHOR_START); }

std::optional<RegexMatch> Regex::fullmatch(std::string_view text) const { return run(text, 0, RE2::ANCHOR_BOTH); }

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto m = run(text, pos, RE2::UNANCHORED);
    if (!m) break;
    if (m->end > m->start) {
      pos = m->end;
    } else if (m->end < text.size()) {
      pos = m->end;
      utf8_next(text, pos);
    } else {
      // Past the end, so the loop stops: x* on "ab" gives empty matches at 0, 1 and 2, then pos
      // becomes 3.
      pos = text.size() + 1;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  size_t last = 0;
  for (const auto& m : find_all(text)) {
    // Text between matches is copied as it is: \d+ replaced by # in "a1b22" appends "a", "#", "b",
    // "#" and an empty rest.
    out.append(text.substr(last, m.start - last));
    out += fn(m);
    last = m.end;
  }
  out.append(text.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [&](const RegexMatch&) { return std::string(replacement); });
}

std::string Regex::escape(std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

}  // namespace corvane::common
