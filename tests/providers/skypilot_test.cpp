/*
 * Covers the SkyPilot provider in three parts: reading the cluster description from SKYPILOT_*
 * variables, building shell command texts, and listing clusters and nodes through the Python SDK.
 * The environment tests clear the known variables and set their own before each read, then check
 * the parsed info and the configuration overlay made from it. The listing tests write a small
 * `sky` package, put it on PYTHONPATH and let a real Python interpreter load it. They keep apart
 * three outcomes: an absent SDK gives an empty result, a failing status query gives
 * StatusQueryError, and an answer that cannot be read gives SdkError.
 */
#include "providers/skypilot/skypilot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "environment/node.hpp"
#include "providers/base/registry.hpp"
#include "providers/builtin/builtin.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::providers::skypilot::skypilot_test {
namespace {

using common::Json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Strings = std::vector<std::string>;

// A variable the provider starts to read belongs in this list too, or a value from the surrounding
// shell could leak into the cases.
const char* const kVariables[] = {"SKYPILOT_CLUSTER_NAME",      "SKYPILOT_NODE_IPS",  "SKYPILOT_NUM_NODES",
                                  "SKYPILOT_NUM_GPUS_PER_NODE", "SKYPILOT_NODE_RANK", "SKYPILOT_TASK_ID"};

ScopedEnv orchestrator_env(const std::vector<std::pair<std::string, std::string>>& values) {
  ScopedEnv env;
  // All names are unset before the given values are applied, so a case that leaves a variable out
  // tests its absence. The caller holds the returned object for as long as the values are needed.
  for (const char* name : kVariables) env.unset(name);
  for (const auto& [name, value] : values) env.set(name, value);
  return env;
}

TEST(SkyPilotEnvironment, ClusterNameAndAddresses) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool inside;
    std::string name;
    Strings ips;
  } cases[] = {
      {{}, false, "", {}},
      {{{"SKYPILOT_CLUSTER_NAME", ""}, {"SKYPILOT_NODE_IPS", "10.0.0.1"}}, false, "", {"10.0.0.1"}},
      {{{"SKYPILOT_CLUSTER_NAME", "  "}}, true, "  ", {}},  // blanks count, untrimmed
      {{{"SKYPILOT_CLUSTER_NAME", "c1"}, {"SKYPILOT_NODE_IPS", "10.0.0.1 10.0.0.2"}},
       true,
       "c1",
       {"10.0.0.1", "10.0.0.2"}},
      {{{"SKYPILOT_CLUSTER_NAME", "c1"}, {"SKYPILOT_NODE_IPS", "10.0.0.1\n10.0.0.2\n"}},
       true,
       "c1",
       {"10.0.0.1", "10.0.0.2"}},
      {{{"SKYPILOT_CLUSTER_NAME", "c1"}, {"SKYPILOT_NODE_IPS", " \t a\t\ta b "}}, true, "c1", {"a", "a", "b"}},
      {{{"SKYPILOT_CLUSTER_NAME", "c1"}, {"SKYPILOT_NODE_IPS", "   "}}, true, "c1", {}},
  };
  // Built once, before any variable is set, so detect() has to look at the environment on each
  // call and not at construction.
  SkyPilotProvider provider;
  for (const auto& c : cases) {
    auto env = orchestrator_env(c.env);
    SCOPED_TRACE("name '" + c.name + "'");
    EXPECT_EQ(is_skypilot_env(), c.inside);
    EXPECT_EQ(provider.detect(), c.inside);
    EXPECT_EQ(cluster_name_from_env(), c.name);
    EXPECT_EQ(node_ips_from_env(), c.ips);
    // get_cluster_info() yields no value outside a cluster, so callers must test the result before
    // using it.
    EXPECT_EQ(get_cluster_info().has_value(), c.inside);
  }
}

