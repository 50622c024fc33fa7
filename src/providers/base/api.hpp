#pragma once
// What every provider with a REST API shares: its errors for bad arguments and malformed
// answers, the API base setting, requests that carry an API key, path-segment encoding,
// the "empty value" reading of JSON answers with their text and integer conversions,
// provider hints and the default instance name.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_member.hpp"

namespace corvane::providers {

struct ProvisionSpec;

// A bad argument or a missing record ("Vast API key is required", "Vast instance 7 not
// found", a count that is not an integer). Never carries an API key.
class ProviderValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the wrong kind where a provider needs a list, a map or a number (an answer's
// "instances" that is null, a "runtime" that is a text).
class ProviderTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- API base ------------------------------------------------------------------------------

// The REST base URL of `provider`: the one set with set_api_base(), else `fallback`.
std::string api_base(std::string_view provider, std::string_view fallback);
// Sets a provider's base URL (an http:// or https:// URL with a host and no query or
// fragment; a trailing "/" is dropped). Throws ProviderValueError for anything else.
void set_api_base(std::string_view provider, std::string_view url);
// Forgets every base URL set.
void reset_api_bases();
// Applies `providers.<name>.api_base` of a project configuration for each of `names`.
// A `providers` section or entry that is not a map, or a base that is not a usable URL,
// throws ProviderValueError naming the key.
void apply_api_base_settings(const common::Json& config, const std::vector<std::string>& names);

// ---- Requests carrying an API key --------------------------------------------------------

// http_get_json / http_json for requests that carry a credential. A URL that is not https
// is refused with ProviderApiError (nothing is sent) unless its host is a loopback address
// (127.0.0.0/8, ::1, localhost), so that a key never crosses a network in the clear.
// Redirects are not followed and TLS certificates are verified (the HTTP helpers' rules).
common::Json api_get_json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& provider);
common::Json api_json(const std::string& url, const std::string& method,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::optional<common::Json>& body, const std::string& provider);
// The check itself: throws ProviderApiError when `url` may not carry a credential.
void require_secure_url(const std::string& url, const std::string& provider);

// ---- Paths and queries ---------------------------------------------------------------------

// An instance id as one path segment (http::path_segment). An empty id is refused with
// ProviderValueError ("instance id is required"): it would name another resource.
std::string instance_segment(std::string_view id);

// ---- Reading answers -----------------------------------------------------------------------

// Empty in the providers' sense: null, false, zero, an empty text, list or map.
bool is_empty_value(const common::Json& value);
// The member `key` of `object` when `object` is a map that has it, else nullptr.
using common::member;
// The first candidate that is present and not empty, or nullptr.
const common::Json* first_set(std::initializer_list<const common::Json*> candidates);
// The first non-empty of `object`'s members `keys`, in order, or nullptr.
const common::Json* first_set_member(const common::Json& object, std::initializer_list<std::string_view> keys);

// Text form: a text unchanged, an integer in decimal, other values in Python's str() form.
std::string text_value(const common::Json& value);
// Integer form: an integer unchanged, a real truncated toward zero, a text holding a
// decimal integer (sign and surrounding blanks allowed) parsed, true as 1. Anything else
// throws ProviderValueError (a text) or ProviderTypeError (null, a list, a map); `what`
// names the field in the message.
std::int64_t int_value(const common::Json& value, std::string_view what);

// `value` when it is a map, an empty map when it is empty, else ProviderTypeError naming `what`.
const common::Json& map_or_empty(const common::Json* value, std::string_view what);

// The one-line JSON text of a whole answer, for error messages that show it.
std::string printed_answer(const common::Json& value);

// ---- Provisioning --------------------------------------------------------------------------

// Refuses an empty key: ProviderValueError "<display_name> API key is required". A key of
// blanks is not empty.
void require_api_key(std::string_view api_key, std::string_view display_name);

// Merges, in order, every provider hint of `spec` addressed to `target` whose value is a
// map into the top level of `body`: existing keys are replaced in place, new keys appended.
void merge_provider_hints(common::Json& body, const ProvisionSpec& spec, std::string_view target);

// The launch request's name, or "corvane-<gpu_type>-<gpu_count>" when it is empty.
std::string instance_name(const ProvisionSpec& spec);

}  // namespace corvane::providers
