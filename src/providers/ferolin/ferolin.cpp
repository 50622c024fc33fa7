/*
 * Lists an account's Ferolin instances over REST and turns each JSON record into an InstanceRef.
 * list_instances checks the key, encodes it into a Basic header, fetches the listing and hands the
 * records one by one to parse_instance. Nothing is kept between calls, so each listing works out
 * the base URL and the header afresh. Detection and bootstrap share one environment variable: the
 * overrides export the FEROLIN_CLOUD that detect() looks for.
 */
#include "providers/ferolin/ferolin.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"

namespace corvane::providers::ferolin {
namespace {

using common::Json;

// A variable that is set but empty counts as unset, so `FEROLIN_CLOUD=` alone does not make
// detect() true.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Standard Base64 (padded, no line breaks) of `bytes`.
std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes need 4 * ((4 + 2) / 3) = 8. The
  // NUL that EVP_EncodeBlock writes after them lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

// The Authorization value of HTTP Basic with the key as user name and an empty password. The
// credential exists only in memory; a key outside ASCII is refused before anything is sent.
std::string basic_credential(const std::string& api_key) {
  for (const char c : api_key) {
    if (static_cast<unsigned char>(c) > 0x7F) {
      throw ProviderValueError("the Ferolin API key must be ASCII text");
    }
  }
  // The colon ends the user name and is needed even though no password follows: key "abc" is
  // encoded as "abc:" and gives "Basic YWJjOg==".
  return "Basic " + base64(api_key + ":");
}

}  // namespace

std::string FerolinProvider::api_base() const { return providers::api_base(name(), kFerolinApiBase); }

ProviderProfile FerolinProvider::default_profile() const {
  return ProviderProfile{.checkpoint_dir = "/home/ubuntu/checkpoints",
                         .scheduler = "none",
                         .remote_mode = "local",
                         .ssh_user = "ubuntu",
                         .notes = "Optimized for Ferolin Cloud GPU instances using Ubuntu or Ferolin Stack images."};
}

bool FerolinProvider::detect() const { return env_set("FEROLIN_CLOUD") || env_set("FEROLIN_CLUSTER_ID"); }

BootstrapOverrides FerolinProvider::bootstrap_overrides() const {
  return BootstrapOverrides{.venv_args = {"--system-site-packages"}, .extra_env = {{"FEROLIN_CLOUD", "true"}}};
}

std::vector<InstanceRef> FerolinProvider::list_instances(const std::string& api_key) const {
  require_api_key(api_key, "Ferolin");
  const Json answer = api_get_json(api_base() + "/instances", {{"Authorization", basic_credential(api_key)}}, name());
  // Accepts both {"data": [...]} and a bare array. Any other shape ends in an empty list, not an
  // error.
  const Json* items = answer.is_object() ? member(answer, "data") : &answer;
  std::vector<InstanceRef> result;
  if (items == nullptr || !items->is_array()) return result;
  for (const Json& inst : *items) {
    if (inst.is_object()) result.push_back(parse_instance(inst));
  }
  return result;
}

InstanceRef FerolinProvider::parse_instance(const Json& inst) {
  if (!inst.is_object()) throw ProviderTypeError("a Ferolin instance record must be a map");
  const Json& instance_type = map_or_empty(member(inst, "instance_type"), "Ferolin instance_type");
  const Json& specs = map_or_empty(member(instance_type, "specs"), "Ferolin instance_type.specs");
  const Json* region = first_set_member(inst, {"region"});
  // The region may be a map carrying a "name" or the plain value itself; both end up in the same
  // field.
  const Json* region_name = region != nullptr && region->is_object() ? member(*region, "name") : region;
  auto text = [](const Json* value, std::string fallback) {
    return value != nullptr ? text_value(*value) : std::move(fallback);
  };
  const Json* gpus = first_set_member(specs, {"gpus"});
  // An instance without a name of its own shows the name of its type, and a missing GPU count
  // becomes 0.
  return InstanceRef{
      .provider = "ferolin",
      .instance_id = text(first_set_member(inst, {"id"}), ""),
      .name = text(first_set({member(inst, "name"), member(instance_type, "name")}), ""),
      .gpu_type = text(first_set_member(instance_type, {"gpu_description", "name"}), "UNKNOWN"),
      .gpu_count = gpus != nullptr ? int_value(*gpus, "Ferolin instance_type.specs.gpus") : 0,
      .status = text(first_set_member(inst, {"status"}), "unknown"),
      .ssh_host = text(first_set_member(inst, {"ip", "public_ip"}), ""),
      .ssh_port = 22,
      .ssh_user = "ubuntu",
      .region = text(first_set({region_name}), ""),
      .raw = inst,
  };
}

}  // namespace corvane::providers::ferolin
