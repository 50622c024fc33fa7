/*
 * Rents, lists, looks up and terminates Kestrane instances over its REST API. provision is the
 * longest path: it resolves the instance type, picks the cheapest allowed offer, registers the SSH
 * key if one is given, and then posts the create request. Listing and lookup both pass their JSON
 * through parse_instance. The state shared between calls is a process-wide, mutex-guarded cache of
 * SSH key ids, which spares repeated uploads of the same key. Each public operation that talks to
 * the API checks the API key or takes it from a caller that did.
 */
#include "providers/kestrane/kestrane.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/catalog/catalog.hpp"
#include "providers/region/region.hpp"

namespace corvane::providers::kestrane {
namespace {

using common::Json;

constexpr std::string_view kDisplayName = "Kestrane";

HttpHeaders key_headers(const std::string& api_key) { return {{"X-API-KEY", api_key}}; }

// SSH key ids known to this process, by (SHA-256 of the API key, key fingerprint): one account's
// id is never handed to another account, and the raw API key is never kept. The lock guards
// single reads and store-if-absent, never a request.
struct KeyCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> ids;
};

// The function-local static is built on first use, which C++ makes thread-safe, and serves all
// provider objects in the process.
KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

// The id is copied out while the lock is held, so a later clear of the cache cannot invalidate
// what the caller got.
std::optional<std::string> cached_id(const std::pair<std::string, std::string>& slot) {
  std::lock_guard lock(key_cache().mutex);
  const auto it = key_cache().ids.find(slot);
  if (it == key_cache().ids.end()) return std::nullopt;
  return it->second;
}

// Stores `id` unless an id is stored already, and returns the stored one.
std::string store_id(const std::pair<std::string, std::string>& slot, const std::string& id) {
  std::lock_guard lock(key_cache().mutex);
  // emplace leaves an existing entry alone. If two threads upload the same key at once, the later
  // one gets the earlier one's id back and both continue with the same id.
  return key_cache().ids.emplace(slot, id).first->second;
}

}  // namespace

// ---- SSH keys --------------------------------------------------------------------------------

std::string ssh_key_fingerprint(std::string_view public_key) {
  const std::string trimmed = common::strip(public_key);
  const std::vector<std::string> fields = common::split_whitespace(trimmed);
  // Hashes just the second field, the key material, so a changed trailing comment keeps the
  // fingerprint: "ssh-ed25519 AAAA me@host" and "ssh-ed25519 AAAA" both hash "AAAA". Text with
  // fewer than two fields is hashed whole, after trimming.
  return common::sha256_hex(fields.size() >= 2 ? std::string_view(fields[1]) : std::string_view(trimmed));
}

// Depends on the fingerprint alone, so a later process computes the same name and can find the key
// it registered before. Changing the prefix or the length of 12 breaks that match for keys already
// registered.
std::string ssh_key_name(std::string_view fingerprint) { return "corvane-" + std::string(fingerprint.substr(0, 12)); }

