/*
 * Rents and manages GPU instances on the Vast marketplace over its REST API, with the API key sent
 * as a bearer token. Provisioning takes two steps: a search sorted by price yields an offer id,
 * then a launch request claims that offer and gets back a contract id, which is returned as the
 * instance id. Records from both listing and lookup go through parse_instance, so their defaults
 * agree. The provider's methods keep nothing between calls; the key is passed in each time.
 */
#include "providers/vast/vast.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/region/region.hpp"

namespace corvane::providers::vast {
namespace {

using common::Json;

constexpr std::string_view kDisplayName = "Vast";

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

HttpHeaders auth_headers(const std::string& api_key) { return {{"Authorization", "Bearer " + api_key}}; }

// A type outside the table passes through unchanged, so the marketplace's own spelling also works:
// A100_SXM becomes "A100 SXM4", while "RTX 4090" stays as it is.
std::string marketplace_gpu_name(const std::string& gpu_type) {
  for (const auto& [canonical, name] : vast_gpu_name_map()) {
    if (canonical == gpu_type) return name;
  }
  return gpu_type;
}

// An offer id as an integer, or nullopt when the value has no integer form.
std::optional<std::int64_t> offer_id(const Json& value) {
  try {
    // Turning std::invalid_argument into nullopt lets the search move on to the next offer instead
    // of failing as a whole. Other exception types still propagate.
    return int_value(value, "offer id");
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& vast_gpu_name_map() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"H100_SXM", "H100 SXM"},  {"H100_PCIE", "H100 PCIE"}, {"H200", "H200"},           {"B200", "B200"},
      {"A100_SXM", "A100 SXM4"}, {"A100_PCIE", "A100 PCIE"}, {"L40S", "L40S"},           {"RTX_4090", "RTX 4090"},
      {"RTX_3090", "RTX 3090"},  {"RTX_3070", "RTX 3070"},   {"RTX_A5000", "RTX A5000"}, {"RTX_A6000", "RTX A6000"},
      {"MI300X", "MI300X"},      {"GH200", "GH200"},
  };
  return table;
}

Json spec_env_to_vast_dict(const std::vector<std::pair<std::string, std::string>>& env,
                           std::optional<std::string_view> ssh_public_key) {
  Json map = Json::object();
  for (const auto& [name, value] : env) map[name] = value;
  // The test is for presence, not content, so even an empty PUBLIC_KEY in env keeps the SSH key
  // out of the map.
  if (ssh_public_key && !ssh_public_key->empty() && !map.contains("PUBLIC_KEY")) {
    map["PUBLIC_KEY"] = std::string(*ssh_public_key);
  }
  return map;
}

std::optional<std::string> build_onstart(std::optional<std::string_view> ssh_public_key) {
  if (!ssh_public_key || ssh_public_key->empty()) return std::nullopt;
  // The steps are joined with &&, so a failed one stops the rest, and >> keeps keys already in the
  // file. Quoting makes the shell take the key as one literal word.
  return "mkdir -p /root/.ssh && chmod 700 /root/.ssh && echo " + common::shell_quote(*ssh_public_key) +
         " >> /root/.ssh/authorized_keys && chmod 600 /root/.ssh/authorized_keys";
}

// The providers:: qualifier is needed: inside the class, a plain api_base would name this method
// and hide the free function.
std::string VastProvider::api_base() const { return providers::api_base(name(), kVastApiBase); }

ProviderProfile VastProvider::default_profile() const {
  return ProviderProfile{.checkpoint_dir = "/workspace/checkpoints",
                         .scheduler = "none",
                         .remote_mode = "local",
                         .ssh_user = "root",
                         .notes = "Vast peer-to-peer GPU marketplace (datacenter + consumer hosts)."};
}

bool VastProvider::detect() const { return env_set("VAST_CONTAINERLABEL") || env_set("VAST_TCP_PORT_22"); }

std::vector<InstanceRef> VastProvider::list_instances(const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const Json answer = api_get_json(api_base() + "/instances/", auth_headers(api_key), name());
  Json items = Json::array();
  if (answer.is_object()) items = answer.value("instances", Json::array());
  // A missing "instances" member has already become an empty list, so only an explicit null,
  // number or boolean throws here. A string or a map gives an empty result below.
  if (items.is_null() || items.is_number() || items.is_boolean()) {
    throw ProviderTypeError("invalid Vast instance listing: \"instances\" is " + common::dumps(items) + ", not a list");
  }
  std::vector<InstanceRef> result;
  if (!items.is_array()) return result;
  for (const Json& item : items) {
    // Entries that are not maps are skipped, since parse_instance throws on them and one would end
    // the whole listing.
    if (item.is_object()) result.push_back(parse_instance(item));
  }
  return result;
}

ProvisionResult VastProvider::provision(const ProvisionSpec& spec, const std::string& api_key) const {
  // The key is checked here for both steps; find_cheapest_offer and launch_offer do not check it
  // themselves.
  require_api_key(api_key, kDisplayName);
  const auto offer = find_cheapest_offer(spec, api_key);
  if (!offer) {
    throw ProviderApiError(
        name(), std::nullopt,
        "no Vast offers matched gpu=" + spec.gpu_type + " x" + std::to_string(spec.gpu_count) +
            " under the quality floor (reliability >= " + common::float_repr(kDefaultMinReliability) + ")");
  }
  return launch_offer(*offer, spec, api_key);
}

std::optional<std::int64_t> VastProvider::find_cheapest_offer(const ProvisionSpec& spec,
                                                              const std::string& api_key) const {
  Json query = Json::object();
  query["type"] = "ondemand";
  query["rentable"] = {{"eq", true}};
  query["rented"] = {{"eq", false}};
  query["gpu_name"] = {{"in", Json::array({marketplace_gpu_name(spec.gpu_type)})}};
  query["num_gpus"] = {{"eq", spec.gpu_count}};
  query["reliability"] = {{"gte", kDefaultMinReliability}};
  query["inet_down"] = {{"gte", kDefaultMinInetDownMbps}};
  // The arrays are spelled out because nested braces that start with a string become a JSON
  // object, as in the filters above: {{"eq", true}} gives {"eq": true}. The sort order has to be
  // [["dph_total", "asc"]].
  query["order"] = Json::array({Json::array({"dph_total", "asc"})});
  query["limit"] = kBundleSearchLimit;
  if (const auto countries = region::effective_country_codes({.request_geography = spec.region})) {
    Json codes = Json::array();
    for (const std::string& code : *countries) codes.push_back(code);  // a std::set is sorted
    query["geolocation"] = {{"in", codes}};
  }
  merge_provider_hints(query, spec, "vast");

  const Json answer = api_json(api_base() + "/bundles/", "POST", auth_headers(api_key), query, name());
  if (!answer.is_object()) return std::nullopt;
  const Json offers = answer.value("offers", Json::array());
  if (offers.is_null() || offers.is_number() || offers.is_boolean()) {
    throw ProviderTypeError("invalid Vast offer search answer: \"offers\" is " + common::dumps(offers) +
                            ", not a list");
  }
  if (!offers.is_array()) return std::nullopt;
  // No prices are compared here: cheapest first rests on the order field of the query. If the
  // first offer's id is null and the second's is 712, the result is 712; if no offer has a usable
  // id, it is nullopt.
  for (const Json& offer : offers) {
    const Json* id = member(offer, "id");
    if (id == nullptr || id->is_null()) continue;
    if (auto value = offer_id(*id)) return value;
  }
  return std::nullopt;
}

ProvisionResult VastProvider::launch_offer(std::int64_t offer_id, const ProvisionSpec& spec,
                                           const std::string& api_key) const {
  Json payload = Json::object();
  payload["image"] = spec.image;
  payload["disk"] = spec.container_disk_gb;
  payload["label"] = instance_name(spec);
  payload["env"] = spec_env_to_vast_dict(spec.env, spec.ssh_public_key);
  payload["runtype"] = "ssh";
  // The SSH key travels by two routes, in env and in this command. A PUBLIC_KEY of the caller's
  // own replaces it only in env; the command still adds spec.ssh_public_key.
  if (auto onstart = build_onstart(spec.ssh_public_key)) payload["onstart"] = *onstart;
  merge_provider_hints(payload, spec, "vast_launch");

  const Json answer =
      api_json(api_base() + "/asks/" + std::to_string(offer_id) + "/", "PUT", auth_headers(api_key), payload, name());
  if (!answer.is_object()) {
    throw ProviderApiError(name(), std::nullopt, "Vast launch failed: " + printed_answer(answer));
  }
  // An answer without a "success" member passes this test; one that is present but empty is a
  // refusal. The contract id is still required afterwards.
  if (const Json* success = member(answer, "success"); success != nullptr && is_empty_value(*success)) {
    throw ProviderApiError(name(), std::nullopt, "Vast launch failed: " + printed_answer(answer));
  }
  const Json* contract = first_set_member(answer, {"new_contract", "contract"});
  if (contract == nullptr) {
    throw ProviderApiError(name(), std::nullopt, "Vast launch returned no contract id: " + printed_answer(answer));
  }
  return ProvisionResult{.provider = name(), .instance_id = text_value(*contract), .status = "pending", .raw = answer};
}

InstanceRef VastProvider::get_instance(const std::string& instance_id, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const Json answer =
      api_get_json(api_base() + "/instances/" + instance_segment(instance_id) + "/", auth_headers(api_key), name());
  Json record = answer;
  // The record may sit in a list, in a map, or be the answer itself. An empty list becomes an
  // empty map, so the check below reports it as not found and front() is not called on an empty
  // array.
  if (const Json* inner = member(answer, "instances")) {
    if (inner->is_array()) {
      record = inner->empty() ? Json::object() : inner->front();
    } else if (inner->is_object()) {
      record = *inner;
    }
  }
  if (!record.is_object() || record.empty()) {
    throw ProviderValueError("Vast instance " + instance_id + " not found");
  }
  return parse_instance(record);
}

void VastProvider::terminate(const std::string& instance_id, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  (void)api_json(api_base() + "/instances/" + instance_segment(instance_id) + "/", "DELETE", auth_headers(api_key),
                 Json::object(), name());
}

InstanceRef VastProvider::parse_instance(const Json& item) {
  if (!item.is_object()) throw ProviderTypeError("a Vast instance record must be a map");
  // Keys are tried in the order given: intended_status counts only when actual_status is not set,
  // and the fallback only when no key is.
  auto text = [&](std::initializer_list<std::string_view> keys, std::string fallback) {
    const Json* value = first_set_member(item, keys);
    return value != nullptr ? text_value(*value) : std::move(fallback);
  };
  const Json* gpus = first_set_member(item, {"num_gpus"});
  // A missing, zero or negative count is reported as 1 below, while 4 stays 4. An exception from
  // the conversion is not caught, so in a listing it ends the whole call.
  const std::int64_t gpu_count = gpus != nullptr ? int_value(*gpus, "Vast num_gpus") : 0;
  const Json* port = first_set_member(item, {"ssh_port"});
  return InstanceRef{
      .provider = "vast",
      .instance_id = text({"id", "contract"}, ""),
      .name = text({"label"}, ""),
      .gpu_type = text({"gpu_name"}, "UNKNOWN"),
      .gpu_count = gpu_count > 1 ? gpu_count : 1,
      .status = text({"actual_status", "intended_status"}, "UNKNOWN"),
      .ssh_host = text({"ssh_host", "public_ipaddr"}, ""),
      .ssh_port = port != nullptr ? int_value(*port, "Vast ssh_port") : 22,
      .ssh_user = "root",
      .region = text({"geolocation", "country"}, ""),
      .raw = item,
  };
}

}  // namespace corvane::providers::vast
