#pragma once
// Looking up one member of a JSON map, for every module that reads JSON documents.
#include <string_view>

#include "common/json.hpp"

namespace corvane::common {

// The member `key` of `object`: nullptr when `object` is not a map or has no such key.
const Json* member(const Json& object, std::string_view key);

}  // namespace corvane::common