// Returns the first non-blank line, trimmed, and drops the rest; nullopt means there was no such
// line.
std::optional<std::string> ssh_key_line(std::string_view public_key) {
  for (const std::string& piece : common::split(public_key, "\n")) {
    std::string line = common::strip(piece);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

void clear_ssh_key_cache() {
  std::lock_guard lock(key_cache().mutex);
  key_cache().ids.clear();
}

// Tries the cache, then an upload, then a lookup by name if the service reports the key as already
// registered. The mutex is not held across the requests, so parallel calls may both upload;
// store_id settles which id they share.
std::string KestraneProvider::ensure_ssh_key_uploaded(const std::string& api_key, const std::string& public_key) const {
  const auto line = ssh_key_line(public_key);
  if (!line) throw ProviderValueError("empty public_key");
  const std::string fingerprint = ssh_key_fingerprint(*line);
  // The API key enters the slot as a hash, which separates accounts without storing the key
  // itself.
  const std::pair<std::string, std::string> slot{common::sha256_hex(api_key), fingerprint};
  if (auto id = cached_id(slot)) return *id;

  const std::string key_name = ssh_key_name(fingerprint);
  Json body = Json::object();
  body["name"] = key_name;
  body["public_key"] = *line;
  Json answer;
  try {
    answer = api_json(api_base() + "/sshkeys/add", "POST", key_headers(api_key), body, name());
  } catch (const ProviderApiError& e) {
    // Registered before (by an earlier process): reuse the id registered under the same name.
    if (e.status() == 409 && common::contains(e.message(), "ALREADY_IN_USE")) {
      // If the lookup finds nothing, control falls through to the rethrow and the caller sees the
      // original conflict error.
      if (auto existing = find_existing_ssh_key_id(api_key, key_name)) return store_id(slot, *existing);
    }
    throw;
  }
  const Json* id = member(answer, "id");
  if (id == nullptr || is_empty_value(*id)) {
    throw ProviderApiError(name(), std::nullopt, "sshkeys/add returned no id: " + printed_answer(answer));
  }
  return store_id(slot, text_value(*id));
}

// Looks for an exact match on the name and skips matching entries that have no usable id.
std::optional<std::string> KestraneProvider::find_existing_ssh_key_id(const std::string& api_key,
                                                                      const std::string& key_name) const {
  Json answer;
  try {
    answer = api_get_json(api_base() + "/sshkeys", key_headers(api_key), name());
  } catch (const std::exception&) {
    // A failed lookup counts as "not found", so its error does not replace the 409 that
    // ensure_ssh_key_uploaded is handling.
    return std::nullopt;
  }
  const Json* keys = member(answer, "ssh_keys");
  if (keys == nullptr || !keys->is_array()) return std::nullopt;
  for (const Json& item : *keys) {
    const Json* item_name = member(item, "name");
    if (item_name == nullptr || !item_name->is_string() || item_name->get_ref<const std::string&>() != key_name) {
      continue;
    }
    const Json* id = member(item, "id");
    if (id != nullptr && !is_empty_value(*id)) return text_value(*id);
  }
  return std::nullopt;
}

// ---- Instance type and offers ----------------------------------------------------------------

std::string resolve_kestrane_instance_type(const ProvisionSpec& spec) {
  const auto catalog = catalog::rent_catalog();
  std::string base;
  for (const catalog::SkuEntry& entry : catalog->sku_catalog()) {
    if (entry.key == spec.gpu_type) {
      base = entry.kestrane_id.value_or("");
      break;
    }
  }
  // A type that is not in the catalog, or has no Kestrane id there, is passed on unchanged and
  // gets no count suffix.
  if (base.empty()) return spec.gpu_type;
  if (spec.gpu_count == 1) return base;
  // With the base "A100", a count of 4 gives "A100x4", while a count of 1 gave plain "A100" above.
  return base + "x" + std::to_string(spec.gpu_count);
}

// Returns (cloud, region) of the cheapest usable offer, or nullopt if none is left. Malformed rows
// are skipped one by one, so a bad row does not spoil the search; a failed request still throws.
std::optional<std::pair<std::string, std::string>> KestraneProvider::find_cheapest_cloud_region(
    const std::string& api_key, const std::string& kestrane_instance_type,
    const std::optional<std::string>& request_geography) const {
  const std::string url = api_base() +
                          "/instances/types?kestrane_instance_type=" + http::percent_encode(kestrane_instance_type) +
                          "&available=true";
  const Json answer = api_get_json(url, key_headers(api_key), name());
  if (!answer.is_object()) return std::nullopt;
  const Json* rows = first_set_member(answer, {"instance_types"});
  if (rows == nullptr || !rows->is_array()) return std::nullopt;
  // Without a value here the region filter below is off and any region is accepted.
  const auto allowed = region::effective_country_codes({.request_geography = request_geography});

  std::optional<std::pair<double, std::pair<std::string, std::string>>> best;
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    const Json* cloud = first_set_member(row, {"cloud"});
    const Json* price = member(row, "hourly_price");
    if (cloud == nullptr || !cloud->is_string() || price == nullptr || !price->is_number()) continue;
    const double hourly = price->get<double>();
    // Written as a negation so that NaN is rejected along with zero and negative prices; otherwise
    // a zero price would win every comparison.
    if (!(hourly > 0)) continue;
    const Json* availability = first_set_member(row, {"availability"});
    if (availability == nullptr || !availability->is_array()) continue;
    // The price belongs to the whole row, so the first available and allowed region will do. A row
    // without one is dropped, however cheap it is.
    std::optional<std::string> chosen;
    for (const Json& entry : *availability) {
      if (first_set_member(entry, {"available"}) == nullptr) continue;
      const Json* where = first_set_member(entry, {"region"});
      if (where == nullptr || !where->is_string()) continue;
      const std::string& region_name = where->get_ref<const std::string&>();
      if (allowed && !region::kestrane_region_allowed(region_name, *allowed)) continue;
      chosen = region_name;
      break;
    }
    if (!chosen) continue;
    // The strict comparison keeps the earlier row on a tie: with prices 2.10, 1.80 and 1.80, the
    // second row wins.
    if (!best || hourly < best->first) best = {hourly, {cloud->get<std::string>(), *chosen}};
  }
  if (!best) return std::nullopt;
  return best->second;
}

// ---- Provider ------------------------------------------------------------------------------

std::string KestraneProvider::api_base() const { return providers::api_base(name(), kKestraneApiBase); }

ProviderProfile KestraneProvider::default_profile() const {
  return ProviderProfile{.checkpoint_dir = "/workspace/checkpoints",
                         .scheduler = "none",
                         .remote_mode = "local",
                         .ssh_user = "ubuntu",
                         .notes = "Kestrane GPU marketplace: one API over the capacity of many underlying clouds."};
}

std::vector<InstanceRef> KestraneProvider::list_instances(const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const Json answer = api_get_json(api_base() + "/instances", key_headers(api_key), name());
  Json items = Json::array();
  // A missing "instances" member means an empty account. A null, number or boolean in its place is
  // an error, while a string or map falls through to an empty list.
  if (answer.is_object()) items = answer.value("instances", Json::array());
  if (items.is_null() || items.is_number() || items.is_boolean()) {
    throw ProviderTypeError("invalid Kestrane instance listing: \"instances\" is " + common::dumps(items) +
                            ", not a list");
  }
  std::vector<InstanceRef> result;
  if (!items.is_array()) return result;
  for (const Json& item : items) {
    if (item.is_object()) result.push_back(parse_instance(item));
  }
  return result;
}

InstanceRef KestraneProvider::get_instance(const std::string& instance_id, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const Json answer =
      api_get_json(api_base() + "/instances/" + instance_segment(instance_id) + "/info", key_headers(api_key), name());
  // An empty map is treated like a missing instance, so parse_instance does not turn it into a
  // record full of fallbacks.
  if (!answer.is_object() || answer.empty()) {
    throw ProviderValueError("Kestrane instance " + instance_id + " not found");
  }
  return parse_instance(answer);
}

// The answer is discarded; a failure reaches the caller as an exception from the request.
void KestraneProvider::terminate(const std::string& instance_id, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  (void)api_json(api_base() + "/instances/" + instance_segment(instance_id) + "/delete", "POST", key_headers(api_key),
                 Json::object(), name());
}

ProvisionResult KestraneProvider::provision(const ProvisionSpec& spec, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const std::string instance_type = resolve_kestrane_instance_type(spec);
  // The offer is chosen before the SSH key is touched, so a request that cannot be placed
  // registers no key in the account.
  const auto placement = find_cheapest_cloud_region(api_key, instance_type, spec.region);
  if (!placement) {
    throw ProviderApiError(name(), std::nullopt, "no Kestrane offers available for " + instance_type);
  }
  std::string ssh_key_id;
  // Text that is not empty but holds only blank lines makes this throw, before any instance is
  // created.
  if (!spec.ssh_public_key.empty()) ssh_key_id = ensure_ssh_key_uploaded(api_key, spec.ssh_public_key);

  Json envs = Json::array();
  for (const auto& [env_name, value] : spec.env) envs.push_back(Json{{"name", env_name}, {"value", value}});
  // The container gets the public key text as given, whereas the upload above used just its first
  // non-blank line.
  if (!spec.ssh_public_key.empty()) envs.push_back(Json{{"name", "PUBLIC_KEY"}, {"value", spec.ssh_public_key}});

  Json docker = Json::object();
  docker["image"] = spec.image;
  docker["args"] = common::join(spec.docker_args, " ");
  docker["shared_memory_in_gb"] = 1;
  Json launch = Json::object();
  launch["type"] = "docker";
  launch["docker_configuration"] = docker;

  Json body = Json::object();
  body["cloud"] = placement->first;
  body["region"] = placement->second;
  body["kestrane_instance_type"] = instance_type;
  body["kestrane_cloud"] = true;
  body["name"] = instance_name(spec);
  body["launch_configuration"] = launch;
  body["envs"] = envs;
  if (!ssh_key_id.empty()) body["ssh_key_id"] = ssh_key_id;
  // Comes after the fields above are set, so the hints meet a complete body.
  merge_provider_hints(body, spec, "kestrane");

  const Json answer = api_json(api_base() + "/instances/create", "POST", key_headers(api_key), body, name());
  // An answer that is not a map becomes an empty one, which yields an empty instance_id and the
  // status "pending" instead of an error.
  const Json instance = answer.is_object() ? answer : Json::object();
  const Json* id = first_set_member(instance, {"id", "instance_id"});
  const Json* status = first_set_member(instance, {"status"});
  return ProvisionResult{.provider = name(),
                         .instance_id = id != nullptr ? text_value(*id) : "",
                         .status = status != nullptr ? text_value(*status) : "pending",
                         .raw = instance};
}

// Used for both list entries and single lookups, so it accepts connection details at the top level
// and in a nested "ssh" map. Missing values get fallbacks; a record that is not a map throws.
InstanceRef KestraneProvider::parse_instance(const Json& item) {
  if (!item.is_object()) throw ProviderTypeError("a Kestrane instance record must be a map");
  const Json& ssh = map_or_empty(member(item, "ssh"), "Kestrane ssh");
  auto text = [](const Json* value, std::string fallback) {
    return value != nullptr ? text_value(*value) : std::move(fallback);
  };
  const Json* count = first_set_member(item, {"gpu_count"});
  // The nested port takes precedence over "ssh_port", and the user follows the same order. The
  // host goes the other way: "ip", then "public_ip", then the nested "host".
  const Json* port = first_set({member(ssh, "port"), member(item, "ssh_port")});
  return InstanceRef{
      .provider = "kestrane",
      .instance_id = text(first_set_member(item, {"id", "instance_id"}), ""),
      .name = text(first_set_member(item, {"name"}), ""),
      .gpu_type = text(first_set_member(item, {"gpu_type", "kestrane_instance_type"}), "UNKNOWN"),
      .gpu_count = count != nullptr ? int_value(*count, "Kestrane gpu_count") : 0,
      .status = text(first_set_member(item, {"status"}), "UNKNOWN"),
      .ssh_host = text(first_set({member(item, "ip"), member(item, "public_ip"), member(ssh, "host")}), ""),
      .ssh_port = port != nullptr ? int_value(*port, "Kestrane ssh port") : 22,
      .ssh_user = text(first_set({member(ssh, "user"), member(item, "ssh_user")}), "ubuntu"),
      .region = text(first_set_member(item, {"region", "cloud"}), ""),
      .raw = item,
  };
}

}  // namespace corvane::providers::kestrane