TEST(SkyPilotEnvironment, ClusterInfoParsesTheNumbersOrFails) {
  // When no address is given, the node list falls back to this machine's own host name.
  const std::string host = environment::local_hostname();
  // The node count comes from SKYPILOT_NUM_NODES if set, otherwise from the number of addresses,
  // otherwise it is 1. With "a b c" and "2" the count is 2 while all three addresses stay, so the
  // two may disagree. GPU counts are read as decimals and cut toward zero: 7.9 gives 7 and 0.5
  // gives 0. A rank of -1 passes through. An unset task id becomes "0", but an empty or padded one
  // is kept as it is.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::int64_t num_nodes, gpus, rank;
    Strings ips;
    std::string task_id;
  } cases[] = {
      {{}, 1, 0, 0, {host}, "0"},
      {{{"SKYPILOT_NODE_IPS", "   "}}, 1, 0, 0, {host}, "0"},
      {{{"SKYPILOT_NODE_IPS", "a b c"}}, 3, 0, 0, {"a", "b", "c"}, "0"},
      {{{"SKYPILOT_NODE_IPS", "a b c"}, {"SKYPILOT_NUM_NODES", "2"}}, 2, 0, 0, {"a", "b", "c"}, "0"},
      {{{"SKYPILOT_NUM_GPUS_PER_NODE", "8.0"}}, 1, 8, 0, {host}, "0"},
      {{{"SKYPILOT_NUM_GPUS_PER_NODE", "0.5"}}, 1, 0, 0, {host}, "0"},
      {{{"SKYPILOT_NUM_GPUS_PER_NODE", " 4 "}, {"SKYPILOT_NUM_NODES", " 5 "}}, 5, 4, 0, {host}, "0"},
      {{{"SKYPILOT_NUM_GPUS_PER_NODE", "7.9"}, {"SKYPILOT_NODE_RANK", "-1"}}, 1, 7, -1, {host}, "0"},
      {{{"SKYPILOT_TASK_ID", ""}}, 1, 0, 0, {host}, ""},
      {{{"SKYPILOT_TASK_ID", " t-1 "}}, 1, 0, 0, {host}, " t-1 "},
  };
  for (const auto& c : cases) {
    auto env_values = c.env;
    // Added to each case because without a cluster name there would be no info to compare.
    env_values.emplace_back("SKYPILOT_CLUSTER_NAME", "c1");
    auto env = orchestrator_env(env_values);
    auto info = get_cluster_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cluster_name, "c1");
    EXPECT_EQ(info->num_nodes, c.num_nodes);
    EXPECT_EQ(info->gpus_per_node, c.gpus);
    EXPECT_EQ(info->node_rank, c.rank);
    EXPECT_EQ(info->node_ips, c.ips);
    EXPECT_EQ(info->task_id, c.task_id);
    EXPECT_EQ(info->metadata, Json::object());
  }
  // A variable that is set but empty is an error and does not fall back to the default. The
  // whole-number rule differs by variable: "8.0" is accepted above as a GPU count, while "1.0" as
  // a rank and "2.0" as a node count are refused. Infinity and NaN parse as decimals but have no
  // integer value, so they fail as well.
  const std::pair<const char*, const char*> bad[] = {
      {"SKYPILOT_NUM_GPUS_PER_NODE", ""},    {"SKYPILOT_NUM_GPUS_PER_NODE", "eight"},
      {"SKYPILOT_NUM_GPUS_PER_NODE", "inf"}, {"SKYPILOT_NUM_GPUS_PER_NODE", "nan"},
      {"SKYPILOT_NODE_RANK", "1.0"},         {"SKYPILOT_NODE_RANK", ""},
      {"SKYPILOT_NUM_NODES", "2.0"},         {"SKYPILOT_NUM_NODES", "two"},
  };
  for (const auto& [name, value] : bad) {
    auto env = orchestrator_env({{"SKYPILOT_CLUSTER_NAME", "c1"}, {name, value}});
    try {
      get_cluster_info();
      // Reached if nothing was thrown; an exception of another type escapes the handler and fails
      // the test by itself.
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("int()"), std::string::npos) << e.what();  // plain words
    }
  }
}

