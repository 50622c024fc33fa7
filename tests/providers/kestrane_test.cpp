/*
 * Exercises the Kestrane provider against a loopback HTTP server: scripted answers go in through
 * http_, and the assertions read back recorded requests, parsed results and errors. The
 * KestraneApi fixture rebinds the rent catalogue and empties the SSH key cache before a test,
 * since both live outside the provider object; plain TEST cases cover what needs no server.
 * Provisioning runs in a fixed order: resolve the instance type from the catalogue, pick the
 * cheapest cloud and region, register the SSH key if one is given, then create. Request counts
 * show how far a call got before it stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/catalog/catalog.hpp"
#include "providers/kestrane/kestrane.hpp"
#include "providers/region/region.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/provider_api.hpp"

namespace kestrane_test {

namespace pv = corvane::providers;
namespace ks = corvane::providers::kestrane;
namespace cat = corvane::providers::catalog;
using corvane::common::dumps;
using corvane::common::Json;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::ScopedEnv;

namespace {

constexpr const char* kKey = "kk-account-one";
// The middle field is what gets fingerprinted, so changing it also changes the registered name
// that ExactRequests expects and the digests in LinesAndFingerprints.
constexpr const char* kSshKey = "ssh-ed25519 AAAAC3NzaB1 me@laptop";

using corvane::testing_support::error_of;

// Holds one entry per lookup outcome: two SKUs with a Kestrane id, one SKU listed twice where only
// the later entry has an id, and one whose id is empty. InstanceTypeResolution relies on the order
// of the two L40S entries.
std::shared_ptr<const cat::RentCatalog> test_catalog() {
  return std::make_shared<const cat::RentCatalog>(std::vector<cat::SkuEntry>{
      {.key = "RTX_A6000", .kestrane_id = "A6000"},
      {.key = "H100_SXM", .kestrane_id = "H100"},
      {.key = "L40S"},
      {.key = "L40S", .kestrane_id = "L40S-late"},
      {.key = "B200", .kestrane_id = ""},
  });
}

// A loopback marketplace with the test catalogue bound and an empty key cache.
class KestraneApi : public corvane::testing_support::ProviderApiTest {
 protected:
  KestraneApi() : ProviderApiTest("kestrane", "/v1") {}
  // The cache has to be emptied here because several tests register the same key under the same
  // account. A leftover id would be returned without a request and break their request counts.
  void SetUp() override {
    ProviderApiTest::SetUp();
    cat::bind_rent_catalog(test_catalog());
    ks::clear_ssh_key_cache();
  }
  void TearDown() override {
    ProviderApiTest::TearDown();
    ks::clear_ssh_key_cache();
  }

  // Every request carries exactly one credential header: X-API-KEY.
  static void expect_key_header_only(const HttpRequest& r, const std::string& key = kKey) {
    expect_only_credential(r, "X-API-KEY", key);
  }

  // Scripts a types answer with one priced row and one available region, enough for provisioning
  // to get past offer selection. The arguments are spliced into the JSON as raw text, so they must
  // not contain quotes or backslashes.
  void offer(const std::string& cloud = "lambda", const std::string& region = "atlanta-usa-2") {
    http_.on_json("GET", "/v1/instances/types",
                  R"({"instance_types": [{"cloud": ")" + cloud +
                      R"(", "hourly_price": 2.5, "availability": [{"region": ")" + region +
                      R"(", "available": true}]}]})");
  }

  ks::KestraneProvider kestrane_;
};

}  // namespace

// Runs without the fixture: none of these answers depends on a server, a key or a bound catalogue.
TEST(KestraneProvider, ProfileAndCapabilities) {
  ks::KestraneProvider p;
  EXPECT_EQ(p.name(), "kestrane");
  EXPECT_TRUE(p.requires_credentials());
  EXPECT_FALSE(p.supports_spot());
  EXPECT_FALSE(p.detect());
  EXPECT_TRUE(p.has_api());
  EXPECT_TRUE(p.supports_provisioning());
  const auto profile = p.default_profile();
  EXPECT_EQ(profile.checkpoint_dir, "/workspace/checkpoints");
  EXPECT_EQ(profile.scheduler, "none");
  EXPECT_EQ(profile.remote_mode, "local");
  EXPECT_EQ(profile.ssh_user, "ubuntu");
  EXPECT_FALSE(profile.notes.empty());
}

TEST_F(KestraneApi, EmptyKeySendsNothing) {
  // The catch-all answers any request, so a call that wrongly got past the key check would show up
  // in the request count.
  http_.on_json("*", "/*", "{}");
  cat::unbind_rent_catalog();  // the key check comes before any catalogue lookup
  for (auto& call : std::vector<std::function<void()>>{
           [&] { kestrane_.list_instances(""); }, [&] { kestrane_.get_instance("i-1", ""); },
           [&] { kestrane_.terminate("i-1", ""); }, [&] { kestrane_.provision({.gpu_type = "H100_SXM"}, ""); }}) {
    EXPECT_EQ(error_of<pv::ProviderValueError>(call), "Kestrane API key is required");
  }
  EXPECT_EQ(http_.request_count(), 0u);
  // A key of blanks is not empty: the request goes out.
  kestrane_.list_instances("  ");
  EXPECT_EQ(http_.request_count(), 1u);
}

TEST_F(KestraneApi, ExactRequests) {
  // The catch-all answer doubles as a non-empty instance record for get_instance and as the id
  // that key registration insists on.
  http_.on_json("*", "/*", R"({"id": "x"})");
  http_.on_json("GET", "/v1/instances", R"({"instances": []})");
  http_.on_json("GET", "/v1/instances/types", R"({"instance_types": []})");
  kestrane_.list_instances(kKey);
  // The id must stay a single path segment. Its slashes become %2F and its space %20, so the ".."
  // inside it cannot climb to another endpoint.
  kestrane_.get_instance("i-1/../x y", kKey);
  kestrane_.terminate("i-1/../x y", kKey);
  // The query value is escaped by the same rule: slash and space are encoded, while the unreserved
  // characters ~ . _ - go out as they are.
  kestrane_.find_cheapest_cloud_region(kKey, "A6000/x 4~._-");
  kestrane_.ensure_ssh_key_uploaded(kKey, kSshKey);
  kestrane_.find_existing_ssh_key_id(kKey, "corvane-x");

  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 6u);
  const std::string expected[] = {
      "GET /v1/instances",
      "GET /v1/instances/i-1%2F..%2Fx%20y/info",
      "POST /v1/instances/i-1%2F..%2Fx%20y/delete",
      "GET /v1/instances/types?kestrane_instance_type=A6000%2Fx%204~._-&available=true",
      "POST /v1/sshkeys/add",
      "GET /v1/sshkeys",
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method + " " + sent[i].target, expected[i]);
    expect_key_header_only(sent[i]);
  }
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[2].body, "{}");
  // Compared as text, so the spacing after commas and colons and the order of the fields count.
  // The name is "corvane-" plus the first 12 hex digits of the key's fingerprint.
  EXPECT_EQ(sent[4].body, R"({"name": "corvane-5f30ad21085c", "public_key": "ssh-ed25519 AAAAC3NzaB1 me@laptop"})");
}

TEST_F(KestraneApi, ListingAndLookup) {
  // Array items that are not objects are skipped, so four items give two instances, and the
  // numeric id 42 comes back as the string "42".
  http_.on_json("GET", "/v1/instances", R"({"instances": [{"id": "a"}, 3, "text", {"id": 42}]})");
  const auto listed = kestrane_.list_instances(kKey);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].instance_id, "42");

  // A top-level array, a missing "instances" key, or an object or string in its place all read as
  // no instances.
  for (const char* empty :
       {R"([{"id": "a"}])", R"({"other": 1})", R"({"instances": {"id": "a"}})", R"({"instances": "x"})"}) {
    http_.on_json("GET", "/v1/instances", empty);
    EXPECT_TRUE(kestrane_.list_instances(kKey).empty()) << empty;
  }
  // Null, a number or a boolean under "instances" is an error instead, so the listing tells these
  // apart from a missing key.
  for (const char* bad : {R"({"instances": null})", R"({"instances": 1})", R"({"instances": false})"}) {
    http_.on_json("GET", "/v1/instances", bad);
    EXPECT_THROW(kestrane_.list_instances(kKey), pv::ProviderTypeError) << bad;
  }
  // One unconvertible record fails the listing.
  for (const char* bad :
       {R"({"instances": [{"id": 1}, {"gpu_count": "two"}]})", R"({"instances": [{"ssh": {"port": "ssh"}}]})",
        R"({"instances": [{"ssh_port": [1]}]})", R"({"instances": [{"ssh": "host:22"}]})"}) {
    // The bad values are a word as GPU count, a word as port, an array as port, and a string where
    // the ssh object belongs. In the first answer the valid record with id 1 is lost too, since
    // the exception leaves no partial result.
    http_.on_json("GET", "/v1/instances", bad);
    EXPECT_THROW(kestrane_.list_instances(kKey), std::invalid_argument) << bad;
  }

  // An empty object, an empty array, a string and null all mean "not found", reported with the id
  // as the caller wrote it. The route is registered with a plain space although the request
  // carries %20, because the server matches on the decoded path.
  for (const char* missing : {"{}", "[]", R"("x")", "null"}) {
    http_.on_json("GET", "/v1/instances/i 1/info", missing);
    EXPECT_EQ(error_of<pv::ProviderValueError>([&] { kestrane_.get_instance("i 1", kKey); }),
              "Kestrane instance i 1 not found")
        << missing;
  }
  // An HTTP failure keeps its own error type: a 404 surfaces as ProviderApiError, not as the "not
  // found" value error above.
  http_.on_json("GET", "/v1/instances/i 1/info", R"({"error": "nope"})", 404);
  EXPECT_THROW(kestrane_.get_instance("i 1", kKey), pv::ProviderApiError);
}

TEST(KestraneProvider, ParseInstanceFallbacks) {
  // A record with only an id shows every default at once: "UNKNOWN" for type and status, port 22,
  // user "ubuntu", zero GPUs. The whole record is kept in raw.
  EXPECT_EQ(ks::KestraneProvider::parse_instance(Json{{"id", "i-1"}}), (pv::InstanceRef{.provider = "kestrane",
                                                                                        .instance_id = "i-1",
                                                                                        .name = "",
                                                                                        .gpu_type = "UNKNOWN",
                                                                                        .gpu_count = 0,
                                                                                        .status = "UNKNOWN",
                                                                                        .ssh_host = "",
                                                                                        .ssh_port = 22,
                                                                                        .ssh_user = "ubuntu",
                                                                                        .region = "",
                                                                                        .raw = Json{{"id", "i-1"}}}));
  // Each row pins one step of a fallback chain. The host is taken from ip, then public_ip, then
  // ssh.host, with empty strings and null passed over. For port and user the nested ssh object
  // wins over the flat field, and port 0 counts as absent: {"port": 0} with ssh_port 2200 gives
  // 2200, and without it 22. A GPU count of 2.7 is cut to 2, and " 8 " is read as 8.
  struct Case {
    std::string item;
    std::string field;
    std::string expected;
  } cases[] = {
      {R"({"id": "", "instance_id": "x"})", "instance_id", "x"},
      {R"({"id": 42})", "instance_id", "42"},
      {R"({"kestrane_instance_type": "A6000x4"})", "gpu_type", "A6000x4"},
      {R"({"gpu_type": "H100", "kestrane_instance_type": "A6000x4"})", "gpu_type", "H100"},
      {R"({"ip": "", "public_ip": "192.0.2.1", "ssh": {"host": "192.0.2.2"}})", "ssh_host", "192.0.2.1"},
      {R"({"ip": "", "public_ip": null, "ssh": {"host": "192.0.2.2"}})", "ssh_host", "192.0.2.2"},
      {R"({"ip": "192.0.2.9", "ssh": {"host": "192.0.2.2"}})", "ssh_host", "192.0.2.9"},
      {R"({"ssh": {"port": "2222"}, "ssh_port": 22})", "ssh_port", "2222"},
      {R"({"ssh": {"port": 0}})", "ssh_port", "22"},
      {R"({"ssh": {"port": 0}, "ssh_port": 2200})", "ssh_port", "2200"},
      {R"({"ssh": {"user": "root"}, "ssh_user": "admin"})", "ssh_user", "root"},
      {R"({"ssh_user": "admin"})", "ssh_user", "admin"},
      {R"({"ssh": null, "ssh_user": "admin"})", "ssh_user", "admin"},
      {R"({"gpu_count": 2.7})", "gpu_count", "2"},
      {R"({"gpu_count": " 8 "})", "gpu_count", "8"},
      {R"({"cloud": "datacrunch"})", "region", "datacrunch"},
      {R"({"region": "helsinki-finland-1", "cloud": "datacrunch"})", "region", "helsinki-finland-1"},
      {R"({"status": "active"})", "status", "active"},
  };
  for (const auto& c : cases) {
    const auto ref = ks::KestraneProvider::parse_instance(Json::parse(c.item));
    // Numbers are turned into text so that one table can cover fields of different types. A field
    // name not listed here falls through to status, so a new row for another field needs its own
    // branch.
    const std::string got = c.field == "instance_id" ? ref.instance_id
                            : c.field == "gpu_type"  ? ref.gpu_type
                            : c.field == "ssh_host"  ? ref.ssh_host
                            : c.field == "ssh_port"  ? std::to_string(ref.ssh_port)
                            : c.field == "ssh_user"  ? ref.ssh_user
                            : c.field == "gpu_count" ? std::to_string(ref.gpu_count)
                            : c.field == "region"    ? ref.region
                                                     : ref.status;
    EXPECT_EQ(got, c.expected) << c.item;
  }
}

TEST(KestraneProvider, InstanceTypeResolution) {
  // Without the fixture the test has to bind the catalogue itself, and it binds the built-in one
  // again at the end so that the binding does not leak into later tests.
  cat::bind_rent_catalog(test_catalog());
  // A mapped SKU becomes its id, followed by "x" and the count unless the count is 1: H100_SXM
  // with 8 gives H100x8, while a count of 0 still gives A6000x0. An SKU that is unknown, differs
  // in letter case or has no id passes through unchanged, and then the count is dropped: B200 with
  // 8 stays B200.
  struct Case {
    std::string sku;
    std::int64_t count;
    std::string expected;
  } cases[] = {
      {"RTX_A6000", 1, "A6000"}, {"RTX_A6000", 4, "A6000x4"},   {"RTX_A6000", 0, "A6000x0"},
      {"H100_SXM", 8, "H100x8"}, {"RTX_3070", 2, "RTX_3070"},   {"L40S", 2, "L40S"},  // only the first entry counts
      {"B200", 8, "B200"},       {"rtx_a6000", 1, "rtx_a6000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::resolve_kestrane_instance_type({.gpu_type = c.sku, .gpu_count = c.count}), c.expected) << c.sku;
  }
  // The built-in catalogue knows the SKUs but no kestrane ids: the SKU passes unchanged.
  cat::bind_rent_catalog(cat::builtin_rent_catalog());
  EXPECT_EQ(ks::resolve_kestrane_instance_type({.gpu_type = "H100_SXM", .gpu_count = 8}), "H100_SXM");
  // Having no catalogue bound is an error, unlike an SKU the catalogue does not know.
  cat::unbind_rent_catalog();
  EXPECT_THROW(ks::resolve_kestrane_instance_type({.gpu_type = "H100_SXM"}), cat::RentCatalogUnavailable);
  cat::bind_rent_catalog(cat::builtin_rent_catalog());
}

// The instance type is resolved before the offer query, so a missing catalogue leaves nothing
// behind on the remote side.
TEST_F(KestraneApi, UnboundCatalogueStopsProvisioningBeforeAnyRequest) {
  http_.on_json("*", "/*", "{}");
  cat::unbind_rent_catalog();
  EXPECT_THROW(kestrane_.provision({.gpu_type = "H100_SXM", .gpu_count = 8}, kKey), cat::RentCatalogUnavailable);
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(KestraneApi, CheapestCloudRegion) {
  using Pair = std::pair<std::string, std::string>;
  // A row needs a cloud name and a positive numeric price, so 0, -1, the text "2.49" and a row
  // without a cloud lose even to a price of 9. The lowest price wins, and on a tie such as 199
  // against 199.0 the earlier row stays.
  struct Case {
    std::string rows;
    // The filter goes in through the environment and the geography as an argument; a region must
    // satisfy both, so "US" with "eu" leaves nothing. Once a restriction applies, the region name
    // must show its country: atlanta-usa-2 passes for "US", us-east-1 does not, though it is
    // accepted when there is no restriction.
    std::optional<std::string> filter, geography;
    // Within a row the first usable region is taken. In the Austin case an unavailable region, an
    // empty name, a bare 5 and a French region are passed over, and Boston is never reached.
    std::optional<Pair> expected;
  } cases[] = {
      {R"([{"cloud": "a", "hourly_price": 250, "availability": [{"region": "atlanta-usa-1", "available": true}]},
           {"cloud": "b", "hourly_price": 199, "availability": [{"region": "dallas-usa-2", "available": true}]}])",
       {},
       {},
       Pair{"b", "dallas-usa-2"}},
      {R"([{"cloud": "a", "hourly_price": 199, "availability": [{"region": "r-usa-1", "available": true}]},
           {"cloud": "b", "hourly_price": 199.0, "availability": [{"region": "r-usa-2", "available": true}]}])",
       {},
       {},
       Pair{"a", "r-usa-1"}},
      {R"([{"cloud": "zero", "hourly_price": 0, "availability": [{"region": "r-usa-1", "available": true}]},
           {"cloud": "neg", "hourly_price": -1, "availability": [{"region": "r-usa-1", "available": true}]},
           {"cloud": "text", "hourly_price": "2.49", "availability": [{"region": "r-usa-1", "available": true}]},
           {"hourly_price": 1, "availability": [{"region": "r-usa-1", "available": true}]},
           {"cloud": "ok", "hourly_price": 9, "availability": [{"region": "r-usa-3", "available": true}]}])",
       {},
       {},
       Pair{"ok", "r-usa-3"}},
      {R"([{"cloud": "a", "hourly_price": 1, "availability": [{"region": "r-usa-1", "available": false},
           {"region": "", "available": true}, 5, {"region": "paris-france-1", "available": true},
           {"region": "austin-usa-1", "available": true}, {"region": "boston-usa-9", "available": true}]}])",
       "US",
       {},
       Pair{"a", "austin-usa-1"}},
      {R"([{"cloud": "a", "hourly_price": 1, "availability": [{"region": "us-east-1", "available": true}]}])",
       {},
       {},
       Pair{"a", "us-east-1"}},
      {R"([{"cloud": "a", "hourly_price": 1, "availability": [{"region": "us-east-1", "available": true}]}])",
       "US",
       {},
       std::nullopt},
      {R"([{"cloud": "a", "hourly_price": 1, "availability": [{"region": "atlanta-usa-2", "available": true}]}])", "US",
       "eu", std::nullopt},  // the two sides disagree: no country is eligible
      {R"([{"cloud": "a", "hourly_price": 1, "availability": [{"region": "paris-france-2", "available": true}]},
           {"cloud": "b", "hourly_price": 2, "availability": [{"region": "atlanta-usa-2", "available": true}]}])",
       {},
       "us",
       Pair{"b", "atlanta-usa-2"}},
      {R"([])", {}, {}, std::nullopt},
      {R"("rows")", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Unsetting matters as much as setting: a filter inherited from the shell or from an earlier
    // case would change the result of the unrestricted rows.
    c.filter ? env.set(std::string(pv::region::kRegionFilterEnv), *c.filter)
             : env.unset(std::string(pv::region::kRegionFilterEnv));
    http_.on_json("GET", "/v1/instances/types", R"({"instance_types": )" + c.rows + "}");
    EXPECT_EQ(kestrane_.find_cheapest_cloud_region(kKey, "A6000", c.geography), c.expected) << c.rows;
  }
  // Answers without an "instance_types" list mean no offer rather than an error.
  for (const char* answer : {"[]", R"({"other": 1})", "null"}) {
    http_.on_json("GET", "/v1/instances/types", answer);
    EXPECT_EQ(kestrane_.find_cheapest_cloud_region(kKey, "A6000"), std::nullopt) << answer;
  }
}

// A public key is supplied on purpose. The count of one request shows that the search for an offer
// comes before key registration, so a failed search registers no key.
TEST_F(KestraneApi, NoOfferMeansNoRegistrationAndNoCreate) {
  env_.set(std::string(pv::region::kRegionFilterEnv), "US");
  offer("lambda", "paris-france-1");
  try {
    kestrane_.provision({.gpu_type = "RTX_A6000", .gpu_count = 4, .ssh_public_key = kSshKey}, kKey);
    FAIL() << "provisioned";
  } catch (const pv::ProviderApiError& e) {
    EXPECT_EQ(e.provider(), "kestrane");
    // The error carries no HTTP status because the server answered normally; the provider itself
    // decided that no row qualified.
    EXPECT_FALSE(e.status());
    EXPECT_EQ(e.message(), "no Kestrane offers available for A6000x4");
  }
  EXPECT_EQ(http_.request_count(), 1u);
}

TEST_F(KestraneApi, CreateBodyInKeyOrder) {
  offer();
  http_.on_json("POST", "/v1/sshkeys/add", R"({"id": 42})");
  http_.on_json("POST", "/v1/instances/create", R"({"instance_id": 77, "status": null})");
  // The spec packs several rules into one create call. The hinted ssh_key_id replaces the
  // registered 42, although registration still takes place, and "extra" is merged into the top
  // level of the body. The vast hint, the hint that is not a map, the disk size and the spot flag
  // leave no trace in the body.
  pv::ProvisionSpec spec{.gpu_type = "H100_SXM",
                         .gpu_count = 8,
                         .image = "nvcr.io/x:1",
                         .docker_args = {"a", "b c", "d"},
                         .env = {{"A", "1"}, {"PUBLIC_KEY", "own"}},
                         .ssh_public_key = "\n  " + std::string(kSshKey) + "  \nssh-rsa SECOND other\n",
                         .provider_hints = {{"kestrane", Json{{"ssh_key_id", "hinted"}, {"extra", {{"x", 1}}}}},
                                            {"vast", Json{{"cloud", "no"}}},
                                            {"kestrane", Json("not a map")}},
                         .container_disk_gb = 500,
                         .is_spot = true};
  const auto result = kestrane_.provision(spec, kKey);
  // The numeric id 77 becomes text and a null status becomes "pending", while raw keeps the answer
  // as it was received.
  EXPECT_EQ(result, (pv::ProvisionResult{.provider = "kestrane",
                                         .instance_id = "77",
                                         .status = "pending",
                                         .raw = Json::parse(R"({"instance_id": 77, "status": null})")}));
  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/instances/types?kestrane_instance_type=H100x8&available=true");
  EXPECT_EQ(Json::parse(sent[1].body)["public_key"], kSshKey);  // the first non-blank line only
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "POST /v1/instances/create");
  expect_key_header_only(sent[2]);
  // The raw text is compared, so field order is part of the expectation. The docker arguments are
  // joined with single spaces, which makes "b c" look like two arguments. The caller's own
  // PUBLIC_KEY stays and the SSH key is appended as a second entry, with its full untrimmed text
  // rather than the one line sent for registration.
  EXPECT_EQ(
      sent[2].body,
      R"({"cloud": "lambda", "region": "atlanta-usa-2", "kestrane_instance_type": "H100x8", "kestrane_cloud": true, )"
      R"("name": "corvane-H100_SXM-8", "launch_configuration": {"type": "docker", "docker_configuration": )"
      R"({"image": "nvcr.io/x:1", "args": "a b c d", "shared_memory_in_gb": 1}}, "envs": [{"name": "A", "value": "1"}, )"
      R"({"name": "PUBLIC_KEY", "value": "own"}, {"name": "PUBLIC_KEY", "value": "\n  ssh-ed25519 AAAAC3NzaB1 )"
      R"(me@laptop  \nssh-rsa SECOND other\n"}], "ssh_key_id": "hinted", "extra": {"x": 1}})");

  // No key, a name, no docker args: no registration, no ssh_key_id, no PUBLIC_KEY; a list answer.
  http_.clear_requests();
  // The earlier offer stays in force, because clearing the recorded requests does not remove the
  // scripted answers.
  http_.on_json("POST", "/v1/instances/create", "[1]");
  const auto bare = kestrane_.provision({.name = "mine", .gpu_type = "RTX_A6000", .image = "img"}, kKey);
  EXPECT_EQ(bare, (pv::ProvisionResult{
                      .provider = "kestrane", .instance_id = "", .status = "pending", .raw = Json::object()}));
  ASSERT_EQ(http_.request_count(), 2u);
  // Parsing and dumping again removes the spacing but keeps the order of the keys, so order is
  // still checked. Leaving out the GPU count gives plain A6000, the same as a count of 1.
  EXPECT_EQ(Json::parse(http_.requests()[1].body).dump(),
            R"({"cloud":"lambda","region":"atlanta-usa-2","kestrane_instance_type":"A6000","kestrane_cloud":true,)"
            R"("name":"mine","launch_configuration":{"type":"docker","docker_configuration":{"image":"img","args":"",)"
            R"("shared_memory_in_gb":1}},"envs":[]})");

  // An empty id counts as missing, so instance_id is used, and a status sent by the server
  // replaces the "pending" default.
  http_.on_json("POST", "/v1/instances/create", R"({"id": "", "instance_id": "i-9", "status": "booting"})");
  const auto named = kestrane_.provision({.gpu_type = "RTX_A6000", .image = "img"}, kKey);
  EXPECT_EQ(named.instance_id, "i-9");
  EXPECT_EQ(named.status, "booting");
}

TEST(KestraneKeys, LinesAndFingerprints) {
  const std::string b1 = "5f30ad21085c88f2553bd62752a9969d65207919665b7c791096b58490aa2241";
  // Only the second whitespace-separated field is hashed, so keys that differ in type, comment or
  // spacing share one fingerprint, and through it one name and one cache entry per account.
  EXPECT_EQ(ks::ssh_key_fingerprint("ssh-ed25519 AAAAC3NzaB1 me@a"), b1);
  EXPECT_EQ(ks::ssh_key_fingerprint("ecdsa AAAAC3NzaB1 other comment"), b1);  // type and comment do not count
  EXPECT_EQ(ks::ssh_key_fingerprint("ssh-ed25519 \t  AAAAC3NzaB1"), b1);
  EXPECT_EQ(ks::ssh_key_fingerprint("single-field-key"),
            "c44c1315abf223d71385d717f17460ba35fce08059747eb1ad2ac37d5f362eae");
  EXPECT_EQ(ks::ssh_key_name(b1), "corvane-5f30ad21085c");

  // The first line that is not blank is returned with its surrounding whitespace removed,
  // including the \r of a Windows line ending. Input with no such line gives nullopt instead of an
  // empty string.
  EXPECT_EQ(ks::ssh_key_line("\n   ssh-ed25519 AAAAC3NzaB1 me  \nssh-rsa X y\n"), "ssh-ed25519 AAAAC3NzaB1 me");
  EXPECT_EQ(ks::ssh_key_line("ssh-ed25519 AAAAC3NzaB1 me\r\nssh-rsa X\r\n"), "ssh-ed25519 AAAAC3NzaB1 me");
  EXPECT_EQ(ks::ssh_key_line(" \n\t\r\n "), std::nullopt);
  EXPECT_EQ(ks::ssh_key_line(""), std::nullopt);
}

TEST_F(KestraneApi, KeyRegistrationAndCache) {
  std::atomic<int> adds{0};
  http_.on("POST", "/v1/sshkeys/add", [&](const HttpRequest&) {
    ++adds;
    return HttpResponse::json(R"({"id": 42})");
  });
  EXPECT_EQ(kestrane_.ensure_ssh_key_uploaded(kKey, kSshKey), "42");
  // Same body B1 with another type and comment: cached, nothing sent.
  EXPECT_EQ(kestrane_.ensure_ssh_key_uploaded(kKey, "ecdsa AAAAC3NzaB1 work\n"), "42");
  EXPECT_EQ(adds.load(), 1);

  // Blank key text is rejected as a caller error, distinct from the API error raised when the
  // server answers without an id.
  EXPECT_EQ(error_of<pv::ProviderValueError>([&] { kestrane_.ensure_ssh_key_uploaded(kKey, " \n \r\n"); }),
            "empty public_key");
  // A different key body is used because the first one is already cached and would never reach the
  // server. The same body fails in every round, which also shows that a failed registration leaves
  // no cache entry behind.
  for (const char* answer : {R"({"name": "x"})", R"({"id": null})", R"({"id": ""})", R"([{"id": 1}])"}) {
    http_.on_json("POST", "/v1/sshkeys/add", answer);
    const std::string text =
        error_of<pv::ProviderApiError>([&] { kestrane_.ensure_ssh_key_uploaded(kKey, "ssh-ed25519 OTHERBODY c"); });
    EXPECT_NE(text.find("sshkeys/add returned no id: "), std::string::npos) << text;
  }
}

TEST_F(KestraneApi, AlreadyRegisteredKeyIsFoundByName) {
  const std::string name = ks::ssh_key_name(ks::ssh_key_fingerprint(kSshKey));
  http_.on_json("POST", "/v1/sshkeys/add", R"({"error": {"code": "ALREADY_IN_USE"}})", 409);
  // The lookup passes over the bare 7, the other name and the matching entry with an empty id,
  // then takes 9001. The later match "k-late" is ignored.
  http_.on_json("GET", "/v1/sshkeys",
                R"({"ssh_keys": [7, {"name": "other", "id": "k-0"}, {"name": ")" + name +
                    R"(", "id": ""}, {"name": ")" + name + R"(", "id": 9001}, {"name": ")" + name +
                    R"(", "id": "k-late"}]})");
  EXPECT_EQ(kestrane_.ensure_ssh_key_uploaded(kKey, kSshKey), "9001");
  // One request for the refused registration and one for the listing.
  EXPECT_EQ(http_.request_count(), 2u);
  EXPECT_EQ(kestrane_.ensure_ssh_key_uploaded(kKey, kSshKey), "9001");  // cached now
  EXPECT_EQ(http_.request_count(), 2u);

  // The 409 error itself comes back when the listing fails, finds nothing, or the refusal is
  // of another kind (then nothing is listed).
  struct Case {
    int add_status;
    std::string add_body;
    int list_status;
    std::string list_body;
    // Two requests mean that the listing was tried, one that the refusal ended the call. Only
    // status 409 together with the code ALREADY_IN_USE leads to a listing; either one alone does
    // not.
    size_t requests;
  } cases[] = {
      {409, R"({"code": "ALREADY_IN_USE"})", 500, "boom", 2},
      {409, R"({"code": "ALREADY_IN_USE"})", 200, R"({"ssh_keys": [{"name": "else", "id": 1}]})", 2},
      {409, R"({"code": "ALREADY_IN_USE"})", 200, R"({"ssh_keys": {"x": 1}})", 2},
      {409, R"({"code": "CONFLICT"})", 200, "{}", 1},
      {400, R"({"code": "ALREADY_IN_USE"})", 200, "{}", 1},
  };
  for (const auto& c : cases) {
    // Without this the id 9001 cached above would be returned and no request sent, so the expected
    // error would never come.
    ks::clear_ssh_key_cache();
    http_.clear_requests();
    http_.on_json("POST", "/v1/sshkeys/add", c.add_body, c.add_status);
    http_.on_json("GET", "/v1/sshkeys", c.list_body, c.list_status);
    try {
      kestrane_.ensure_ssh_key_uploaded(kKey, kSshKey);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.add_body;
    } catch (const pv::ProviderApiError& e) {
      // Status and text come from the refused registration even when the listing fails by itself:
      // in the first case the caller sees 409 and its body, not 500 and "boom".
      EXPECT_EQ(e.status(), c.add_status);
      EXPECT_EQ(e.message(), c.add_body);
    }
    EXPECT_EQ(http_.request_count(), c.requests) << c.add_body << " / " << c.list_body;
  }
}

TEST_F(KestraneApi, KeyCacheUnderConcurrency) {
  using namespace std::chrono;
  // Both values are used by the handler while the test threads run, hence the atomics.
  std::atomic<int> next{0};
  std::atomic<int> delay_ms{0};
  http_.on("POST", "/v1/sshkeys/add", [&](const HttpRequest& r) {
    std::this_thread::sleep_for(milliseconds(delay_ms.load()));
    // The id combines a running number with the account key, so it tells which registration and
    // which account it came from. The first one is "k-1-kk-account-one".
    return HttpResponse::json(R"({"id": "k-)" + std::to_string(++next) + "-" + *r.header("X-API-KEY") + R"("})");
  });
  const std::string key_a = "ssh-ed25519 KEYA a", key_b = "ssh-ed25519 KEYB b", key_c = "ssh-ed25519 KEYC c";
  const std::string id_a = kestrane_.ensure_ssh_key_uploaded(kKey, key_a);

  // A slow registration on one thread does not hold up cache hits on another.
  delay_ms = 2000;
  auto slow = std::async(std::launch::async, [&] { return kestrane_.ensure_ssh_key_uploaded(kKey, key_b); });
  // The registration of key_a was the first request, so the second is the slow one. Waiting for it
  // ensures that the slow call is in flight before the cache hit is timed.
  ASSERT_TRUE(http_.wait_for_requests(2));
  const auto start = steady_clock::now();
  EXPECT_EQ(kestrane_.ensure_ssh_key_uploaded(kKey, key_a), id_a);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));  // well below the slow one's 2 s
  // The slow call must still be pending here, otherwise the quick hit would prove nothing about
  // running alongside it.
  EXPECT_EQ(slow.wait_for(milliseconds(0)), std::future_status::timeout);
  slow.get();

  // Two concurrent misses for one key both register; both get the id stored first.
  auto first = std::async(std::launch::async, [&] { return kestrane_.ensure_ssh_key_uploaded(kKey, key_c); });
  // The delay is still 2 seconds, so both calls miss the cache before either has an id to store.
  // The server hands out two different ids, and equal results therefore mean that the later one
  // was dropped in favour of the stored one.
  auto second = std::async(std::launch::async, [&] { return kestrane_.ensure_ssh_key_uploaded(kKey, key_c); });
  const std::string one = first.get(), two = second.get();
  EXPECT_EQ(one, two);
  // One request for key_a, one for key_b and two for key_c.
  EXPECT_EQ(http_.request_count(), 4u);

  // Another account with the same SSH key registers its own and never gets the first one's id.
  delay_ms = 0;
  // The cache distinguishes accounts as well as fingerprints, since an id issued to one account
  // must not be handed to another.
  const std::string other = kestrane_.ensure_ssh_key_uploaded("kk-account-two", key_a);
  EXPECT_NE(other, id_a);
  EXPECT_TRUE(other.ends_with("-kk-account-two")) << other;
  EXPECT_EQ(kestrane_.ensure_ssh_key_uploaded(kKey, key_a), id_a);
  // Only the second account's registration was added; the repeated call for the first account came
  // from the cache.
  EXPECT_EQ(http_.request_count(), 5u);
}

}  // namespace kestrane_test
