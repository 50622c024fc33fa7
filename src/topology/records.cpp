/*
 * Holds the value helpers, the JSON form of the topology records and the access to the
 * configuration's topology section. A loosely typed value, be it null, a scalar, a map or an
 * array, is read through for_each_list_item, and as_list is that same walk with the items
 * collected. Metadata keeps its map behind a shared pointer to constant JSON, so copies of a
 * record can share it.
 */
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "topology/helpers.hpp"
#include "topology/topology.hpp"

namespace corvane::topology {

using environment::ConfigView;

// ---- Value helpers ----------------------------------------------------------------------

std::string text_form(const Json& value) { return common::text_form(value, {.compact = true}); }

std::vector<std::string> as_list(const Json* value) {
  if (value == nullptr) return {};
  return as_list(*value);
}

std::vector<std::string> as_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) out.reserve(value.size());
  // The view may point at a temporary text that ends with the call, so each item is copied out.
  // Returning false keeps the walk going to the last item.
  detail::for_each_list_item(value, [&](std::string_view item) {
    out.emplace_back(item);
    return false;
  });
  return out;
}

// ---- Records ----------------------------------------------------------------------------

namespace {
// Guarantees that Metadata holds an object: null, arrays and scalars become an empty map.
std::shared_ptr<const Json> map_or_empty(Json value) {
  if (!value.is_object()) value = Json::object();
  return std::make_shared<const Json>(std::move(value));
}
}  // namespace

Metadata::Metadata() : map_(std::make_shared<const Json>(Json::object())) {}
Metadata::Metadata(const Json& map) : map_(map_or_empty(map)) {}
Metadata::Metadata(Json&& map) : map_(map_or_empty(std::move(map))) {}

// Copies sharing one map compare equal by pointer, without the deep comparison.
bool Metadata::operator==(const Metadata& other) const { return map_ == other.map_ || *map_ == *other.map_; }

Json NodeTopology::to_json() const {
  Json out = Json::object();
  out["node_id"] = f_.node_id;
  out["rack"] = f_.rack;
  out["switch"] = f_.switch_;
  out["power"] = f_.power;
  out["cooling"] = f_.cooling;
  out["rails"] = f_.rails;
  out["metadata"] = f_.metadata.json();  // a copy: nothing done to it reaches the record
  return out;
}

Json ReplacementCandidate::to_json() const {
  Json out = Json::object();
  out["node_id"] = node_id_;
  out["score"] = score_;
  out["reasons"] = reasons_;
  out["topology"] = topology_.to_json();
  return out;
}

// ---- The configuration section ----------------------------------------------------------

ConfigView topology_config(const Json& config) { return environment::section_if_map(ConfigView(config), "topology"); }

// One non-empty section of the three is enough; an empty "racks" map counts as absent.
bool has_topology(const Json& config) {
  const ConfigView section = topology_config(config);
  for (const char* key : {"racks", "nodes", "rails"}) {
    if (environment::find_value(section, key, environment::Empty::as_absent) != nullptr) return true;
  }
  return false;
}

}  // namespace corvane::topology

namespace corvane::topology::detail {

// A value that is not an array is visited as a single item, so "a" and ["a"] read alike, and a map
// is one item in its compact text form. Null gives no items, but a null inside an array is still
// visited as text.
bool for_each_list_item(const Json& value, const std::function<bool(std::string_view)>& fn) {
  const auto visit = [&](const Json& item) {
    if (!item.is_string()) return fn(text_form(item));
    const auto& s = item.get_ref<const std::string&>();
    // Empty strings are skipped without calling fn and do not stop the walk.
    return !s.empty() && fn(s);
  };
  if (value.is_null()) return false;
  if (!value.is_array()) return visit(value);
  for (const Json& item : value) {
    if (visit(item)) return true;
  }
  return false;
}

// The map must already be a JSON object, or get_ref throws. A key that is already present would
// end up in it twice.
void append_new_key(Json& map, std::string key, Json value) {
  map.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace corvane::topology::detail
