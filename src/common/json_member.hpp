#pragma once
// Looking up one member of a JSON map, for every module that reads JSON documents.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corvane::common {

// The member `key` of `object`: nullptr when `object` is not a map or has no such key.
const Json* member(const Json& object, std::string_view key);

// The member `key` of `object`, or a null value when `object` is not a map or has no such key
// (an absent member and a null one read alike).
const Json& member_or_null(const Json& object, std::string_view key);

// A map (a configuration section, a registry record, a node row) without a key its reader
// needs. The message names the map and the key: `<where> has no key "<key>"`.
class MissingKeyError : public std::out_of_range {
 public:
  MissingKeyError(std::string key, std::string_view where);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// The member `key` of `object`; MissingKeyError naming `where` when `object` is not a map
// ("<where> (not a map)") or has no such key.
const Json& required_member(const Json& object, std::string_view key, std::string_view where);

}  // namespace corvane::common
