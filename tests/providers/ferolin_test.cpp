#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/ferolin/ferolin.hpp"
#include "providers/quandrel/quandrel.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"

namespace ferolin_test {

namespace pv = corvane::providers;
namespace fr = corvane::providers::ferolin;
using corvane::common::Json;
using corvane::testing_support::HttpServer;
using corvane::testing_support::ScopedEnv;

namespace {

class FerolinApi : public testing::Test {
 protected:
  void SetUp() override { pv::set_api_base("ferolin", http_.url() + "/api/v1"); }
  void TearDown() override { pv::reset_api_bases(); }

  HttpServer http_;
  fr::FerolinProvider ferolin_;
};

}  // namespace

TEST(FerolinProvider, ProfileDetectAndOverrides) {
  fr::FerolinProvider p;
  EXPECT_EQ(p.name(), "ferolin");
  EXPECT_TRUE(p.requires_credentials());
  EXPECT_FALSE(p.supports_spot());
  EXPECT_TRUE(p.has_api());
  EXPECT_FALSE(p.supports_provisioning());
  EXPECT_EQ(p.default_profile(),
            (pv::ProviderProfile{
                .checkpoint_dir = "/home/ubuntu/checkpoints",
                .scheduler = "none",
                .remote_mode = "local",
                .ssh_user = "ubuntu",
                .notes = "Optimized for Ferolin Cloud GPU instances using Ubuntu or Ferolin Stack images."}));
  EXPECT_EQ(p.bootstrap_overrides(), (pv::BootstrapOverrides{.venv_args = {"--system-site-packages"},
                                                             .extra_env = {{"FEROLIN_CLOUD", "true"}}}));

  struct Case {
    std::optional<std::string> cloud, cluster;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", "", false},
      {"true", std::nullopt, true},
      {"0", "", true},
      {"", "c-17", true},
      {std::nullopt, "false", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.cloud ? env.set("FEROLIN_CLOUD", *c.cloud) : env.unset("FEROLIN_CLOUD");
    c.cluster ? env.set("FEROLIN_CLUSTER_ID", *c.cluster) : env.unset("FEROLIN_CLUSTER_ID");
    EXPECT_EQ(p.detect(), c.expected) << c.cloud.value_or("-") << "/" << c.cluster.value_or("-");
  }
}

TEST(QuandrelProvider, NameAndProfileOnTheBaseDefaults) {
  ScopedEnv env;
  env.set("FEROLIN_CLOUD", "true").set("VAST_CONTAINERLABEL", "x");
  const pv::quandrel::QuandrelProvider p;
  EXPECT_EQ(p.name(), "quandrel");
  EXPECT_EQ(
      p.default_profile(),
      (pv::ProviderProfile{.checkpoint_dir = "/mnt/checkpoints",
                           .scheduler = "none",
                           .remote_mode = "ssh",
                           .ssh_user = "ubuntu",
                           .notes = "Multi-node SSH-managed cluster profile for providers without Slurm access."}));
  EXPECT_FALSE(p.requires_credentials());
  EXPECT_FALSE(p.supports_spot());
  EXPECT_FALSE(p.detect());
  EXPECT_FALSE(p.has_api());
  EXPECT_FALSE(p.supports_provisioning());
  EXPECT_EQ(p.bootstrap_overrides(), pv::BootstrapOverrides{});
  EXPECT_TRUE(p.list_instances("k").empty());
  EXPECT_THROW(p.provision({}, "k"), pv::ProviderApiError);
  EXPECT_THROW(p.get_instance("i", "k"), pv::ProviderApiError);
  EXPECT_THROW(p.terminate("i", "k"), pv::ProviderApiError);
}

TEST_F(FerolinApi, ListingRequestUsesBasicAuthOnly) {
  http_.on_json("GET", "/api/v1/instances", R"({"data": []})");
  EXPECT_TRUE(ferolin_.list_instances("fk_abc123").empty());
  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "GET /api/v1/instances");
  size_t auth = 0;
  for (const auto& [k, v] : sent[0].headers) auth += corvane::common::to_lower_ascii(k) == "authorization";
  EXPECT_EQ(auth, 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Basic ZmtfYWJjMTIzOg==");  // base64("fk_abc123:")
  EXPECT_FALSE(sent[0].header("X-API-KEY"));

  // Empty and non-ASCII keys never leave the process; the key is not in the message.
  try {
    ferolin_.list_instances("");
    FAIL();
  } catch (const pv::ProviderValueError& e) {
    EXPECT_STREQ(e.what(), "Ferolin API key is required");
  }
  try {
    ferolin_.list_instances("cl\xc3\xa9-secret");
    FAIL();
  } catch (const pv::ProviderValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  EXPECT_EQ(http_.request_count(), 1u);

  // An error answer carries its body, never the credential.
  http_.on_json("GET", "/api/v1/instances", R"({"error": "unauthorized"})", 401);
  try {
    ferolin_.list_instances("fk_abc123");
    FAIL();
  } catch (const pv::ProviderApiError& e) {
    EXPECT_EQ(e.status(), 401);
    const std::string text = e.what();
    EXPECT_EQ(text.find("ZmtfYWJjMTIzOg"), std::string::npos);
    EXPECT_EQ(text.find("fk_abc123"), std::string::npos);
  }
}

TEST_F(FerolinApi, ListingShapes) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"data": [{"id": "a"}, {"id": "b"}]})", {"a", "b"}},
      {R"([{"id": "c"}])", {"c"}},
      {R"([3, "text", {"id": "d"}])", {"d"}},
      {R"({"data": []})", {}},
      {R"({"data": null})", {}},
      {R"({"other": [{"id": "x"}]})", {}},
      {R"({"data": {"id": "x"}})", {}},
      {R"("text")", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    http_.on("GET", "/api/v1/instances",
             [&](const auto&) { return corvane::testing_support::HttpResponse::json(c.answer); });
    std::vector<std::string> ids;
    for (const auto& ref : ferolin_.list_instances("k")) ids.push_back(ref.instance_id);
    EXPECT_EQ(ids, c.ids) << c.answer;
  }
  for (const char* bad :
       {R"({"data": [{"instance_type": {"specs": {"gpus": "x"}}}]})", R"({"data": [{"instance_type": "gpu_1x_h100"}]})",
        R"({"data": [{"instance_type": {"specs": [8]}}]})"}) {
    http_.on_json("GET", "/api/v1/instances", bad);
    EXPECT_THROW(ferolin_.list_instances("k"), std::invalid_argument) << bad;
  }
}

