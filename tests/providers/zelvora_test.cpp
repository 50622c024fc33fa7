/*
 * Checks the Zelvora provider through the requests it sends to a loopback server and through its
 * pure parsing helpers. Unlike a marketplace search followed by a rental, launching here is a
 * single POST whose body is assembled from the spec, the region filter, provider hints and the GPU
 * id lookup, and the tests pin its key order. That lookup also depends on a rent catalogue bound
 * outside the provider, which one test swaps from row to row. The later tests cover the many
 * shapes a pod record can take, above all where its SSH host and port are found.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/catalog/catalog.hpp"
#include "providers/region/region.hpp"
#include "providers/zelvora/zelvora.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/provider_api.hpp"

namespace zelvora_test {

namespace pv = corvane::providers;
namespace zv = corvane::providers::zelvora;
namespace cat = corvane::providers::catalog;
using corvane::common::dumps;
using corvane::common::Json;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpServer;
using corvane::testing_support::ScopedEnv;

namespace {

constexpr const char* kKey = "zk-0123456789";

using corvane::testing_support::error_of;

// A catalogue whose lookups fail.
class BrokenCatalog : public cat::RentCatalog {
 public:
  BrokenCatalog() : cat::RentCatalog({}) {}
  // Throwing here lets the precedence test show that a failing catalogue does not stop a launch:
  // MI300X still resolves through the provider's own map.
  std::string canonical_zelvora_id(std::string_view) const override { throw std::runtime_error("catalogue down"); }
};

class ZelvoraApi : public corvane::testing_support::ProviderApiTest {
 protected:
  ZelvoraApi() : ProviderApiTest("zelvora", "/v1") {}

  static void expect_bearer_only(const HttpRequest& r) {
    expect_only_credential(r, "Authorization", std::string("Bearer ") + kKey);
  }

  zv::ZelvoraProvider zelvora_;
};

}  // namespace

TEST(ZelvoraProvider, ProfileDetectAndCapabilities) {
  zv::ZelvoraProvider p;
  EXPECT_EQ(p.name(), "zelvora");
  EXPECT_TRUE(p.requires_credentials());
  EXPECT_TRUE(p.supports_spot());
  EXPECT_TRUE(p.has_api());
  EXPECT_TRUE(p.supports_provisioning());
  EXPECT_EQ(
      p.default_profile(),
      (pv::ProviderProfile{.checkpoint_dir = "/workspace/checkpoints",
                           .scheduler = "none",
                           .remote_mode = "local",
                           .ssh_user = "root",
                           .notes = "Optimized for a single Zelvora GPU pod or a small SSH-reachable pod fleet."}));
  // Adding or removing a GPU mapping means updating this count too.
  EXPECT_EQ(zv::zelvora_gpu_type_map().size(), 8u);

  // Either variable marks the machine as a pod as long as it is non-empty; an empty string counts
  // as unset.
  struct Case {
    std::optional<std::string> pod, port;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {"", "", false}, {"pod-1", std::nullopt, true}, {"", "43022", true},
      {std::nullopt, "22", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.pod ? env.set("ZELVORA_POD_ID", *c.pod) : env.unset("ZELVORA_POD_ID");
    c.port ? env.set("ZELVORA_TCP_PORT_22", *c.port) : env.unset("ZELVORA_TCP_PORT_22");
    EXPECT_EQ(p.detect(), c.expected) << c.pod.value_or("-") << "/" << c.port.value_or("-");
  }
}

// Each call must be refused before any traffic. The catch-all answer makes sure the error does not
// come from the server.
TEST_F(ZelvoraApi, EmptyKeySendsNothing) {
  http_.on_json("*", "/*", "{}");
  for (auto& call : std::vector<std::function<void()>>{
           [&] { zelvora_.list_instances(""); }, [&] { zelvora_.get_instance("p", ""); },
           [&] { zelvora_.terminate("p", ""); }, [&] { zelvora_.provision({.gpu_type = "H100_SXM"}, ""); }}) {
    EXPECT_EQ(error_of<pv::ProviderValueError>(call), "Zelvora API key is required");
  }
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(ZelvoraApi, CreatePodBodyInKeyOrder) {
  http_.on_json("POST", "/v1/pods", R"({"id": "pod-9", "desiredStatus": "RUNNING"})");
  // The filter comes out upper-cased and sorted, as CA, DE, US in the body below.
  env_.set(std::string(pv::region::kRegionFilterEnv), "us,ca,de");
  // The spec mixes values that compete for the same keys. The SSH key replaces the caller's
  // PUBLIC_KEY but keeps its position, and the second A wins. Only "zelvora" hints holding an
  // object are merged, so the "vast" name and the text hint have no effect.
  pv::ProvisionSpec spec{.gpu_type = "H100_SXM",
                         .gpu_count = 8,
                         .image = "img:2",
                         .env = {{"PUBLIC_KEY", "own"}, {"A", "1"}, {"A", "2"}},
                         .ssh_public_key = "ssh-ed25519 AAAA me",
                         .provider_hints = {{"zelvora", Json{{"cloudType", "SECURE"}, {"volumeInGb", 50}}},
                                            {"vast", Json{{"name", "no"}}},
                                            {"zelvora", Json("x")},
                                            {"zelvora", Json{{"name", "hinted"}}}},
                         .container_disk_gb = 80,
                         .is_spot = true};
  EXPECT_EQ(zelvora_.provision(spec, kKey),
            (pv::ProvisionResult{.provider = "zelvora",
                                 .instance_id = "pod-9",
                                 .status = "RUNNING",
                                 .raw = Json::parse(R"({"id": "pod-9", "desiredStatus": "RUNNING"})")}));
  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /v1/pods");
  expect_bearer_only(sent[0]);
  // Spot settings are applied after the hints: "COMMUNITY" overrides the hinted "SECURE" in the
  // place the hint created, and "interruptible" is appended last. The hinted name replaces the
  // default one while staying first in the body.
  EXPECT_EQ(sent[0].body,
            R"({"name": "hinted", "imageName": "img:2", "gpuTypeIds": ["NVIDIA H100 80GB HBM3"], "gpuCount": 8, )"
            R"("containerDiskInGb": 80, "env": {"PUBLIC_KEY": "ssh-ed25519 AAAA me", "A": "2"}, )"
            R"("ports": ["22/tcp", "8888/http"], "supportPublicIp": true, "countryCodes": ["CA", "DE", "US"], )"
            R"("cloudType": "COMMUNITY", "volumeInGb": 50, "interruptible": true})");

  // On demand: no spot keys unless a hint gives them; an empty country set still sends.
  struct Case {
    // Without a filter, or with region "any", no countryCodes key is sent. "US" against "eu" has
    // nothing in common, and the empty list is sent so that the request does not silently become
    // unrestricted.
    std::optional<std::string> filter, region;
    std::vector<std::pair<std::string, Json>> hints;
    std::string tail;
  } cases[] = {
      {{}, {}, {}, R"("supportPublicIp": true})"},
      {{}, "any", {}, R"("supportPublicIp": true})"},
      {"US", "eu", {}, R"("supportPublicIp": true, "countryCodes": []})"},
      {{}, {}, {{"zelvora", Json{{"cloudType", "SECURE"}}}}, R"("supportPublicIp": true, "cloudType": "SECURE"})"},
  };
  for (const auto& c : cases) {
    c.filter ? env_.set(std::string(pv::region::kRegionFilterEnv), *c.filter)
             : env_.unset(std::string(pv::region::kRegionFilterEnv));
    http_.clear_requests();
    // An answer that is no object is not treated as a failure: the result has an empty id, the
    // status "CREATED" and an empty object as raw.
    http_.on_json("POST", "/v1/pods", R"([1])");
    const auto result =
        zelvora_.provision({.gpu_type = "RTX_5090", .region = c.region, .provider_hints = c.hints}, kKey);
    EXPECT_EQ(result, (pv::ProvisionResult{
                          .provider = "zelvora", .instance_id = "", .status = "CREATED", .raw = Json::object()}));
    const std::string body = http_.requests().at(0).body;
    // Shows the defaults for a minimal spec: a name built from GPU type and count, an empty image,
    // a count of 1 and a 100 GB disk.
    EXPECT_TRUE(body.starts_with(R"({"name": "corvane-RTX_5090-1", "imageName": "", "gpuTypeIds": ["RTX_5090"], )"
                                 R"("gpuCount": 1, "containerDiskInGb": 100, "env": {}, )"))
        << body;
    // Matching the end of the body, closing brace included, also proves that no spot key follows
    // for an on-demand launch.
    EXPECT_TRUE(body.ends_with(c.tail)) << body;
  }

  // A numeric podId stands in for a missing id and is turned into text, and an empty desiredStatus
  // gives "CREATED" just as an absent one does.
  http_.on_json("POST", "/v1/pods", R"({"podId": 123, "desiredStatus": ""})");
  const auto by_pod_id = zelvora_.provision({.gpu_type = "L40S"}, kKey);
  EXPECT_EQ(by_pod_id.instance_id, "123");
  EXPECT_EQ(by_pod_id.status, "CREATED");
}

// The id is looked up in three steps: a non-empty id from the bound catalogue, then the provider's
// built-in map, then the SKU name itself. L40S has an empty catalogue id and so comes from the
// map, X9 exists only in the catalogue, and RTX_5090 is in neither and passes through unchanged.
TEST_F(ZelvoraApi, GpuTypeIdPrecedence) {
  auto catalogue =
      std::make_shared<const cat::RentCatalog>(std::vector<cat::SkuEntry>{{.key = "H100_SXM", .zelvora_id = "CAT H100"},
                                                                          {.key = "L40S", .zelvora_id = ""},
                                                                          {.key = "X9", .zelvora_id = "CAT X9"}});
  struct Case {
    std::shared_ptr<const cat::RentCatalog> catalogue;  // nullptr: unbound
    std::string sku, expected;
  } cases[] = {
      {catalogue, "H100_SXM", "CAT H100"},
      {catalogue, "L40S", "NVIDIA L40S"},  // empty catalogue id: the map
      {catalogue, "X9", "CAT X9"},
      {catalogue, "RTX_5090", "RTX_5090"},
      {nullptr, "H100_SXM", "NVIDIA H100 80GB HBM3"},
      {nullptr, "RTX_5090", "RTX_5090"},
      {std::make_shared<const BrokenCatalog>(), "MI300X", "AMD Instinct MI300X"},
      {cat::builtin_rent_catalog(), "A100_SXM", "NVIDIA A100-SXM4-80GB"},
  };
  http_.on_json("POST", "/v1/pods", "{}");
  for (const auto& c : cases) {
    // The binding is shared state that the lookup reads without being handed it, so every row has
    // to bind or unbind explicitly. The last row leaves the built-in catalogue bound when the loop
    // ends.
    c.catalogue ? cat::bind_rent_catalog(c.catalogue) : cat::unbind_rent_catalog();
    EXPECT_EQ(zv::resolve_gpu_type_id(c.sku), c.expected) << c.sku;
    http_.clear_requests();
    zelvora_.provision({.gpu_type = c.sku}, kKey);
    // Repeats the check through a real launch, so the request is known to use the same resolution
    // as the helper.
    EXPECT_EQ(dumps(Json::parse(http_.requests().at(0).body)["gpuTypeIds"]), "[\"" + c.expected + "\"]");
  }
}

// A listing may be a bare array or an object with "pods". Elements that are not objects are
// skipped, and either "id" or "podId" names the pod. A missing or null "pods" means an empty list.
TEST_F(ZelvoraApi, ListLookupDelete) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  } cases[] = {
      {R"([{"id": "a"}, 5, {"podId": "b"}])", {"a", "b"}},
      {R"({"pods": [{"id": "c"}]})", {"c"}},
      {R"({"other": 1})", {}},
      {R"({"pods": null})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    http_.on_json("GET", "/v1/pods", c.answer);
    std::vector<std::string> ids;
    for (const auto& ref : zelvora_.list_instances(kKey)) ids.push_back(ref.instance_id);
    EXPECT_EQ(ids, c.ids) << c.answer;
  }
  // A top-level null is an error even though a null "pods" is not. One bad record, such as a
  // gpuCount of "two", fails the whole listing rather than being dropped.
  for (const char* bad :
       {R"("text")", "42", "null", R"({"pods": "x"})", R"({"pods": {"id": 1}})", R"([{"id": 1}, {"gpuCount": "two"}])",
        R"([{"portMappings": {"22": "ssh"}}])", R"([{"runtime": "up"}])"}) {
    http_.on_json("GET", "/v1/pods", bad);
    // EXPECT_THROW also accepts derived types, so this fixes the common base class and leaves the
    // concrete provider error open.
    EXPECT_THROW(zelvora_.list_instances(kKey), std::invalid_argument) << bad;
  }

  http_.on_json("GET", "/v1/pods/p 1", R"({"id": "p 1"})");
  EXPECT_EQ(zelvora_.get_instance("p 1", kKey).instance_id, "p 1");
  // An empty object, any array and a bare number all count as not found; an array is not unwrapped
  // even when it holds one pod.
  for (const char* missing : {"{}", "[]", R"([{"id": 1}])", "7"}) {
    http_.on_json("GET", "/v1/pods/p 1", missing);
    EXPECT_EQ(error_of<pv::ProviderValueError>([&] { zelvora_.get_instance("p 1", kKey); }),
              "Zelvora pod p 1 not found");
  }
  http_.on_json("*", "/v1/pods/*", R"({"id": "any"})");
  http_.clear_requests();
  zelvora_.terminate("a/b", kKey);
  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "DELETE /v1/pods/a%2Fb");
  // The DELETE is sent with neither a body nor a content type.
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(sent[0].header("Content-Type"));
  expect_bearer_only(sent[0]);
  zelvora_.get_instance("../x", kKey);
  // The slash in the id is encoded, so the whole id stays one segment below /v1/pods and its dots
  // cannot lead out of it.
  EXPECT_EQ(http_.requests().back().target, "/v1/pods/..%2Fx");
}

// Sources are tried in order: the "22" entry of a portMappings object, then runtime.ports, then
// portMappings in list form. A zero or null mapping does not count, so the fourth row moves on to
// runtime.ports and gets port 1. A non-empty runtime.ports without port 22 still blocks the list
// form, which is why the row with host "E" ends at "A" and 22.
TEST(ZelvoraProvider, SshEndpointPrecedence) {
  struct Case {
    // Within a port list the first entry for private port 22 wins, giving "B" and not "C". The
    // number 22.0 matches but the text "22" does not, and a privatePort of 0 defers to
    // internalPort. An entry without its own address borrows the pod's.
    std::string pod;
    std::string host;
    // With a known host and no port found, 22 is assumed; with neither, the port is 0, so 0 means
    // that no endpoint is known yet.
    std::int64_t port;
  } cases[] = {
      {R"({"publicIp": "A", "portMappings": {"22": 40022}})", "A", 40022},
      {R"({"publicIp": "A", "portMappings": {"22": "40022"}})", "A", 40022},
      {R"({"portMappings": {"22": 40022}})", "", 40022},
      {R"({"publicIp": "A", "portMappings": {"22": 0}, "runtime": {"ports": [{"privatePort": 22, "publicPort": 1}]}})",
       "A", 1},
      {R"({"publicIp": "A", "portMappings": {"22": null}})", "A", 22},
      {R"({"publicIp": "A", "portMappings": {"22/tcp": 5}})", "A", 22},
      {R"({"runtime": {"ports": [{"privatePort": 8888, "ip": "X", "publicPort": 9},
          {"privatePort": 22, "ip": "B", "publicPort": 2201}, {"privatePort": 22, "ip": "C", "publicPort": 2202}]}})",
       "B", 2201},
      {R"({"runtime": {"ports": [{"privatePort": "22", "ip": "X", "publicPort": 9}]}, "publicIp": "A"})", "A", 22},
      {R"({"runtime": {"ports": [{"privatePort": 0, "internalPort": 22.0, "publicIp": "D", "externalPort": 33}]}})",
       "D", 33},
      {R"({"publicIp": "A", "runtime": {"ports": [{"privatePort": 22}]}})", "A", 22},
      {R"({"publicIp": "A", "runtime": {"ports": [{"privatePort": 80}]},
          "portMappings": [{"privatePort": 22, "ip": "E", "publicPort": 5}]})",
       "A", 22},
      {R"({"runtime": {"ports": [{"privatePort": 80}]}, "portMappings": [{"privatePort": 22, "publicPort": 5}]})", "",
       0},
      {R"({"runtime": {"publicIp": "F"}, "portMappings": [7, {"privatePort": 22, "publicPort": 5}]})", "F", 5},
      {R"({"ip": "G", "runtime": {"publicIp": "F"}})", "G", 22},
      {R"({"publicIp": "A", "runtime": null})", "A", 22},
      {R"({"publicIp": "A", "runtime": "ignored while not consulted", "portMappings": {"22": 7}})", "A", 7},
      {R"({})", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::extract_ssh(Json::parse(c.pod)), std::make_pair(c.host, c.port)) << c.pod;
  }
  // A wrongly typed runtime is an error only once it is consulted. In the table above a text
  // runtime goes unnoticed because the "22" mapping has already settled the port.
  EXPECT_THROW(zv::extract_ssh(Json::parse(R"({"runtime": ["x"]})")), pv::ProviderTypeError);
  EXPECT_THROW(zv::extract_ssh(Json::parse(R"({"portMappings": {"22": [1]}})")), pv::ProviderTypeError);
}

TEST(ZelvoraProvider, ParsePodRecords) {
  const Json empty = Json::object();
  // A pod without fields reports 0 GPUs and port 0, so missing data is not passed off as one GPU
  // or a reachable port.
  EXPECT_EQ(zv::ZelvoraProvider::parse_pod(empty), (pv::InstanceRef{.provider = "zelvora",
                                                                    .instance_id = "",
                                                                    .name = "",
                                                                    .gpu_type = "UNKNOWN",
                                                                    .gpu_count = 0,
                                                                    .status = "UNKNOWN",
                                                                    .ssh_host = "",
                                                                    .ssh_port = 0,
                                                                    .ssh_user = "root",
                                                                    .region = "",
                                                                    .raw = empty}));
  // Empty and zero values give way to the next source: gpuCount 0 to gpu_count 4, and the empty
  // desiredStatus to "EXITED". The GPU's display name is preferred to the machine's gpuTypeId, and
  // the machine's data centre to the pod's own.
  const Json pod = Json::parse(R"({"podId": "p-1", "name": "job", "gpu": {"displayName": "H100 SXM"},
      "machine": {"gpuTypeId": "m-gpu", "dataCenterId": "EU-RO-1"}, "dataCenterId": "US-1", "gpuCount": 0,
      "gpu_count": 4, "desiredStatus": "", "status": "EXITED", "publicIp": "203.0.113.7"})");
  const auto ref = zv::ZelvoraProvider::parse_pod(pod);
  EXPECT_EQ(ref.instance_id, "p-1");
  EXPECT_EQ(ref.name, "job");
  EXPECT_EQ(ref.gpu_type, "H100 SXM");
  EXPECT_EQ(ref.gpu_count, 4);
  EXPECT_EQ(ref.status, "EXITED");
  EXPECT_EQ(ref.region, "EU-RO-1");
  EXPECT_EQ(ref.ssh_host, "203.0.113.7");
  // No port mapping is given, so 22 follows from having a public address.
  EXPECT_EQ(ref.ssh_port, 22);
  EXPECT_EQ(ref.raw, pod);

  // A gpuTypeId ends the search for the GPU name, so the malformed "gpu" next to it is never read.
  // Counts convert as text or number: "2" gives 2, and 2.9 is cut to 2.
  struct Case {
    std::string pod, gpu_type, region;
    std::int64_t count;
  } cases[] = {
      {R"({"gpuTypeId": "T", "gpu": "bad is harmless here", "machine": {}})", "T", "", 0},
      {R"({"gpu": null, "machine": {"gpuTypeId": "M"}, "dataCenterId": "D", "gpuCount": "2"})", "M", "D", 2},
      {R"({"gpu": {}, "machine": null, "gpuCount": 2.9})", "UNKNOWN", "", 2},
  };
  for (const auto& c : cases) {
    const auto r = zv::ZelvoraProvider::parse_pod(Json::parse(c.pod));
    EXPECT_EQ(r.gpu_type, c.gpu_type) << c.pod;
    EXPECT_EQ(r.region, c.region) << c.pod;
    EXPECT_EQ(r.gpu_count, c.count) << c.pod;
  }
  // The same text under "gpu" fails once no gpuTypeId shields it. "machine" is still read for the
  // region when the GPU type is already known, so an array there fails as well.
  for (const char* bad : {R"({"gpu": "x"})", R"({"gpuTypeId": "T", "machine": [1]})", R"({"gpuCount": "x"})"}) {
    EXPECT_THROW(zv::ZelvoraProvider::parse_pod(Json::parse(bad)), std::invalid_argument) << bad;
  }
}

}  // namespace zelvora_test
