#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "providers/base/api.hpp"
#include "providers/catalog/catalog.hpp"
#include "providers/cli/commands.hpp"
#include "providers/kestrane/kestrane.hpp"
#include "providers/region/region.hpp"
#include "support/env.hpp"
#include "support/frontend_run.hpp"
#include "support/http_server.hpp"
#include "support/tempdir.hpp"

namespace instances_cli_test {

namespace pv = corvane::providers;
using corvane::common::Json;
using corvane::testing_support::HttpServer;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;

namespace {

constexpr const char* kKey = "vk-secret-0123456789";

using Outcome = corvane::testing_support::CliOutcome;

// `corvane instances ...` against a loopback marketplace named in the configuration, with the
// key in the environment and a HOME of its own.
class InstancesCommand : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("CORVANE_VAST_API_KEY", kKey);
    env_.unset(std::string(pv::region::kRegionFilterEnv));
    config_ = home_.write("corvane.yaml", "providers:\n  vast:\n    api_base: " + http_.url() + "/api/v0\n").string();
    pv::add_commands(fe_);
  }
  void TearDown() override {
    pv::reset_api_bases();
    pv::catalog::bind_rent_catalog(pv::catalog::builtin_rent_catalog());
  }

  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", config_, "instances"});
    Outcome outcome = corvane::testing_support::run_frontend(fe_, std::move(args), input);
    EXPECT_EQ((outcome.out + outcome.err).find(kKey), std::string::npos) << "the key was shown";
    return outcome;
  }

  TempDir home_{"corvane-instances"};
  ScopedEnv env_;
  HttpServer http_;
  std::string config_;
  corvane::cli::FrontEnd fe_;
};

}  // namespace

