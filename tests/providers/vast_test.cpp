/*
 * Checks the Vast provider from both ends: the exact requests it sends and how it interprets what
 * comes back. Tests on the VastApi fixture register canned answers on the loopback server, call
 * the provider, then read back the recorded requests; the plain tests cover record parsing,
 * environment detection and the start-up script directly. Launching is followed as a two-step
 * path, where a search POST yields an offer id and that id becomes part of the path of the PUT
 * that rents it. Several bodies are compared as raw text, so key order and spacing count as
 * behaviour here. Malformed answers are split into value, type and API errors, and the tests pin
 * which one appears.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/region/region.hpp"
#include "providers/vast/vast.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/provider_api.hpp"
#include "support/tempdir.hpp"

namespace vast_test {

namespace pv = corvane::providers;
namespace vast = corvane::providers::vast;
using corvane::common::dumps;
using corvane::common::Json;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;

namespace {

// Fixture tests pass this key on calls meant to reach the server, so the bearer check and the
// search for a leaked key in error text compare against one value.
constexpr const char* kVastKey = "vk-0123456789abcdef";

// A loopback marketplace: the provider's API base points at it for the test.
class VastApi : public corvane::testing_support::ProviderApiTest {
 protected:
  VastApi() : ProviderApiTest("vast", "/api/v0") {}

  // The one Authorization header of every request, and no other credential.
  static void expect_bearer_only(const HttpRequest& r) {
    expect_only_credential(r, "Authorization", std::string("Bearer ") + kVastKey);
  }

  // Sets only GPU type, count and image, so a launch from it shows the provider's defaults, such
  // as a label built from type and count. Tests that need more take a copy and fill in further
  // fields.
  pv::ProvisionSpec h100x8() const {
    return pv::ProvisionSpec{.gpu_type = "H100_SXM", .gpu_count = 8, .image = "img:1"};
  }

  // GoogleTest builds a new fixture object for each TEST_F, so no provider state carries over
  // between tests.
  vast::VastProvider vast_;
};

using corvane::testing_support::error_of;

}  // namespace

TEST(VastProvider, ProfileAndCapabilities) {
  vast::VastProvider p;
  EXPECT_EQ(p.name(), "vast");
  EXPECT_TRUE(p.requires_credentials());
  EXPECT_FALSE(p.supports_spot());
  EXPECT_TRUE(p.has_api());
  EXPECT_TRUE(p.supports_provisioning());
  EXPECT_EQ(p.default_profile(),
            (pv::ProviderProfile{.checkpoint_dir = "/workspace/checkpoints",
                                 .scheduler = "none",
                                 .remote_mode = "local",
                                 .ssh_user = "root",
                                 .notes = "Vast peer-to-peer GPU marketplace (datacenter + consumer hosts)."}));
  // Pins the number of mapped GPU names, so adding or dropping a map entry means changing this
  // count as well.
  EXPECT_EQ(vast::vast_gpu_name_map().size(), 14u);
  EXPECT_TRUE(p.api_base().starts_with("https://"));
}

// Either variable is enough, provided it is not empty; unset and empty count the same. The value
// itself is not interpreted, which is why a port of "0" still detects the host.
TEST(VastProvider, DetectTruthTable) {
  struct Case {
    std::optional<std::string> label, port;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", "", false},
      {"c.123", std::nullopt, true},
      {"", "40022", true},
      {"x", "", true},
      {std::nullopt, "0", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Both variables are set or removed explicitly for every row, so a value inherited from the
    // machine running the tests cannot decide the outcome.
    c.label ? env.set("VAST_CONTAINERLABEL", *c.label) : env.unset("VAST_CONTAINERLABEL");
    c.port ? env.set("VAST_TCP_PORT_22", *c.port) : env.unset("VAST_TCP_PORT_22");
    EXPECT_EQ(vast::VastProvider().detect(), c.expected) << c.label.value_or("-") << "/" << c.port.value_or("-");
  }
}

TEST_F(VastApi, EmptyKeySendsNothing) {
  // Any request would get a valid answer here, so the expected error can only come from the key
  // check and not from a failed call.
  http_.on_json("*", "/*", "{}");
  for (auto& call :
       std::vector<std::function<void()>>{[&] { vast_.list_instances(""); }, [&] { vast_.get_instance("1", ""); },
                                          [&] { vast_.terminate("1", ""); }, [&] { vast_.provision(h100x8(), ""); }}) {
    EXPECT_EQ(error_of<pv::ProviderValueError>(call), "Vast API key is required");
  }
  // A count of zero shows that the key is checked before any traffic, including the search that
  // provision would otherwise send first.
  EXPECT_EQ(http_.request_count(), 0u);
}

// The three answers differ in shape on purpose: the listing wraps an array, the lookup wraps a
// single object, and the delete returns a bare string, which terminate accepts because it does not
// depend on the content.
TEST_F(VastApi, InstanceRequests) {
  http_.on_json("GET", "/api/v0/instances/", R"({"instances": [{"id": 1}]})");
  http_.on_json("GET", "/api/v0/instances/77/", R"({"instances": {"id": 77}})");
  http_.on_json("DELETE", "/api/v0/instances/77/", R"("anything")");
  EXPECT_EQ(vast_.list_instances(kVastKey).size(), 1u);
  EXPECT_EQ(vast_.get_instance("77", kVastKey).instance_id, "77");
  vast_.terminate("77", kVastKey);

  const auto sent = http_.requests();
  // ASSERT rather than EXPECT, because the lines below index into the vector and must not run if a
  // request is missing.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "GET /api/v0/instances/");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "GET /api/v0/instances/77/");
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "DELETE /api/v0/instances/77/");
  EXPECT_EQ(sent[0].body, "");
  // The DELETE carries an empty JSON object as its body, while the GET above carries nothing.
  EXPECT_EQ(sent[2].body, "{}");
  for (const auto& r : sent) expect_bearer_only(r);
}

// An id is percent-encoded into exactly one path segment, so a slash or question mark in it cannot
// change which endpoint is reached. For example "a/b" becomes a%2Fb. The id ".." has no reserved
// character, yet its dots are encoded too, since a bare dot segment could be resolved away as a
// parent directory; in "../x" encoding the slash is enough.
TEST_F(VastApi, HostileIdsStayOneSegment) {
  http_.on_json("*", "/*", R"({"id": 5})");
  struct Case {
    std::string id, target;
  } cases[] = {
      {"../x", "/api/v0/instances/..%2Fx/"}, {"a/b", "/api/v0/instances/a%2Fb/"}, {"?x", "/api/v0/instances/%3Fx/"},
      {"..", "/api/v0/instances/%2E%2E/"},   {"#f", "/api/v0/instances/%23f/"},
  };
  for (const auto& c : cases) {
    // Clearing per row keeps the lookup at index 0 and the delete at index 1.
    http_.clear_requests();
    vast_.get_instance(c.id, kVastKey);
    vast_.terminate(c.id, kVastKey);
    const auto sent = http_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[1].target, c.target);
  }
  // The catch-all answer holds a valid record, so this error comes from the empty id itself and
  // not from a failed lookup.
  EXPECT_THROW(vast_.get_instance("", kVastKey), pv::ProviderValueError);
}

// The record is taken from "instances" when that is an object, or from its first element when it
// is a list. A missing or null "instances" makes the whole answer the record, so id 7 is found. An
// empty list does not fall back in that way: it means not found, as do an empty object, a
// top-level array, plain text and a list whose first element is no object.
TEST_F(VastApi, GetInstanceUnwrapsTheAnswer) {
  struct Case {
    std::string answer;
    std::optional<std::string> id;  // nullopt: not found
  } cases[] = {
      {R"({"instances": {"id": 3, "label": "a"}})", "3"},
      {R"({"instances": [{"id": 4}, {"id": 5}]})", "4"},
      {R"({"id": 6})", "6"},
      {R"({"instances": null, "id": 7})", "7"},  // parsed as a whole
      {R"({"instances": []})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"id": 8}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"instances": [17]})", std::nullopt},
  };
  for (const auto& c : cases) {
    // This relies on a later registration for the same method and path replacing the earlier one;
    // otherwise each row would be judged against the first row's answer.
    http_.on_json("GET", "/api/v0/instances/42/", c.answer);
    if (c.id) {
      EXPECT_EQ(vast_.get_instance("42", kVastKey).instance_id, *c.id) << c.answer;
    } else {
      EXPECT_EQ(error_of<pv::ProviderValueError>([&] { vast_.get_instance("42", kVastKey); }),
                "Vast instance 42 not found")
          << c.answer;
    }
  }
}

// Non-object elements are skipped, so the first row yields "a" and "b" and drops 3 and "x". A
// missing key, a top-level array, or text or an object under "instances" gives an empty list
// instead of an error.
TEST_F(VastApi, ListingShapes) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"instances": [{"id": "a"}, 3, "x", {"id": "b"}]})", {"a", "b"}},
      {R"({"other": 1})", {}},
      {R"([{"id": "a"}])", {}},
      {R"({"instances": {"id": "a"}})", {}},
      {R"({"instances": "text"})", {}},
  };
  for (const auto& c : cases) {
    http_.on_json("GET", "/api/v0/instances/", c.answer);
    std::vector<std::string> ids;
    for (const auto& ref : vast_.list_instances(kVastKey)) ids.push_back(ref.instance_id);
    EXPECT_EQ(ids, c.ids) << c.answer;
  }
  // Null, numbers and booleans under "instances" raise a type error, unlike the text and object
  // rows above. For null this also differs from get_instance, which then reads the whole answer.
  for (const char* bad : {R"({"instances": null})", R"({"instances": 5})", R"({"instances": true})"}) {
    http_.on_json("GET", "/api/v0/instances/", bad);
    EXPECT_THROW(vast_.list_instances(kVastKey), pv::ProviderTypeError) << bad;
  }
  // One unconvertible record fails the whole listing.
  http_.on_json("GET", "/api/v0/instances/", R"({"instances": [{"id": 1}, {"id": 2, "num_gpus": "eight"}]})");
  EXPECT_THROW(vast_.list_instances(kVastKey), pv::ProviderValueError);
  http_.on_json("GET", "/api/v0/instances/", R"({"instances": [{"id": 1, "ssh_port": [22]}]})");
  // An array can never become a port number, so this is a type error, whereas the text "eight"
  // above had a convertible type but an unusable value.
  EXPECT_THROW(vast_.list_instances(kVastKey), pv::ProviderTypeError);
  // Errors carry the answer's body, never the key.
  http_.on_json("GET", "/api/v0/instances/", R"({"error": "bad key"})", 401);
  const std::string text = error_of<pv::ProviderApiError>([&] { vast_.list_instances(kVastKey); });
  EXPECT_NE(text.find("bad key"), std::string::npos);
  EXPECT_EQ(text.find(kVastKey), std::string::npos);
}

TEST(VastProvider, ParseInstanceRecords) {
  // A record with no fields still parses. Text fields become empty or "UNKNOWN", while the count
  // falls back to 1 and the port to 22.
  const auto empty = vast::VastProvider::parse_instance(Json::object());
  EXPECT_EQ(empty, (pv::InstanceRef{.provider = "vast",
                                    .instance_id = "",
                                    .name = "",
                                    .gpu_type = "UNKNOWN",
                                    .gpu_count = 1,
                                    .status = "UNKNOWN",
                                    .ssh_host = "",
                                    .ssh_port = 22,
                                    .ssh_user = "root",
                                    .region = "",
                                    .raw = Json::object()}));

  // Each field has a fallback that applies when the preferred one is empty, null or zero, not just
  // when it is absent. So id 0 gives way to contract 991, the null actual_status to "running", the
  // empty ssh_host to public_ipaddr, and the empty geolocation to "DE". The port arrives as text
  // and is converted to 40022.
  const Json full = Json::parse(R"({"id": 0, "contract": 991, "label": "job", "gpu_name": "H100 SXM", "num_gpus": 8,
      "actual_status": null, "intended_status": "running", "ssh_host": "", "public_ipaddr": "203.0.113.9",
      "ssh_port": "40022", "geolocation": "", "country": "DE"})");
  const auto ref = vast::VastProvider::parse_instance(full);
  EXPECT_EQ(ref.instance_id, "991");
  EXPECT_EQ(ref.name, "job");
  EXPECT_EQ(ref.gpu_type, "H100 SXM");
  EXPECT_EQ(ref.gpu_count, 8);
  EXPECT_EQ(ref.status, "running");
  EXPECT_EQ(ref.ssh_host, "203.0.113.9");
  EXPECT_EQ(ref.ssh_port, 40022);
  EXPECT_EQ(ref.region, "DE");
  // The raw copy keeps the record as received, including the values that were passed over.
  EXPECT_EQ(ref.raw, full);

  // Counts are converted first and never end up below 1: the text "4" gives 4, 2.9 is cut to 2,
  // and both 0 and -2 become 1.
  struct Count {
    const char* value;
    std::int64_t expected;
  } counts[] = {{"8", 8}, {"0", 1}, {"-2", 1}, {"\"4\"", 4}, {"2.9", 2}};
  for (const auto& c : counts) {
    Json item = {{"num_gpus", Json::parse(c.value)}};
    EXPECT_EQ(vast::VastProvider::parse_instance(item).gpu_count, c.expected) << c.value;
  }
}

TEST_F(VastApi, OfferSearchQuery) {
  http_.on_json("POST", "/api/v0/bundles/", R"({"offers": [{"id": 123}, {"id": 456}]})");
  EXPECT_EQ(vast_.find_cheapest_offer(h100x8(), kVastKey), 123);
  auto sent = http_.requests().at(0);
  expect_bearer_only(sent);
  EXPECT_EQ(sent.target, "/api/v0/bundles/");
  // Compared as text, so a reordered key fails the test. The spec's H100_SXM is translated to the
  // marketplace spelling "H100 SXM", and sorting by dph_total ascending is what makes the first
  // usable offer the cheapest.
  EXPECT_EQ(
      sent.body,
      R"({"type": "ondemand", "rentable": {"eq": true}, "rented": {"eq": false}, "gpu_name": {"in": ["H100 SXM"]}, )"
      R"("num_gpus": {"eq": 8}, "reliability": {"gte": 0.95}, "inet_down": {"gte": 100}, )"
      R"("order": [["dph_total", "asc"]], "limit": 5})");

  // GPU names, country constraint and "vast" hints, one case each.
  struct Case {
    // A name found in the map is translated, as A100_SXM becomes "A100 SXM4"; one that is not,
    // such as RTX_5090, is sent unchanged.
    std::string gpu;
    // The environment filter and the spec's region narrow each other. "us, ca" is trimmed,
    // upper-cased and sorted to CA, US. "US" combined with "eu" leaves no country, and the empty
    // list is still sent, since dropping it would widen the search to everywhere. The region "any"
    // adds no constraint.
    std::optional<std::string> filter, region;
    // Hints are applied in order, and only entries tagged exactly "vast" whose value is an object
    // count. In the last row the limit becomes 20 rather than 1 or 2, the text value is ignored,
    // and the second "note" overwrites the first.
    std::vector<std::pair<std::string, Json>> hints;
    std::string gpu_name;
    std::optional<std::string> geolocation;  // dumps of the "geolocation" value, nullopt: absent
    std::string tail;                        // dumps of "limit" and what follows
  } cases[] = {
      {"A100_SXM", {}, {}, {}, R"(["A100 SXM4"])", std::nullopt, R"(5)"},
      {"RTX_4090", {}, {}, {}, R"(["RTX 4090"])", std::nullopt, R"(5)"},
      {"RTX_5090", {}, {}, {}, R"(["RTX_5090"])", std::nullopt, R"(5)"},
      {"H200", "us, ca", {}, {}, R"(["H200"])", R"({"in": ["CA", "US"]})", R"(5)"},
      {"H200", "US", "eu", {}, R"(["H200"])", R"({"in": []})", R"(5)"},
      {"H200", {}, "any", {}, R"(["H200"])", std::nullopt, R"(5)"},
      {"H200",
       {},
       {},
       {{"vast", Json{{"limit", 20}}},
        {"vast_launch", Json{{"limit", 1}}},
        {"kestrane", Json{{"limit", 2}}},
        {"vast", Json("x")},
        {"vast", Json{{"reliability", {{"gte", 0.99}}}, {"note", "n"}}},
        {"vast", Json{{"note", "later"}}}},
       R"(["H200"])",
       std::nullopt,
       R"(20)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.filter ? env.set(std::string(pv::region::kRegionFilterEnv), *c.filter)
             : env.unset(std::string(pv::region::kRegionFilterEnv));
    pv::ProvisionSpec spec{.gpu_type = c.gpu, .gpu_count = 2, .region = c.region, .provider_hints = c.hints};
    http_.clear_requests();
    vast_.find_cheapest_offer(spec, kVastKey);
    const Json body = Json::parse(http_.requests().at(0).body);
    EXPECT_EQ(dumps(body["gpu_name"]["in"]), c.gpu_name) << c.gpu;
    EXPECT_EQ(dumps(body["num_gpus"]), R"({"eq": 2})");
    if (c.geolocation) {
      EXPECT_EQ(dumps(body["geolocation"]), *c.geolocation) << c.filter.value_or("-");
    } else {
      EXPECT_FALSE(body.contains("geolocation")) << c.filter.value_or("-");
    }
    EXPECT_EQ(dumps(body["limit"]), c.tail);
  }
  // The hint case in full: hints replace in place and append new keys in order.
  const std::string last = http_.requests().at(0).body;
  // The loop clears requests before each call and not after, so the last row's request is still
  // recorded here. The hints row therefore has to stay at the end of the table.
  EXPECT_NE(last.find(R"("reliability": {"gte": 0.99}, "inet_down")"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with(R"("limit": 20, "note": "later"})")) << last;
}

// Offers are tried in the order given and the first one whose id converts to an integer wins. In
// the third row "abc", the bare 7 and the array id are skipped, and " 12 " is trimmed to 12. A
// fractional id of 9.7 is cut to 9.
TEST_F(VastApi, OfferChoice) {
  struct Case {
    std::string answer;
    // Zero is a valid offer id, so absence has to be expressed as nullopt; testing the number for
    // truth would lose the fourth row.
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"offers": [{"id": 123}, {"id": 456}]})", 123},
      {R"({"offers": [{}, {"id": null}, {"id": "789"}]})", 789},
      {R"({"offers": [{"id": "abc"}, 7, {"id": [1]}, {"id": " 12 "}]})", 12},
      {R"({"offers": [{"id": 0}]})", 0},
      {R"({"offers": [{"id": 9.7}]})", 9},
      {R"({"offers": []})", std::nullopt},
      {R"({"other": []})", std::nullopt},
      {R"([{"id": 1}])", std::nullopt},
      {R"({"offers": "x"})", std::nullopt},
      {R"({"offers": {"id": 1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    http_.on_json("POST", "/api/v0/bundles/", c.answer);
    EXPECT_EQ(vast_.find_cheapest_offer(h100x8(), kVastKey), c.id) << c.answer;
  }
  // As with listings, null, numbers and booleans are type errors, while text or an object under
  // "offers" just means no offer.
  for (const char* bad : {R"({"offers": null})", R"({"offers": 3})", R"({"offers": false})"}) {
    http_.on_json("POST", "/api/v0/bundles/", bad);
    EXPECT_THROW(vast_.find_cheapest_offer(h100x8(), kVastKey), pv::ProviderTypeError) << bad;
  }
}

TEST_F(VastApi, ProvisionLaunchesTheCheapestOffer) {
  http_.on_json("POST", "/api/v0/bundles/", R"({"offers": [{"id": 321}]})");
  http_.on_json("PUT", "/api/v0/asks/321/", R"({"success": true, "new_contract": 654})");
  pv::ProvisionSpec spec = h100x8();
  // On duplicate names the last value wins but the first position is kept, so A is sent as "2"
  // ahead of B.
  spec.env = {{"A", "1"}, {"B", "x"}, {"A", "2"}};
  spec.ssh_public_key = "ssh-ed25519 AAAAC3 me@host";
  spec.docker_args = {"ignored"};
  spec.is_spot = true;  // not read: the search asks for on-demand offers
  // Only "vast_launch" objects reach the launch body; the "vast" entry with disk 1 belongs to the
  // search. Disk 200 replaces the default 100 and "jupyter" replaces "ssh", each in its original
  // position, while the unknown key "extra" goes to the very end, after onstart.
  spec.provider_hints = {{"vast_launch", Json{{"disk", 200}, {"extra", 1}}},
                         {"vast", Json{{"disk", 1}}},
                         {"vast_launch", Json("not a map")},
                         {"vast_launch", Json{{"runtype", "jupyter"}}}};

  const pv::ProvisionResult result = vast_.provision(spec, kVastKey);
  // The numeric contract id is returned as text, and the status is "pending" although the answer
  // names none.
  EXPECT_EQ(result, (pv::ProvisionResult{.provider = "vast",
                                         .instance_id = "654",
                                         .status = "pending",
                                         .raw = Json::parse(R"({"success": true, "new_contract": 654})")}));
  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "PUT /api/v0/asks/321/");
  expect_bearer_only(sent[1]);
  // The SSH key travels twice: as PUBLIC_KEY in env and inside the onstart line, where it is
  // quoted for the shell because it contains spaces.
  EXPECT_EQ(sent[1].body,
            R"({"image": "img:1", "disk": 200, "label": "corvane-H100_SXM-8", "env": {"A": "2", "B": "x", )"
            R"("PUBLIC_KEY": "ssh-ed25519 AAAAC3 me@host"}, "runtype": "jupyter", "onstart": "mkdir -p /root/.ssh && )"
            R"(chmod 700 /root/.ssh && echo 'ssh-ed25519 AAAAC3 me@host' >> /root/.ssh/authorized_keys && chmod 600 )"
            R"(/root/.ssh/authorized_keys", "extra": 1})");
  EXPECT_EQ(Json::parse(sent[0].body)["type"], "ondemand");

  // A named spec without a key: label unchanged, no PUBLIC_KEY, no onstart; offer id 0 is launched.
  http_.clear_requests();
  http_.on_json("POST", "/api/v0/bundles/", R"({"offers": [{"id": 0}]})");
  http_.on_json("PUT", "/api/v0/asks/0/", R"({"contract": "c-1"})");
  pv::ProvisionSpec plain = h100x8();
  plain.name = "my job";
  plain.env = {{"PUBLIC_KEY", "mine"}};
  // An answer without "success" is accepted, and "contract" serves as the id when "new_contract"
  // is absent.
  EXPECT_EQ(vast_.provision(plain, kVastKey).instance_id, "c-1");
  EXPECT_EQ(http_.requests().at(1).body,
            R"({"image": "img:1", "disk": 100, "label": "my job", "env": {"PUBLIC_KEY": "mine"}, "runtype": "ssh"})");
}

TEST_F(VastApi, ProvisionFailures) {
  // No offer: the search only, and the sentence with the floor.
  http_.on_json("POST", "/api/v0/bundles/", R"({"offers": []})");
  const std::string none = error_of<pv::ProviderApiError>([&] { vast_.provision(h100x8(), kVastKey); });
  EXPECT_EQ(none,
            "vast API error: no Vast offers matched gpu=H100_SXM x8 under the quality floor (reliability >= 0.95)");
  // Only the search was sent: with no offer to rent, the launch request is not attempted.
  EXPECT_EQ(http_.request_count(), 1u);

  http_.on_json("POST", "/api/v0/bundles/", R"({"offers": [{"id": 5}]})");
  // "success" may be missing, but if present it must be truthy, so false, null and 0 are refused
  // even next to a usable contract id. Answers that are not objects are refused too. A
  // new_contract of 0 falls through to contract 55, and when both are empty the launch fails for
  // want of an id.
  struct Case {
    std::string answer;
    std::optional<std::string> id;  // accepted with this id
    std::string message;            // else the message's start
  } cases[] = {
      {R"({"new_contract": 654})", "654", ""},
      {R"({"success": true, "new_contract": 0, "contract": 55})", "55", ""},
      {R"({"success": false, "new_contract": 1})", std::nullopt, "Vast launch failed: {\"success\": false"},
      {R"({"success": null, "new_contract": 1})", std::nullopt, "Vast launch failed: "},
      {R"({"success": 0})", std::nullopt, "Vast launch failed: "},
      {R"([1, 2])", std::nullopt, "Vast launch failed: [1, 2]"},
      {R"("ok")", std::nullopt, "Vast launch failed: \"ok\""},
      {R"({})", std::nullopt, "Vast launch returned no contract id: {}"},
      {R"({"success": true, "new_contract": null, "contract": ""})", std::nullopt,
       "Vast launch returned no contract id: "},
  };
  for (const auto& c : cases) {
    http_.on_json("PUT", "/api/v0/asks/5/", c.answer);
    if (c.id) {
      EXPECT_EQ(vast_.provision(h100x8(), kVastKey).instance_id, *c.id) << c.answer;
      continue;
    }
    try {
      vast_.provision(h100x8(), kVastKey);
      ADD_FAILURE() << "accepted " << c.answer;
    } catch (const pv::ProviderApiError& e) {
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
      // These refusals are read from the body of an answer that was not an HTTP error, so the
      // exception has no status; the 410 case below does have one.
      EXPECT_FALSE(e.status());
    }
  }
  // An HTTP refusal of the launch carries its status and body.
  http_.on_json("PUT", "/api/v0/asks/5/", R"({"error": "offer gone"})", 410);
  try {
    vast_.provision(h100x8(), kVastKey);
    ADD_FAILURE() << "accepted";
  } catch (const pv::ProviderApiError& e) {
    EXPECT_EQ(e.status(), 410);
    EXPECT_EQ(e.message(), R"({"error": "offer gone"})");
  }
}

// The key is added as PUBLIC_KEY only if it is non-empty and the caller has not set that variable;
// a caller's own value stays.
TEST(VastProvider, EnvironmentMap) {
  EXPECT_EQ(dumps(vast::spec_env_to_vast_dict({{"A", "1"}, {"A", "2"}}, std::nullopt)), R"({"A": "2"})");
  EXPECT_EQ(dumps(vast::spec_env_to_vast_dict({{"A", "1"}}, "")), R"({"A": "1"})");
  EXPECT_EQ(dumps(vast::spec_env_to_vast_dict({{"A", "1"}}, "k")), R"({"A": "1", "PUBLIC_KEY": "k"})");
  EXPECT_EQ(dumps(vast::spec_env_to_vast_dict({{"PUBLIC_KEY", "own"}}, "k")), R"({"PUBLIC_KEY": "own"})");
  EXPECT_EQ(vast::build_onstart(std::nullopt), std::nullopt);
  EXPECT_EQ(vast::build_onstart(""), std::nullopt);
}

// The on-start line, run by sh with /root pointing into a temporary directory: the key lands
// in authorized_keys byte for byte and nothing else runs.
TEST(VastProvider, OnStartLineInstallsTheKeyVerbatim) {
  // Each key tries a different piece of shell syntax: spaces, an apostrophe, command substitution
  // with a trailing newline, backticks with a semicolon, and double quotes with a variable and a
  // glob.
  const std::string keys[] = {"abc", "abc def", "it's", "$(touch x)\n", "`touch y`; touch z", "a\"b$HOME*"};
  // Expected quoting for the first three keys only. A plain word is left bare and spaces bring
  // single quotes. An apostrophe closes the single quotes, appears inside double quotes, and
  // reopens them.
  const std::string quoted[] = {"echo abc >>", "echo 'abc def' >>", "echo 'it'\"'\"'s' >>"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(vast::build_onstart(keys[i])->find(quoted[i]), std::string::npos) << *vast::build_onstart(keys[i]);
  }
  for (const std::string& key : keys) {
    // The line appends to authorized_keys, so each key needs a fresh directory for the exact
    // comparison below to hold.
    TempDir dir("vast-onstart");
    const std::string root = (dir.path() / "root").string();
    // None of the keys contains "/root/", so the replacement redirects the paths of the script
    // without altering the key text.
    const std::string line = corvane::common::replace_all(*vast::build_onstart(key), "/root/", root + "/");
    // Running inside the temporary directory means a touch executed by mistake would leave its
    // file where the loop below looks for it.
    const auto run = corvane::testing_support::run_capture({"/bin/sh", "-c", line},
                                                           {.env = {{"HOME", dir.path().string()}}, .cwd = dir.path()});
    ASSERT_EQ(run.exit_code, 0) << line << run.err;
    // echo adds one newline, so the key that already ends in a newline leaves two in the file.
    EXPECT_EQ(corvane::testing_support::read_file(dir.path() / "root/.ssh/authorized_keys"), key + "\n") << key;
    for (const char* stray : {"x", "y", "z"}) EXPECT_FALSE(std::filesystem::exists(dir.path() / stray)) << key;
    // The mask keeps only the permission bits for owner, group and others, which must equal the
    // 700 set by the script.
    EXPECT_EQ(std::filesystem::status(dir.path() / "root/.ssh").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
}

}  // namespace vast_test