TEST(SkyPilotEnvironment, OverlayKeysOrderAndTypes) {
  SkyPilotClusterInfo info{.cluster_name = "c1",
                           .num_nodes = 2,
                           .gpus_per_node = 8,
                           .node_rank = 1,
                           .node_ips = {"10.0.0.1", "10.0.0.2"},
                           .task_id = "t",
                           .metadata = {{"x", 1}}};
  // Compared as dumped text, so the order of keys counts as well as their values. The metadata
  // entry {"x", 1} is set above but must not show up in the overlay.
  EXPECT_EQ(build_corvane_config_overlay(info).dump(),
            R"({"cluster":{"name":"c1","provider":"skypilot","scheduler":"none","nodes":["10.0.0.1","10.0.0.2"],)"
            R"("expected_gpu_count":8},"remote":{"mode":"ssh","ssh_user":"ubuntu"},)"
            R"("skypilot":{"cluster_name":"c1","task_yaml":"","num_nodes":2,"node_rank":1}})");
  Json overlay = build_corvane_config_overlay(SkyPilotClusterInfo{}, "task.yaml", "admin");
  EXPECT_EQ(overlay["remote"]["ssh_user"], "admin");
  EXPECT_EQ(overlay["skypilot"]["task_yaml"], "task.yaml");
  // An info without addresses still produces a "nodes" key holding an empty array, not a null or a
  // missing key.
  EXPECT_EQ(overlay["cluster"]["nodes"], Json::array());
  // Guards against extra or lost keys: 5 under cluster, 2 under remote and 4 under skypilot make
  // 11.
  EXPECT_EQ(overlay["cluster"].size() + overlay["remote"].size() + overlay["skypilot"].size(), 11u);
}

TEST(SkyPilotProvider, ProfileAndDetectionThroughTheRegistry) {
  SkyPilotProvider provider;
  EXPECT_EQ(provider.default_profile(),
            (ProviderProfile{.checkpoint_dir = "/home/ubuntu/corvane/checkpoints",
                             .scheduler = "none",
                             .remote_mode = "ssh",
                             .ssh_user = "ubuntu",
                             .notes = "SkyPilot-managed cluster. Node IPs are read from SKYPILOT_NODE_IPS at runtime. "
                                      "Recovery uses `sky exec` / `sky launch --retry-until-up`."}));
  EXPECT_FALSE(provider.requires_credentials());
  EXPECT_FALSE(provider.has_api());
  // Detection goes through the registry, so the built-in providers have to be registered before
  // all_providers() is walked.
  register_builtin_providers();
  auto env = orchestrator_env({{"SKYPILOT_CLUSTER_NAME", "c1"}});
  std::string detected;
  for (const auto& p : all_providers()) {
    if (p->detect()) {
      detected = p->name();
      // Stops at the first provider that reports a match, so the test also fails if one placed
      // earlier claims this environment.
      break;
    }
  }
  EXPECT_EQ(detected, "skypilot");
}

