#include "common/glob.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace corvane::common {

namespace {

// A pattern compiles to a list of tokens; every token except Star matches exactly one
// character, which keeps matching a simple two-pointer scan.
struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; single chars have lo == hi
  bool matches(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) {
      if (lo <= c && c <= hi) {
        in = true;
        break;
      }
    }
    return in != negated;
  }
};

struct Token {
  enum Kind { Literal, Any, Class, Star } kind;
  char32_t ch = 0;
  size_t cls = 0;  // index into Compiled::classes
};

struct Compiled {
  std::vector<Token> tokens;
  std::vector<CharClass> classes;
};

// One element of a bracket expression's body: a character, or the unescaped '-' that
// joins two chunks into a range.
struct Item {
  char32_t ch;
  bool range_op;
};

// Builds the class for pat[i, j), the text between '[' and its closing ']'. The body is
// cut into chunks at the hyphens that form ranges, ranges whose start is above their end
// are dropped (merging their neighbours), and the result is read back the way a regex
// bracket expression is, so that every corner case lands where Python's fnmatch puts it.
CharClass build_class(const std::u32string& pat, size_t i, size_t j) {
  std::vector<Item> items;
  bool has_hyphen = false;
  for (size_t k = i; k < j; ++k) has_hyphen = has_hyphen || pat[k] == U'-';
  if (!has_hyphen) {
    for (size_t k = i; k < j; ++k) items.push_back({pat[k], false});
  } else {
    std::vector<std::u32string> chunks;
    size_t k = pat[i] == U'!' ? i + 2 : i + 1;
    while (true) {
      size_t found = std::u32string::npos;
      for (size_t q = k; q < j; ++q) {
        if (pat[q] == U'-') {
          found = q;
          break;
        }
      }
      if (found == std::u32string::npos) break;
      chunks.push_back(pat.substr(i, found - i));
      i = found + 1;
      k = found + 3;
    }
    std::u32string last = pat.substr(i, j - i);
    if (!last.empty())
      chunks.push_back(std::move(last));
    else
      chunks.back() += U'-';
    for (size_t c = chunks.size() - 1; c > 0; --c) {
      if (chunks[c - 1].back() > chunks[c].front()) {
        chunks[c - 1].pop_back();
        chunks[c - 1] += chunks[c].substr(1);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
      }
    }
    for (size_t c = 0; c < chunks.size(); ++c) {
      if (c) items.push_back({U'-', true});
      for (char32_t ch : chunks[c]) items.push_back({ch, false});
    }
  }

  CharClass cls;
  if (items.empty()) return cls;  // matches nothing
  size_t k = 0;
  if (!items[0].range_op && items[0].ch == U'!') {
    cls.negated = true;
    k = 1;
  }
  while (k < items.size()) {
    const char32_t lo = items[k++].ch;
    if (k < items.size() && items[k].range_op) {
      ++k;
      if (k == items.size()) {
        cls.ranges.emplace_back(lo, lo);
        cls.ranges.emplace_back(U'-', U'-');
        break;
      }
      const char32_t hi = items[k++].ch;
      if (lo <= hi) cls.ranges.emplace_back(lo, hi);
    } else {
      cls.ranges.emplace_back(lo, lo);
    }
  }
  return cls;
}

Compiled compile(const std::u32string& pat) {
  Compiled out;
  const size_t n = pat.size();
  // next_close[q]: first ']' at or after q (n when none), so an unclosed '[' costs O(1).
  std::vector<size_t> next_close(n + 1, n);
  for (size_t q = n; q-- > 0;) next_close[q] = pat[q] == U']' ? q : next_close[q + 1];

  size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (out.tokens.empty() || out.tokens.back().kind != Token::Star) out.tokens.push_back({Token::Star});
    } else if (c == U'?') {
      out.tokens.push_back({Token::Any});
    } else if (c == U'[') {
      size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      j = next_close[j];
      if (j >= n) {
        out.tokens.push_back({Token::Literal, U'['});
      } else {
        out.classes.push_back(build_class(pat, i, j));
        out.tokens.push_back({Token::Class, 0, out.classes.size() - 1});
        i = j + 1;
      }
    } else {
      out.tokens.push_back({Token::Literal, c});
    }
  }
  return out;
}

}  // namespace

bool fnmatchcase(std::string_view name_utf8, std::string_view pattern) {
  const Compiled pc = compile(utf8_decode(pattern));
  const std::u32string name = utf8_decode(name_utf8);
  const auto& toks = pc.tokens;
  auto one = [&](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Literal:
        return t.ch == c;
      case Token::Any:
        return true;
      case Token::Class:
        return pc.classes[t.cls].matches(c);
      case Token::Star:
        break;
    }
    return false;
  };
  // Greedy scan that, on a mismatch, lets the most recent '*' absorb one more character.
  // Only the last star ever needs to be revisited because every other token is one
  // character wide, so the work is bounded by len(name) * len(tokens).
  constexpr size_t none = static_cast<size_t>(-1);
  size_t p = 0, s = 0, star_p = none, star_s = 0;
  while (s < name.size()) {
    if (p < toks.size() && toks[p].kind == Token::Star) {
      star_p = p++;
      star_s = s;
    } else if (p < toks.size() && one(toks[p], name[s])) {
      ++p;
      ++s;
    } else if (star_p != none) {
      p = star_p + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < toks.size() && toks[p].kind == Token::Star) ++p;
  return p == toks.size();
}

}  // namespace corvane::common
