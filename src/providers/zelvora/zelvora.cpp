/*
 * Creates, lists, looks up and deletes GPU pods on the Zelvora cloud over its REST API, with the
 * API key sent as a bearer token. A create request first translates the GPU type into the cloud's
 * id, then builds one JSON body from the spec, the region policy and the provider hints. Pods that
 * are listed or looked up go through parse_pod, which relies on extract_ssh for the address. Pod
 * records vary in shape, so a field is often sought in several places, and a nested map is
 * examined only when the search reaches it.
 */
#include "providers/zelvora/zelvora.hpp"

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_value.hpp"
#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/catalog/catalog.hpp"
#include "providers/region/region.hpp"

namespace corvane::providers::zelvora {
namespace {

using common::Json;
using Lookup = std::function<const Json*()>;

constexpr std::string_view kDisplayName = "Zelvora";

// A variable that is set but empty counts as unset, so a blank value does not make detect() true.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

HttpHeaders auth_headers(const std::string& api_key) { return {{"Authorization", "Bearer " + api_key}}; }

// The member `key` of one of the pod's optional sub-maps ("runtime", "gpu", "machine"):
// nullptr when the sub-map is empty. A sub-map that is something else fails only here, when
// it is consulted.
const Json* sub(const Json& pod, std::string_view map_name, std::string_view key) {
  const Json* container = member(pod, map_name);
  if (container == nullptr || is_empty_value(*container)) return nullptr;
  // An empty value has already returned nullptr above, whatever its type, so only a non-empty
  // value of the wrong type throws. The message quotes at most its first 80 characters.
  if (!container->is_object()) {
    throw ProviderTypeError("invalid Zelvora pod: \"" + std::string(map_name) + "\" is " +
                            common::first_chars(common::dumps(*container), 80) + ", not a map");
  }
  return member(*container, key);
}

// The first non-empty candidate, each looked up only when the ones before it are empty.
const Json* first_of(std::initializer_list<Lookup> candidates) {
  for (const Lookup& candidate : candidates) {
    const Json* value = candidate();
    if (value != nullptr && !is_empty_value(*value)) return value;
  }
  return nullptr;
}

// Comparing as double accepts both 22 and 22.0; the string "22" does not match.
bool is_port_22(const Json* value) { return value != nullptr && value->is_number() && value->get<double>() == 22.0; }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& zelvora_gpu_type_map() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"H100_SXM", "NVIDIA H100 80GB HBM3"},
      {"H100_PCIE", "NVIDIA H100 PCIe"},
      {"H200", "NVIDIA H200"},
      {"B200", "NVIDIA B200"},
      {"A100_SXM", "NVIDIA A100-SXM4-80GB"},
      {"A100_PCIE", "NVIDIA A100 80GB PCIe"},
      {"L40S", "NVIDIA L40S"},
      {"MI300X", "AMD Instinct MI300X"},
  };
  return table;
}

std::string resolve_gpu_type_id(const std::string& gpu_type) {
  std::string id;
  // The catalogue is optional here: an exception derived from std::exception and an empty id both
  // lead to the built-in map. Without a catalogue id, H200 becomes "NVIDIA H200", and a type
  // missing from the map is returned as given.
  try {
    id = catalog::rent_catalog()->canonical_zelvora_id(gpu_type);
  } catch (const std::exception&) {
    id.clear();  // no catalogue: the built-in map decides
  }
  if (!id.empty()) return id;
  for (const auto& [sku, type_id] : zelvora_gpu_type_map()) {
    if (sku == gpu_type) return type_id;
  }
  return gpu_type;
}

