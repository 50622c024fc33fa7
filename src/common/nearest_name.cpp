/*
 * Picks a name by edit distance and falls back on a prefix match only when no name is close
 * enough.
 */
#include "common/nearest_name.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvane::common {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j of b, so the last cell
  // is the answer.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two crossed neighbours count as one edit: "ab" to "ba" costs 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names) {
  if (word.size() > 64) return std::nullopt;  // no command name is that long
  const std::size_t allowed = word.size() < 4 ? 1 : 2;
  std::optional<std::string> best;
  // Starting one above the limit lets the strict comparison below both enforce it and keep the
  // earliest name on a tie.
  std::size_t best_distance = allowed + 1;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(to_lower_ascii(word), name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  if (best) return best;
  std::vector<std::string> starting;
  for (const std::string& name : names) {
    if (word.size() >= 3 && name.starts_with(word)) starting.push_back(name);
  }
  // Several names with this beginning leave the word ambiguous, so none is returned.
  if (starting.size() == 1) return starting.front();
  return std::nullopt;
}

}  // namespace corvane::common