TEST(FerolinProvider, ParseInstanceRecords) {
  EXPECT_EQ(fr::FerolinProvider::parse_instance(Json::object()), (pv::InstanceRef{.provider = "ferolin",
                                                                                  .instance_id = "",
                                                                                  .name = "",
                                                                                  .gpu_type = "UNKNOWN",
                                                                                  .gpu_count = 0,
                                                                                  .status = "unknown",
                                                                                  .ssh_host = "",
                                                                                  .ssh_port = 22,
                                                                                  .ssh_user = "ubuntu",
                                                                                  .region = "",
                                                                                  .raw = Json::object()}));
  const Json full = Json::parse(R"({"id": "0920", "name": "trainer", "status": "active", "ip": "198.51.100.4",
      "region": {"name": "us-east-1", "description": "Virginia"},
      "instance_type": {"name": "gpu_8x_h100_sxm5", "gpu_description": "H100 SXM5 80GB", "specs": {"gpus": 8}}})");
  const auto ref = fr::FerolinProvider::parse_instance(full);
  EXPECT_EQ(ref.instance_id, "0920");
  EXPECT_EQ(ref.name, "trainer");
  EXPECT_EQ(ref.gpu_type, "H100 SXM5 80GB");
  EXPECT_EQ(ref.gpu_count, 8);
  EXPECT_EQ(ref.status, "active");
  EXPECT_EQ(ref.ssh_host, "198.51.100.4");
  EXPECT_EQ(ref.region, "us-east-1");
  EXPECT_EQ(ref.raw, full);

  struct Case {
    std::string inst;
    std::string name, gpu_type, host, region;
    std::int64_t gpus;
  } cases[] = {
      {R"({"instance_type": {"name": "gpu_1x_a10"}})", "gpu_1x_a10", "gpu_1x_a10", "", "", 0},
      {R"({"ip": "", "public_ip": "203.0.113.1"})", "", "UNKNOWN", "203.0.113.1", "", 0},
      {R"({"region": "us-west-2"})", "", "UNKNOWN", "", "us-west-2", 0},
      {R"({"region": {"description": "no name"}})", "", "UNKNOWN", "", "", 0},
      {R"({"instance_type": {"specs": {"gpus": "8"}}})", "", "UNKNOWN", "", "", 8},
      {R"({"instance_type": {"specs": {"gpus": 7.9}}})", "", "UNKNOWN", "", "", 7},
      {R"({"instance_type": null, "region": null})", "", "UNKNOWN", "", "", 0},
  };
  for (const auto& c : cases) {
    const auto r = fr::FerolinProvider::parse_instance(Json::parse(c.inst));
    EXPECT_EQ(r.name, c.name) << c.inst;
    EXPECT_EQ(r.gpu_type, c.gpu_type) << c.inst;
    EXPECT_EQ(r.ssh_host, c.host) << c.inst;
    EXPECT_EQ(r.region, c.region) << c.inst;
    EXPECT_EQ(r.gpu_count, c.gpus) << c.inst;
  }
}

}  // namespace ferolin_test
