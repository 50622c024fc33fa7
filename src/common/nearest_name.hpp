#pragma once
// The name a mistyped word most likely meant (a command, a configuration key).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`, byte-wise.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The name a mistyped `word` most likely meant: the fewest edits (one for a short word, two
// otherwise), else the only name it begins (three letters or more); the first such in `names`.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace corvane::common
