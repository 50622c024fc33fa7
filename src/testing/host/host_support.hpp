#pragma once
// Small readers shared by the host checks (not part of the module's interface).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "testing/results.hpp"

namespace corvane::qualification::host_detail {

// Error texts shown in a result's value are cut to this many characters.
inline constexpr std::size_t kValueLimit = 140;


// The last line of the stripped text (Python line breaks), or "" for blank text.
std::string last_line(std::string_view text);

// A JSON number (not a boolean) as a finite double; nullopt for null, missing, other kinds and
// NaN or infinities.
std::optional<double> finite_number(const common::Json* value);

// The entry `key` of a JSON object, nullptr when the value is not an object or has no such key.
const common::Json* member(const common::Json& object, std::string_view key);

CheckResult system_result(std::string_view name, std::string_view status, std::string_view summary,
                          std::string value = {}, common::Json details = common::Json::object());

}  // namespace corvane::qualification::host_detail
