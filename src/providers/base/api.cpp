#include "providers/base/api.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "providers/base/api_http.hpp"
#include "providers/base/provider.hpp"

namespace corvane::providers {
namespace {

using common::Json;

// Guards bases(). As a function-local static it is built on first use, so it also works when
// called during another file's static initialisation.
std::mutex& bases_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold bases_mutex() while touching the map. The transparent std::less<> lets find() take a
// string_view without building a std::string.
std::map<std::string, std::string, std::less<>>& bases() {
  static std::map<std::string, std::string, std::less<>> map;
  return map;
}

// A short quoted form of a value from an answer, for messages.
std::string shown(const Json& value) { return common::first_chars(common::dumps(value), 80); }

}  // namespace

// ---- API base ------------------------------------------------------------------------------

std::string api_base(std::string_view provider, std::string_view fallback) {
  std::lock_guard lock(bases_mutex());
  const auto it = bases().find(provider);
  // The result is a copy made under the lock, so a later set_api_base() or reset cannot change or
  // free what the caller holds.
  return it != bases().end() ? it->second : std::string(fallback);
}

void set_api_base(std::string_view provider, std::string_view url) {
  std::string text = common::strip(url);
  const auto parsed = http::url_parts(text);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty() || parsed->has_query ||
      parsed->has_fragment || text.find("://") == std::string::npos) {
    throw ProviderValueError("invalid API base URL for " + std::string(provider) +
                             ": expected an https:// URL with a host and no query, got '" +
                             common::first_chars(text, 200) + "'");
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::lock_guard lock(bases_mutex());
  bases()[std::string(provider)] = std::move(text);
}

void reset_api_bases() {
  std::lock_guard lock(bases_mutex());
  bases().clear();
}

// Null counts as missing at each level. Names are applied one at a time, so when a later one
// throws, the bases set before it stay set.
void apply_api_base_settings(const Json& config, const std::vector<std::string>& names) {
  const Json* section = member(config, "providers");
  if (section == nullptr || section->is_null()) return;
  if (!section->is_object()) throw ProviderValueError("invalid configuration key providers: expected a map");
  for (const std::string& name : names) {
    const Json* entry = member(*section, name);
    if (entry == nullptr || entry->is_null()) continue;
    if (!entry->is_object()) {
      throw ProviderValueError("invalid configuration key providers." + name + ": expected a map");
    }
    const Json* base = member(*entry, "api_base");
    if (base == nullptr || base->is_null()) continue;
    if (!base->is_string()) {
      throw ProviderValueError("invalid configuration key providers." + name + ".api_base: expected a URL");
    }
    set_api_base(name, base->get<std::string>());
  }
}

// ---- Requests carrying an API key --------------------------------------------------------

void require_secure_url(const std::string& url, const std::string& provider) {
  // https passes for any host, http only for a loopback host, and other schemes are refused. The
  // errors have no status because no request has been made yet.
  const auto parsed = http::url_parts(url);
  if (!parsed) throw ProviderApiError(provider, std::nullopt, "invalid API URL: " + common::first_chars(url, 200));
  if (parsed->scheme == "https") return;
  if (parsed->scheme == "http" && http::is_loopback_host(parsed->host)) return;
  throw ProviderApiError(provider, std::nullopt,
                         "refusing to send an API key over " + (parsed->scheme.empty() ? "?" : parsed->scheme) +
                             " to " + parsed->host + ": the API base must be an https:// URL");
}

Json api_get_json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& provider) {
  // Must come before the request: its throw is what keeps the key in `headers` from being sent.
  require_secure_url(url, provider);
  return http_get_json(url, {.headers = headers, .provider = provider});
}

Json api_json(const std::string& url, const std::string& method,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<Json>& body,
              const std::string& provider) {
  require_secure_url(url, provider);
  return http_json(url, {.method = method, .headers = headers, .body = body, .provider = provider});
}

// ---- Paths and queries ---------------------------------------------------------------------

std::string instance_segment(std::string_view id) {
  if (id.empty()) throw ProviderValueError("instance id is required");
  return http::path_segment(id);
}

// ---- Reading answers -----------------------------------------------------------------------

bool is_empty_value(const Json& value) { return !common::is_truthy(value); }

// Zero and false count as empty, so a real 0 is passed over: for candidates 0 and 5 the result
// points to the 5. The pointer refers to the caller's value and lives only as long as that does.
const Json* first_set(std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates) {
    if (candidate != nullptr && !is_empty_value(*candidate)) return candidate;
  }
  return nullptr;
}

// member() gives nullptr when `object` is not a map, so such an answer yields nullptr here instead
// of an error.
const Json* first_set_member(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const Json* value = member(object, key);
    if (value != nullptr && !is_empty_value(*value)) return value;
  }
  return nullptr;
}

std::string text_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return common::text_form(value);
}

// Cases that `break` hold a number that does not fit and reach the out-of-range error at the end;
// strings and the default case throw their own errors.
std::int64_t int_value(const Json& value, std::string_view what) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // An unsigned value from 2^63 upwards would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) break;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Truncating first makes -2.9 into -2. The bounds are -2^63 and 2^63, both exact as doubles;
      // the upper one is excluded because INT64_MAX has no exact double, and casting an
      // out-of-range double is undefined.
      const double d = std::trunc(value.get<double>());
      // The range test also refuses NaN and the infinities.
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) break;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string:
      if (auto parsed = common::parse_int(value.get_ref<const std::string&>())) return *parsed;
      throw ProviderValueError("invalid " + std::string(what) + ": " + shown(value) + " is not an integer");
    default:
      throw ProviderTypeError(common::wrong_type_text(what, "an integer", value));
  }
  throw ProviderValueError("invalid " + std::string(what) + ": " + shown(value) + " is out of range");
}

// Returns a reference to the caller's value or to one shared constant map, so the value must
// outlive the result. An empty list, 0 or "" also reads as an empty map; only a non-empty value of
// another kind throws.
const Json& map_or_empty(const Json* value, std::string_view what) {
  static const Json kEmpty = Json::object();
  if (value == nullptr || is_empty_value(*value)) return kEmpty;
  if (!value->is_object()) {
    throw ProviderTypeError(common::wrong_type_text(what, "a map", *value));
  }
  return *value;
}

std::string printed_answer(const Json& value) { return common::dumps(value); }

// ---- Provisioning --------------------------------------------------------------------------

void require_api_key(std::string_view api_key, std::string_view display_name) {
  if (api_key.empty()) throw ProviderValueError(std::string(display_name) + " API key is required");
}

// A later hint wins over an earlier one. The merge is shallow: a body of {"a":{"x":1}} with the
// hint {"a":{"y":2}} becomes {"a":{"y":2}}, losing "x".
void merge_provider_hints(Json& body, const ProvisionSpec& spec, std::string_view target) {
  for (const auto& [provider, hint] : spec.provider_hints) {
    if (provider != target || !hint.is_object()) continue;
    for (const auto& [key, value] : hint.items()) body[key] = value;
  }
}

// The derived name is not unique: two unnamed requests with the same GPU type and count get the
// same one.
std::string instance_name(const ProvisionSpec& spec) {
  if (!spec.name.empty()) return spec.name;
  return "corvane-" + spec.gpu_type + "-" + std::to_string(spec.gpu_count);
}

}  // namespace corvane::providers