std::pair<std::string, std::int64_t> extract_ssh(const Json& pod) {
  // The lookups are lambdas so that "runtime" is consulted only when the pod has no address of its
  // own; a malformed "runtime" does not fail this step otherwise.
  const Json* public_ip = first_of({[&] { return member(pod, "publicIp"); }, [&] { return member(pod, "ip"); },
                                    [&] { return sub(pod, "runtime", "publicIp"); }});
  const std::string ip_text = public_ip != nullptr ? text_value(*public_ip) : "";
  const Json* mappings = member(pod, "portMappings");

  if (mappings != nullptr && mappings->is_object()) {
    // The map form gives the public port directly: {"22": 10341} yields port 10341 with the pod's
    // address, which is "" when none is known.
    if (const Json* mapped = member(*mappings, "22"); mapped != nullptr && !is_empty_value(*mapped)) {
      return {ip_text, int_value(*mapped, "Zelvora SSH port")};
    }
  }
  const Json* ports = first_of({[&] { return sub(pod, "runtime", "ports"); }});
  // portMappings can be a map or a list. The list form is used only when runtime.ports is absent
  // or empty.
  if (ports == nullptr && mappings != nullptr && mappings->is_array()) ports = mappings;
  if (ports != nullptr && ports->is_array()) {
    // The first entry for private port 22 decides and later ones are ignored. With private ports
    // 8888 and 22 in the list, the first is passed over and the second supplies the public port,
    // or 22 if it names none. The entry's own address is preferred to the pod's.
    for (const Json& entry : *ports) {
      if (!entry.is_object()) continue;
      if (!is_port_22(first_set_member(entry, {"privatePort", "internalPort"}))) continue;
      const Json* host = first_set({member(entry, "ip"), member(entry, "publicIp"), public_ip});
      const Json* port = first_set_member(entry, {"publicPort", "externalPort"});
      return {host != nullptr ? text_value(*host) : "", port != nullptr ? int_value(*port, "Zelvora SSH port") : 22};
    }
  }
  // Port 0 goes with an empty host, so a pod without an address does not appear to listen on 22.
  return {ip_text, ip_text.empty() ? 0 : 22};
}

// Qualified because this method hides the free function of the same name.
std::string ZelvoraProvider::api_base() const { return providers::api_base(name(), kZelvoraRestBase); }

ProviderProfile ZelvoraProvider::default_profile() const {
  return ProviderProfile{.checkpoint_dir = "/workspace/checkpoints",
                         .scheduler = "none",
                         .remote_mode = "local",
                         .ssh_user = "root",
                         .notes = "Optimized for a single Zelvora GPU pod or a small SSH-reachable pod fleet."};
}

bool ZelvoraProvider::detect() const { return env_set("ZELVORA_POD_ID") || env_set("ZELVORA_TCP_PORT_22"); }

ProvisionResult ZelvoraProvider::provision(const ProvisionSpec& spec, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const std::string gpu_type_id = resolve_gpu_type_id(spec.gpu_type);

  Json env = Json::object();
  for (const auto& [env_name, value] : spec.env) env[env_name] = value;
  // Written after the caller's variables, so a non-empty SSH key replaces a PUBLIC_KEY set in
  // spec.env.
  if (!spec.ssh_public_key.empty()) env["PUBLIC_KEY"] = spec.ssh_public_key;

  Json body = Json::object();
  body["name"] = instance_name(spec);
  body["imageName"] = spec.image;
  body["gpuTypeIds"] = Json::array({gpu_type_id});
  body["gpuCount"] = spec.gpu_count;
  body["containerDiskInGb"] = spec.container_disk_gb;
  body["env"] = env;
  // Port 22 is requested because extract_ssh later looks for the mapping of that private port.
  body["ports"] = Json::array({"22/tcp", "8888/http"});
  body["supportPublicIp"] = true;
  if (const auto countries = region::effective_country_codes({.request_geography = spec.region})) {
    Json codes = Json::array();
    for (const std::string& code : *countries) codes.push_back(code);  // a std::set is sorted
    body["countryCodes"] = codes;
  }
  merge_provider_hints(body, spec, "zelvora");
  // Set after the hints are merged, so for a spot request these two values replace any that the
  // hints supplied.
  if (spec.is_spot) {
    body["cloudType"] = "COMMUNITY";
    body["interruptible"] = true;
  }

  const Json answer = api_json(api_base() + "/pods", "POST", auth_headers(api_key), body, name());
  const Json pod = answer.is_object() ? answer : Json::object();
  const Json* id = first_set_member(pod, {"id", "podId"});
  const Json* status = first_set_member(pod, {"desiredStatus"});
  return ProvisionResult{.provider = name(),
                         .instance_id = id != nullptr ? text_value(*id) : "",
                         .status = status != nullptr ? text_value(*status) : "CREATED",
                         .raw = pod};
}