TEST(SkyPilotCommands, GoldenTexts) {
  // With a cluster name, restart runs on the existing cluster through `sky exec`; without one it
  // launches and retries until resources are up. Relaunch drops --retry-until-up once a cluster is
  // named. An empty argument is still quoted as '' so that it keeps its place, and a quote inside
  // a value closes the quoted part, adds "'" and opens it again, as in the it's case. The first
  // argument of drain_command has no effect on the text.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {restart_command("c1", "task.yaml"), "sky exec c1 task.yaml"},
      {restart_command("c1", ""), "sky exec c1 --entrypoint 'corvane launch --pre-check python train.py'"},
      {restart_command("", "jobs/task.yaml"), "sky launch --retry-until-up -y jobs/task.yaml"},
      {restart_command("", ""), "sky launch --retry-until-up -y <task.yaml>"},
      {restart_command("my cluster", "my task.yaml"), "sky exec 'my cluster' 'my task.yaml'"},
      {relaunch_command("task.yaml"), "sky launch -y --retry-until-up task.yaml"},
      {relaunch_command("task.yaml", ""), "sky launch -y --retry-until-up task.yaml"},
      {relaunch_command("task.yaml", "c1"), "sky launch -y --cluster c1 task.yaml"},
      {relaunch_command("", "c1"), "sky launch -y --cluster c1 ''"},
      {drain_command("c1", "10.0.0.5"), "ssh ubuntu@10.0.0.5 'echo corvane-drain > /tmp/corvane-drained'"},
      {drain_command("other", "10.0.0.5"), "ssh ubuntu@10.0.0.5 'echo corvane-drain > /tmp/corvane-drained'"},
      {drain_command("c1", "node-1.example", "ad min"),
       "ssh 'ad min'@node-1.example 'echo corvane-drain > /tmp/corvane-drained'"},
      {down_command("c1"), "sky down --yes c1"},
      {down_command(""), "sky down --yes ''"},
      {down_command("it's"), "sky down --yes 'it'\"'\"'s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Shell quoting does not stop a program from reading a leading dash as an option, so these values
// are rejected before a command text is built. The ssh user is checked as well as the address.
TEST(SkyPilotCommands, ValuesThatWouldBeReadAsOptionsAreRefused) {
  EXPECT_THROW(drain_command("c", "-oProxyCommand=x"), std::invalid_argument);
  EXPECT_THROW(drain_command("c", "10.0.0.5", "-l"), std::invalid_argument);
  EXPECT_THROW(restart_command("--all", ""), std::invalid_argument);
  EXPECT_THROW(restart_command("c1", "-t.yaml"), std::invalid_argument);
  EXPECT_THROW(relaunch_command("-x.yaml"), std::invalid_argument);
  EXPECT_THROW(relaunch_command("t.yaml", "-c"), std::invalid_argument);
  EXPECT_THROW(down_command("--purge"), std::invalid_argument);
  // The cluster name does not appear in the drain text, so a leading dash there is harmless and is
  // accepted.
  EXPECT_EQ(drain_command("-ignored", "10.0.0.5"), "ssh ubuntu@10.0.0.5 'echo corvane-drain > /tmp/corvane-drained'");
}

// ---- Listing through a stand-in SDK written by each test ------------------------------------

class SkyPilotListing : public ::testing::Test {
 protected:
  // A `sky` package whose __init__.py is `body`, first on PYTHONPATH.
  void sdk(const std::string& body) {
    dir_.write("sdk/sky/__init__.py", body);
    // Set anew on each call, which lets a test move from no_sdk() to a working or failing package.
    env_.set("PYTHONPATH", (dir_.path() / "sdk").string());
  }
  void no_sdk() {
    // The directory exists but holds no `sky`, so the import itself fails.
    std::filesystem::create_directories(dir_.path() / "empty");
    env_.set("PYTHONPATH", (dir_.path() / "empty").string());
  }
  // The interpreter is given by absolute path, so these tests do not depend on PATH.
  SdkOptions options{.python = "/usr/bin/python3", .timeout = 60};
  // Receives what the listing functions report; the tests that end by checking it expect it to
  // stay empty, even when a call throws.
  std::ostringstream err;
  TempDir dir_;
  ScopedEnv env_;
};

// An older style of SDK, without get(): status() returns the records directly. Its asserts pin the
// arguments, since a listing must not refresh while a query for one cluster must refresh and pass
// exactly that name. A wrong call raises inside status() and so fails the test.
constexpr const char* kRecords = R"PY(
import enum

class ClusterStatus(enum.Enum):
    UP = "UP"
    def __str__(self):
        return "ClusterStatus.UP"

class Resources:
    def __str__(self):
        return "1x Corvane(H100:8)"

class Handle:
    def __init__(self, head_ip=None, pairs=None, **more):
        if head_ip is not None:
            self.head_ip = head_ip
        if pairs is not None:
            self.stable_internal_external_ips = pairs

def status(cluster_names=None, refresh=False):
    if cluster_names is None:
        assert refresh is False
        return [
            {"name": "c1", "status": ClusterStatus.UP, "num_nodes": 2,
             "handle": {"launched_resources": Resources()}, "launched_at": 1700000000},
            {"name": "c2", "status": "STOPPED"},
            {"status": None, "num_nodes": None, "handle": {}, "launched_at": None},
        ]
    assert refresh is True and cluster_names == ["c1"], (cluster_names, refresh)
    return [
        {"name": "c1", "handle": None},
        {"name": "c1"},
        {"name": "c1", "handle": Handle("10.0.0.1", [("10.0.0.2", "3.3.3.3"), ("10.0.0.1", "4.4.4.4"),
                                                      ("", "5.5.5.5"), ("10.0.0.2", "6.6.6.6")])},
        {"name": "c1", "handle": Handle("10.0.0.1")},
        {"name": "c1", "handle": Handle(pairs=None)},
    ]
)PY";

TEST_F(SkyPilotListing, SummariesWithDefaultsAndNodesHeadFirst) {
  sdk(kRecords);
  auto clusters = list_clusters(err, options);
  ASSERT_EQ(clusters.size(), 3u);
  // Status and resources are turned into text with Python's str(), so the enum's own __str__
  // decides the wording.
  EXPECT_EQ(clusters[0].dump(), R"J({"name":"c1","status":"ClusterStatus.UP","num_nodes":2,)J"
                                R"J("resources":"1x Corvane(H100:8)","launched_at":1700000000})J");
  // A missing num_nodes defaults to 1, and a missing handle gives empty resources.
  EXPECT_EQ(clusters[1].dump(), R"({"name":"c2","status":"STOPPED","num_nodes":1,"resources":"","launched_at":null})");
  // A key that is present with None is treated differently from a missing one: num_nodes stays
  // null, and the status becomes the text "None".
  EXPECT_EQ(clusters[2].dump(), R"({"name":"","status":"None","num_nodes":null,"resources":"","launched_at":null})");
  EXPECT_EQ(cluster_nodes("c1", err, options), (Strings{"10.0.0.1", "10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(err.str(), "");
}

TEST_F(SkyPilotListing, MissingSdkAndFailingStatusQuery) {
  no_sdk();
  // An SDK that is not installed counts as having no clusters, with no exception and no message.
  EXPECT_TRUE(list_clusters(err, options).empty());
  EXPECT_TRUE(cluster_nodes("c1", err, options).empty());
  EXPECT_EQ(err.str(), "");

  // A failing status query is an error with its reason, never an empty listing.
  sdk("def status(**kwargs):\n    raise RuntimeError('API server unreachable')\n");
  // Wrapped as functions returning nothing so that calls with different result types share one
  // table. A node query adds the cluster name to the message, written with Python's escaping: the
  // newline in the last name appears as \n and keeps the message on one line.
  const std::pair<std::function<void()>, std::string> failing[] = {
      {[&] { list_clusters(err, options); }, "the SkyPilot status query failed: API server unreachable"},
      {[&] { cluster_nodes("c1", err, options); },
       "the SkyPilot status query failed: cluster 'c1': API server unreachable"},
      {[&] { cluster_nodes("a\"b'c\n", err, options); },
       "the SkyPilot status query failed: cluster 'a\"b\\'c\\n': API server unreachable"},
  };
  for (const auto& [call, message] : failing) {
    try {
      call();
      ADD_FAILURE() << "no error for: " << message;
    } catch (const StatusQueryError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_EQ(err.str(), "");
}

// The client SDK: sky.status() returns a request id, sky.get() resolves it into records, which
// may be response objects rather than maps; a request that failed on the API server raises in
// sky.get().
constexpr const char* kClientSdk = R"PY(
import enum

class ClusterStatus(enum.Enum):
    UP = "UP"

class Handle:
    head_ip = "10.1.0.1"
    stable_internal_external_ips = [("10.1.0.1", "34.0.0.1"), ("10.1.0.2", "34.0.0.2")]
    launched_resources = "2x Corvane(A100:8)"

class StatusResponse:
    def __init__(self, **fields):
        self.__dict__.update(fields)

class StatusRefreshMode(enum.Enum):
    NONE = "NONE"

FAIL = False

def status(cluster_names=None, refresh=StatusRefreshMode.NONE, all_users=False):
    assert isinstance(refresh, StatusRefreshMode), refresh
    return "d3c0ffee-status-" + ("all" if cluster_names is None else ",".join(cluster_names))

def get(request_id):
    if FAIL:
        raise RuntimeError("Could not connect to SkyPilot API server at http://127.0.0.1:46580")
    if request_id == "d3c0ffee-status-all":
        return [StatusResponse(name="train-a", status=ClusterStatus.UP, num_nodes=2, handle=Handle(),
                               launched_at=1766000000),
                {"name": "idle-b", "status": "STOPPED", "num_nodes": 1, "handle": {}, "launched_at": None}]
    assert request_id == "d3c0ffee-status-train-a", request_id
    return [StatusResponse(name="train-a", handle=Handle())]
)PY";

TEST_F(SkyPilotListing, ClientSdkRequestIdsAreResolved) {
  // Unlike kRecords, this status() rejects a plain boolean for refresh, so the caller has to adapt
  // to the signature it finds.
  sdk(kClientSdk);
  const auto clusters = list_clusters(err, options);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].dump(), R"J({"name":"train-a","status":"ClusterStatus.UP","num_nodes":2,)J"
                                R"J("resources":"2x Corvane(A100:8)","launched_at":1766000000})J");
  // One answer may mix response objects and dictionaries; both must come out in the same shape.
  EXPECT_EQ(clusters[1].dump(),
            R"({"name":"idle-b","status":"STOPPED","num_nodes":1,"resources":"","launched_at":null})");
  // The head is also the first pair in the handle, yet it is listed once.
  EXPECT_EQ(cluster_nodes("train-a", err, options), (Strings{"10.1.0.1", "10.1.0.2"}));

  // The query itself still returns an id here; the error arises when get() resolves it, and it
  // must be reported the same way as a failure in status().
  sdk(std::string(kClientSdk) + "FAIL = True\n");
  EXPECT_THROW(
      {
        try {
          list_clusters(err, options);
        } catch (const StatusQueryError& e) {
          EXPECT_EQ(
              std::string(e.what()),
              "the SkyPilot status query failed: Could not connect to SkyPilot API server at http://127.0.0.1:46580");
          // Thrown again so that the surrounding EXPECT_THROW also sees it; the handler alone
          // would let a call that throws nothing pass.
          throw;
        }
      },
      StatusQueryError);
  EXPECT_EQ(err.str(), "");
}

TEST_F(SkyPilotListing, UnreadableAnswersFailTheCall) {
  // The first body separates an SDK that is absent, which gives an empty list, from one that is
  // present but cannot import something it needs, which is an error. A null handle fails the
  // listing, although a node query skips such a record and a listing accepts an empty one.
  struct Case {
    const char* label;
    std::string body;
  } cases[] = {
      {"another import error", "import corvane_missing_dependency\n"},
      {"three-member pair",
       "class H:\n    stable_internal_external_ips = [('a', 'b', 'c')]\n"
       "def status(**kwargs):\n    return [{'handle': H()}]\n"},
      {"record that is not a map", "def status(**kwargs):\n    return [7]\n"},
      {"null handle in the listing", "def status(**kwargs):\n    return [{'name': 'c', 'handle': None}]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sdk(c.body);
    // The malformed pair sits in the address list, which the node query reads, so this case goes
    // through cluster_nodes().
    if (std::string(c.label) == "three-member pair") {
      EXPECT_THROW(cluster_nodes("c1", err, options), SdkError);
    } else {
      EXPECT_THROW(list_clusters(err, options), SdkError);
    }
  }
  EXPECT_EQ(err.str(), "");
  // An interpreter that cannot be started is an error too and is not taken for a missing SDK.
  EXPECT_THROW(list_clusters(err, SdkOptions{.python = "/nonexistent/python3"}), SdkError);
}

}  // namespace
}  // namespace corvane::providers::skypilot::skypilot_test