TEST_F(InstancesCommand, ListAsTableAndJson) {
  http_.on_json("GET", "/api/v0/instances/",
                R"({"instances": [{"id": 7, "label": "train", "gpu_name": "H100 SXM", "num_gpus": 8,
                    "actual_status": "running", "ssh_host": "203.0.113.5", "ssh_port": 40022, "geolocation": "DE"},
                   {"id": 8, "label": "evil\u001b[2J\nname"}]})");
  const Outcome table = run({"list", "--provider", "vast"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("ID  NAME"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("root@203.0.113.5:40022"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("evil?[2J?name"), std::string::npos) << table.out;  // no terminal escapes
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(http_.requests().at(0).header("Authorization"), std::string("Bearer ") + kKey);

  const Outcome json = run({"list", "--provider", "vast", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json parsed = Json::parse(json.out);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["instance_id"], "7");
  EXPECT_EQ(parsed[0]["ssh_port"], 40022);
  EXPECT_EQ(parsed[0]["raw"]["label"], "train");

  http_.on_json("GET", "/api/v0/instances/", R"({"instances": []})");
  EXPECT_EQ(run({"list", "--provider", "vast"}).out, "No instances on vast.\n");
}

TEST_F(InstancesCommand, ShowOne) {
  http_.on_json("GET", "/api/v0/instances/7/", R"({"instances": [{"id": 7, "public_ipaddr": "198.51.100.2"}]})");
  const Outcome shown = run({"show", "7", "--provider", "vast"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("SSH       root@198.51.100.2:22"), std::string::npos) << shown.out;

  http_.on_json("GET", "/api/v0/instances/9/", R"({"instances": []})");
  const Outcome missing = run({"show", "9", "--provider", "vast"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error: Vast instance 9 not found\n");
}

TEST_F(InstancesCommand, LaunchEndToEnd) {
  http_.on_json("POST", "/api/v0/bundles/", R"({"offers": [{"id": 31}]})");
  http_.on_json("PUT", "/api/v0/asks/31/", R"({"success": true, "new_contract": 4242})");
  const auto pub = home_.write(".ssh/id_ed25519.pub", "ssh-ed25519 AAAAC3Nza me@host\n");

  const Outcome launched = run({"launch",  "--provider",  "vast",     "--gpu",  "H100_SXM",  "--count",    "8",
                                "--image", "nvcr.io/x:1", "--region", "eu",     "--ssh-key", pub.string(), "--env",
                                "A=1",     "--env",       "B=x=y",    "--disk", "250",       "--json"});
  ASSERT_EQ(launched.code, 0) << launched.err;
  const Json result = Json::parse(launched.out);
  EXPECT_EQ(result["provider"], "vast");
  EXPECT_EQ(result["instance_id"], "4242");
  EXPECT_EQ(result["status"], "pending");

  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 2u);
  const Json query = Json::parse(sent[0].body);
  EXPECT_EQ(query["geolocation"]["in"].size(), 17u);
  EXPECT_EQ(query["num_gpus"]["eq"], 8);
  const Json payload = Json::parse(sent[1].body);
  EXPECT_EQ(corvane::common::dumps(payload["env"]),
            R"({"A": "1", "B": "x=y", "PUBLIC_KEY": "ssh-ed25519 AAAAC3Nza me@host"})");
  EXPECT_EQ(payload["disk"], 250);
  EXPECT_EQ(payload["label"], "corvane-H100_SXM-8");

  const Outcome plain = run({"launch", "--provider", "vast", "--gpu", "H100_SXM", "--image", "img"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("Launched vast instance 4242 (status pending)."), std::string::npos) << plain.out;
}

TEST_F(InstancesCommand, TerminateConfirms) {
  http_.on_json("DELETE", "/api/v0/instances/7/", "{}");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    size_t deletes;
  } cases[] = {
      {{"terminate", "7", "--provider", "vast"}, "n\n", 1, 0},
      {{"terminate", "7", "--provider", "vast"}, "", 1, 0},
      {{"terminate", "7", "--provider", "vast"}, "yes\n", 0, 1},
      {{"terminate", "7", "--provider", "vast", "--yes"}, "", 0, 1},
  };
  for (const auto& c : cases) {
    http_.clear_requests();
    const Outcome o = run(c.args, c.input);
    EXPECT_EQ(o.code, c.code) << c.input << o.err;
    EXPECT_EQ(http_.request_count(), c.deletes) << c.input;
    if (c.deletes == 1) {
      EXPECT_EQ(http_.requests().at(0).body, "{}");
      EXPECT_EQ(o.out, "Terminated vast instance 7.\n");
    }
  }
}

TEST_F(InstancesCommand, UsageAndErrors) {
  http_.on_json("*", "/*", R"({"offers": []})");
  const auto priv =
      home_.write("id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
  const std::vector<std::string> launch = {"launch", "--provider", "vast", "--gpu", "H100_SXM", "--image", "img"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = launch;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_has;
  } cases[] = {
      {with({"--region", "mars"}), 2, "Error:"},
      {with({"--env", "NOEQUALS"}), 2, "--env entry 1 is not NAME=VALUE"},
      {with({"--env", "=v"}), 2, "is not NAME=VALUE"},
      {with({"--count", "0"}), 2, "--count must be at least 1"},
      {with({"--spot"}), 2, "vast does not offer spot capacity"},
      {with({"--ssh-key", priv.string()}), 1, "holds a private key"},
      {with({"--ssh-key", (home_.path() / "missing.pub").string()}), 1, "cannot read the SSH key file"},
      {{"list", "--provider", "nosuch"}, 2, "Error:"},
      {{"list"}, 2, "Error:"},
      {{"launch", "--provider", "vast", "--image", "img"}, 2, "Error:"},
      {launch, 1, "Error: vast API error: no Vast offers matched gpu=H100_SXM x1"},
  };
  for (const auto& c : cases) {
    http_.clear_requests();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
  }
  EXPECT_EQ(http_.request_count(), 1u);  // only the last case reached the marketplace

  // Without a key nothing is sent.
  env_.unset("CORVANE_VAST_API_KEY");
  http_.clear_requests();
  const Outcome nokey = run({"list", "--provider", "vast"});
  EXPECT_EQ(nokey.code, 1);
  EXPECT_NE(nokey.err.find("no API key for vast: set CORVANE_VAST_API_KEY"), std::string::npos) << nokey.err;
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(InstancesCommand, HostileErrorBodiesStayOnOneLine) {
  http_.on("GET", "/api/v0/instances/", [](const auto&) {
    return corvane::testing_support::HttpResponse::text("line1\nline2 \x1b[31mred\r\n", 500);
  });
  const Outcome o = run({"list", "--provider", "vast"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
  EXPECT_NE(o.err.find("vast API error 500"), std::string::npos) << o.err;
}

TEST_F(InstancesCommand, PlainHttpToARemoteHostIsRefused) {
  home_.write("remote.yaml", "providers:\n  vast:\n    api_base: http://corvane-test.invalid/api/v0\n");
  std::vector<std::string> argv = {
      "corvane", "--config", (home_.path() / "remote.yaml").string(), "instances", "list", "--provider", "vast"};
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(fe_.run(argv, in, out, err).code(), 1);
  EXPECT_NE(err.str().find("refusing to send an API key over http"), std::string::npos) << err.str();
}

TEST_F(InstancesCommand, KestraneLaunchUsesTheConfiguredCatalogue) {
  pv::kestrane::clear_ssh_key_cache();
  home_.write("conf/catalog.json", R"([{"key": "RTX_A6000", "kestrane_id": "A6000", "zelvora_id": null}])");
  config_ = home_
                .write("conf/corvane.yaml",
                       "providers:\n  catalog_file: catalog.json\n  kestrane:\n    api_base: " + http_.url() + "/v1\n")
                .string();
  env_.set("CORVANE_KESTRANE_API_KEY", "kk-cli-key");
  http_.on_json("GET", "/v1/instances/types",
                R"({"instance_types": [{"cloud": "c", "hourly_price": 1.5,
                    "availability": [{"region": "oslo-norway-1", "available": true}]}]})");
  http_.on_json("POST", "/v1/instances/create", R"({"id": "ks-1", "status": "starting"})");
  const Outcome o = run(
      {"launch", "--provider", "kestrane", "--gpu", "RTX_A6000", "--count", "4", "--image", "img", "--region", "eu"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Launched kestrane instance ks-1 (status starting)."), std::string::npos) << o.out;
  const auto sent = http_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/instances/types?kestrane_instance_type=A6000x4&available=true");
  EXPECT_EQ(sent[1].header("X-API-KEY"), "kk-cli-key");
  EXPECT_EQ(Json::parse(sent[1].body)["region"], "oslo-norway-1");

  home_.write("conf/catalog.json", R"({"not": "a list"})");
  const Outcome bad = run({"list", "--provider", "kestrane"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("must be a JSON list"), std::string::npos) << bad.err;
}

// Without providers.catalog_file a SKU name goes to kestrane as it is; when kestrane has no
// offers for it, the error says which setting maps SKUs to kestrane's ids.
TEST_F(InstancesCommand, KestraneWithoutACatalogueHintsAtTheSetting) {
  pv::kestrane::clear_ssh_key_cache();
  config_ = home_.write("k.yaml", "providers:\n  kestrane:\n    api_base: " + http_.url() + "/v1\n").string();
  env_.set("CORVANE_KESTRANE_API_KEY", "kk-cli-key");
  http_.on_json("GET", "/v1/instances/types", R"({"instance_types": []})");
  const Outcome o = run({"launch", "--provider", "kestrane", "--gpu", "RTX_A6000", "--image", "img"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("no Kestrane offers available for RTX_A6000"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("providers.catalog_file"), std::string::npos) << o.err;
  EXPECT_EQ(http_.requests().at(0).target, "/v1/instances/types?kestrane_instance_type=RTX_A6000&available=true");
}

TEST_F(InstancesCommand, FerolinListsAndRefusesTheRest) {
  config_ = home_.write("ferolin.yaml", "providers:\n  ferolin:\n    api_base: " + http_.url() + "/api/v1\n").string();
  env_.set("CORVANE_FEROLIN_API_KEY", "fk-cli");
  http_.on_json("GET", "/api/v1/instances",
                R"({"data": [{"id": "f-1", "name": "a", "status": "active", "ip": "192.0.2.8",
                    "instance_type": {"gpu_description": "A100", "specs": {"gpus": 8}}, "region": "us-east-1"}]})");
  const Outcome listed = run({"list", "--provider", "ferolin"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("ubuntu@192.0.2.8:22"), std::string::npos) << listed.out;
  EXPECT_EQ(http_.requests().at(0).header("Authorization"), "Basic ZmstY2xpOg==");

  // The commands that ferolin cannot carry out do not offer it: a usage error, and their help
  // lists only the providers that work.
  http_.clear_requests();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"show", "f-1", "--provider", "ferolin"},
           {"terminate", "f-1", "--provider", "ferolin", "--yes"},
           {"launch", "--provider", "ferolin", "--gpu", "A100_SXM", "--image", "img"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.code, 2) << args[0];
    EXPECT_NE(o.err.find("ferolin"), std::string::npos) << o.err;
    const Outcome help = run({args[0], "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.find("ferolin"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("kestrane"), std::string::npos) << help.out;
  }
  EXPECT_NE(run({"list", "--help"}).out.find("ferolin"), std::string::npos);
  EXPECT_EQ(http_.request_count(), 0u);

  // quandrel has no API: not a choice for the instance commands.
  EXPECT_EQ(run({"list", "--provider", "quandrel"}).code, 2);
}

TEST_F(InstancesCommand, ZelvoraSpotLaunch) {
  config_ = home_.write("zelvora.yaml", "providers:\n  zelvora:\n    api_base: " + http_.url() + "/v1\n").string();
  env_.set("CORVANE_ZELVORA_API_KEY", "zk-cli");
  http_.on_json("POST", "/v1/pods", R"({"id": "pod-1"})");
  const Outcome o = run({"launch", "--provider", "zelvora", "--gpu", "H100_SXM", "--image", "img", "--spot", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Json::parse(o.out)["status"], "CREATED");
  const Json body = Json::parse(http_.requests().at(0).body);
  EXPECT_EQ(body["cloudType"], "COMMUNITY");
  EXPECT_EQ(body["interruptible"], true);
}

}  // namespace instances_cli_test