std::vector<InstanceRef> ZelvoraProvider::list_instances(const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const Json answer = api_get_json(api_base() + "/pods", auth_headers(api_key), name());
  Json pods;
  if (answer.is_array()) {
    pods = answer;
  } else if (answer.is_object()) {
    // A missing or null "pods" member means no pods. Any other value that is not a list throws
    // below, as does an answer that is neither a list nor a map.
    pods = answer.value("pods", Json::array());
    if (pods.is_null()) pods = Json::array();
  } else {
    throw ProviderTypeError(common::wrong_type_text("Zelvora pod listing", "a list or a map", answer));
  }
  if (!pods.is_array()) {
    throw ProviderTypeError(common::wrong_type_text("Zelvora pod listing: \"pods\"", "a list", pods));
  }
  std::vector<InstanceRef> result;
  for (const Json& pod : pods) {
    if (pod.is_object()) result.push_back(parse_pod(pod));
  }
  return result;
}

InstanceRef ZelvoraProvider::get_instance(const std::string& instance_id, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  const Json answer =
      api_get_json(api_base() + "/pods/" + instance_segment(instance_id), auth_headers(api_key), name());
  // The answer itself is the pod record, with no wrapper to open. Testing it here reports the
  // requested id, which parse_pod does not know.
  if (!answer.is_object() || answer.empty()) throw ProviderValueError("Zelvora pod " + instance_id + " not found");
  return parse_pod(answer);
}

void ZelvoraProvider::terminate(const std::string& instance_id, const std::string& api_key) const {
  require_api_key(api_key, kDisplayName);
  (void)api_json(api_base() + "/pods/" + instance_segment(instance_id), "DELETE", auth_headers(api_key), std::nullopt,
                 name());
}

InstanceRef ZelvoraProvider::parse_pod(const Json& pod) {
  if (!pod.is_object()) throw ProviderTypeError("a Zelvora pod record must be a map");
  // Runs before the other fields are read, so an exception over the SSH endpoint ends the parse,
  // and in a listing the whole call.
  const auto [ssh_host, ssh_port] = extract_ssh(pod);
  auto text = [](const Json* value, std::string fallback) {
    return value != nullptr ? text_value(*value) : std::move(fallback);
  };
  // The pod's own gpuTypeId comes first; "gpu" and "machine" are examined only when it is empty.
  const std::string gpu_type =
      text(first_of({[&] { return member(pod, "gpuTypeId"); }, [&] { return sub(pod, "gpu", "displayName"); },
                     [&] { return sub(pod, "machine", "gpuTypeId"); }}),
           "UNKNOWN");
  const Json* count = first_set_member(pod, {"gpuCount", "gpu_count"});
  // Missing fields get fixed defaults: a GPU count of 0, status UNKNOWN, and empty text for id,
  // name and region. The untouched record is kept in raw.
  return InstanceRef{
      .provider = "zelvora",
      .instance_id = text(first_set_member(pod, {"id", "podId"}), ""),
      .name = text(first_set_member(pod, {"name"}), ""),
      .gpu_type = gpu_type,
      .gpu_count = count != nullptr ? int_value(*count, "Zelvora GPU count") : 0,
      .status = text(first_set_member(pod, {"desiredStatus", "status"}), "UNKNOWN"),
      .ssh_host = ssh_host,
      .ssh_port = ssh_port,
      .ssh_user = "root",
      .region = text(
          first_of({[&] { return sub(pod, "machine", "dataCenterId"); }, [&] { return member(pod, "dataCenterId"); }}),
          ""),
      .raw = pod,
  };
}

}  // namespace corvane::providers::zelvora
