#pragma once
// Loaded JSON values as readers and messages see them: Python's truthiness, the word for a
// value's type and the one wording of a value of the wrong type.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corvane::common {

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else (NaN
// included) is true.
bool is_truthy(const Json& value);

// The word for a value's type in messages: "null", "a boolean", "a number", "a text",
// "a list" or "a map".
std::string_view type_word(const Json& value);

// A found value as messages show it: null, true and false, numbers in their text form (reals
// in repr form), texts quoted ('...', cut after 60 characters), lists and maps by their type
// word.
std::string found_text(const Json& value);

// The one wording of a value of the wrong type: "invalid <what>: expected <expected>, got
// <found_text>", e.g. "invalid configuration key cluster: expected a map, got 5".
std::string wrong_type_text(std::string_view what, std::string_view expected, const Json& found);

// A value read as a number: integers and reals as they are, booleans as 1 and 0, text holding a
// decimal number (blanks around it allowed, nan and inf included) parsed; nullopt for anything
// else, which each reader refuses in its own words.
std::optional<double> loose_number(const Json& value);

}  // namespace corvane::common
