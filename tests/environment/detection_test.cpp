/*
 * Checks how a machine's surroundings are detected: its scheduler, its nodes, the provider that
 * claims it, and the summary that joins these answers. The scheduler and node tests walk tables of
 * cases, each built from fake command-line tools, environment variables and, for the scheduler, a
 * temporary directory passed as the filesystem root. The provider tests empty the shared provider
 * registry, fill it with scripted providers and put the saved contents back afterwards. Where
 * scheduler variables matter, they are cleared first, then set for the case, and only then is
 * detection called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "environment/detection.hpp"
#include "environment/node.hpp"
#include "providers/base/registry.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace detection_test {

namespace env = corvane::environment;
namespace pv = corvane::providers;
namespace fs = std::filesystem;
using corvane::testing_support::FakeOutput;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;
using Strings = std::vector<std::string>;

namespace {

// Variables that would change an answer if the tests themselves ran inside a Slurm job or a
// Kubernetes pod. When detection starts to read a further variable, its name belongs here too.
const char* const kSchedulerVars[] = {"SLURM_JOB_ID", "SLURM_CLUSTER_NAME", "KUBERNETES_SERVICE_HOST",
                                      "SKYPILOT_NODE_IPS"};

// The caller keeps the returned object for as long as the variables must stay cleared, and makes
// the changes of its own case through the same object.
ScopedEnv clean_environment() {
  ScopedEnv scoped;
  for (const char* name : kSchedulerVars) scoped.unset(name);
  return scoped;
}

}  // namespace

// Slurm is decided first: a non-empty job id or cluster name is enough, otherwise scontrol and
// slurm.conf must both be present. Kubernetes comes next, by a non-empty service host or by the
// service account directory. So a service host beside scontrol and slurm.conf still gives "slurm",
// while scontrol with only the account directory gives "kubernetes".
TEST(DetectScheduler, TruthTable) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool scontrol;
    bool slurm_conf;
    bool service_account;
    std::string expected;
  } cases[] = {
      {{}, false, false, false, "none"},
      {{{"SLURM_JOB_ID", ""}}, false, false, false, "none"},
      {{{"SLURM_JOB_ID", "4242"}}, false, false, false, "slurm"},
      {{{"SLURM_CLUSTER_NAME", "c1"}, {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, false, false, true, "slurm"},
      {{}, true, false, false, "none"},  // the tool alone
      {{}, false, true, false, "none"},  // the file alone
      {{}, true, true, false, "slurm"},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, true, true, true, "slurm"},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, false, false, false, "kubernetes"},
      {{{"KUBERNETES_SERVICE_HOST", ""}, {"SLURM_CLUSTER_NAME", ""}}, false, false, true, "kubernetes"},
      {{}, true, false, true, "kubernetes"},
  };
  FakeTools tools;
  const auto active = tools.activate();
  for (const auto& c : cases) {
    ScopedEnv scoped = clean_environment();
    for (const auto& [name, value] : c.vars) scoped.set(name, value);
    // Only the fake tools: a Slurm installed on the machine must not answer for them.
    scoped.set("PATH", tools.bin().string());
    // The fake tools are shared by the whole table, so a scontrol added for an earlier case has to
    // go. When there is none, fs::remove returns false and does not throw.
    fs::remove(tools.bin() / "scontrol");
    if (c.scontrol) tools.add_canned("scontrol", {});
    // A fresh root for each case keeps the files of one row from deciding the next.
    TempDir root;
    if (c.slurm_conf) root.write("etc/slurm/slurm.conf", "ClusterName=c1\n");
    if (c.service_account) fs::create_directories(root.path() / "var/run/secrets/kubernetes.io/serviceaccount");
    EXPECT_EQ(env::detect_scheduler(root.path()), c.expected)
        << "scontrol=" << c.scontrol << " conf=" << c.slurm_conf << " sa=" << c.service_account;
  }
  // No scontrol was ever run: only looked up.
  EXPECT_TRUE(tools.calls("scontrol").empty());
}

// The sources are tried in turn: sinfo, then scontrol show hostnames, then SKYPILOT_NODE_IPS, then
// the local host name; the first two only for the exact word "slurm". A tool that fails or prints
// only blanks passes the question on. Names from sinfo are sorted as text without duplicates,
// hence node1, node10, node2, while the allocation keeps its order and repeats: b2, a1, b2.
TEST(DetectNodes, SourcesInOrder) {
  struct Case {
    const char* what;
    std::string scheduler;
    std::optional<std::string> partition;
    // For both tools, nullopt means that the case adds no such fake.
    std::optional<FakeOutput> sinfo;
    std::optional<FakeOutput> scontrol;
    std::optional<std::string> skypilot;
    Strings expected;                   // empty: the local host name alone
    std::optional<Strings> sinfo_args;  // nullopt: sinfo not run
    bool scontrol_run;
  } cases[] = {
      {"sinfo lines de-duplicated and sorted",
       "slurm",
       std::nullopt,
       FakeOutput{.out = "node2\nnode10\n\n  node2 \nnode1\n"},
       FakeOutput{.out = "x\n"},
       "10.0.0.1",
       {"node1", "node10", "node2"},
       Strings{"-h", "-N", "-o", "%N"},
       false},
      {"partition filter",
       "slurm",
       "gpu",
       FakeOutput{.out = "a1\n"},
       std::nullopt,
       std::nullopt,
       {"a1"},
       Strings{"-h", "-N", "-p", "gpu", "-o", "%N"},
       false},
      {"empty partition sends no -p",
       "slurm",
       "",
       FakeOutput{.out = "a1\n"},
       std::nullopt,
       std::nullopt,
       {"a1"},
       Strings{"-h", "-N", "-o", "%N"},
       false},
      {"silent sinfo falls to the allocation",
       "slurm",
       std::nullopt,
       FakeOutput{.out = " \n"},
       FakeOutput{.out = "b2\n  a1\n\nb2\n"},
       std::nullopt,
       {"b2", "a1", "b2"},
       Strings{"-h", "-N", "-o", "%N"},
       true},
      {"failing tools fall to the orchestrator",
       "slurm",
       std::nullopt,
       FakeOutput{.out = "n1\n", .exit_code = 1},
       FakeOutput{.out = "n2\n", .exit_code = 2},
       " 10.0.0.2 \n\t10.0.0.1 ",
       {"10.0.0.2", "10.0.0.1"},
       Strings{"-h", "-N", "-o", "%N"},
       true},
      {"no slurm tools",
       "slurm",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "10.1.1.1 10.1.1.2",
       {"10.1.1.1", "10.1.1.2"},
       std::nullopt,
       false},
      {"scheduler word is case-sensitive",
       "Slurm",
       std::nullopt,
       FakeOutput{.out = "n1\n"},
       FakeOutput{.out = "n2\n"},
       std::nullopt,
       {},
       std::nullopt,
       false},
      {"kubernetes with orchestrator addresses",
       "kubernetes",
       std::nullopt,
       FakeOutput{.out = "n1\n"},
       std::nullopt,
       "10.0.0.5 \n10.0.0.6",
       {"10.0.0.5", "10.0.0.6"},
       std::nullopt,
       false},
      {"none and nothing else", "none", std::nullopt, std::nullopt, std::nullopt, "  ", {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    if (c.sinfo) tools.add_recorder("sinfo", *c.sinfo, "", false);
    if (c.scontrol) tools.add_recorder("scontrol", *c.scontrol, "", false);
    const auto active = tools.activate();
    ScopedEnv scoped = clean_environment();
    if (c.skypilot) scoped.set("SKYPILOT_NODE_IPS", *c.skypilot);

    // The host name is known only at run time, so the table leaves the list empty and it is filled
    // in here.
    const Strings expected = c.expected.empty() ? Strings{env::local_hostname()} : c.expected;
    EXPECT_EQ(env::detect_nodes(c.scheduler, c.partition), expected);
    const auto sinfo_calls = tools.calls("sinfo");
    if (c.sinfo_args) {
      // Fatal on a wrong count, since the next line reads the first call.
      ASSERT_EQ(sinfo_calls.size(), 1u);
      EXPECT_EQ(sinfo_calls[0].args, *c.sinfo_args);
    } else {
      EXPECT_TRUE(sinfo_calls.empty());
    }
    const auto scontrol_calls = tools.calls("scontrol");
    EXPECT_EQ(scontrol_calls.size(), c.scontrol_run ? 1u : 0u);
    if (c.scontrol_run) {
      EXPECT_EQ(scontrol_calls[0].args, (Strings{"show", "hostnames"}));
    }
  }
}

namespace {

// A provider whose detect() answer is chosen per test: 0 false, 1 true, 2 throws.
template <int N>
class ScriptedProvider : public pv::Provider {
 public:
  // Providers are registered by type alone, so a test has no instance to configure; static members
  // carry the script instead. Each N is a class of its own with its own three values, which lets
  // several providers differ in one test.
  static inline std::string slug;
  static inline int answer = 0;
  static inline int calls = 0;
  std::string name() const override { return slug; }
  bool detect() const override {
    // Counted before the answer is chosen, so a call that throws is counted as well.
    ++calls;
    if (answer == 2) throw std::runtime_error(slug + " detection failed");
    return answer == 1;
  }
};

// Runs each test on an empty registry. The registry is shared by the whole process, so the
// snapshot must be taken before the clear, or the providers registered earlier would be lost to
// later tests.
class DetectProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = pv::provider_registry().snapshot();
    pv::provider_registry().clear();
  }
  void TearDown() override { pv::provider_registry().restore(saved_); }

  template <int N>
  static void add(const std::string& slug, int answer) {
    // The statics outlive a test, so all three are set anew, and before registration, so that the
    // provider already has its name by then.
    ScriptedProvider<N>::slug = slug;
    ScriptedProvider<N>::answer = answer;
    ScriptedProvider<N>::calls = 0;
    pv::register_provider<ScriptedProvider<N>>();
  }

 private:
  pv::ProviderRegistry::Snapshot saved_{};
};

}  // namespace

TEST_F(DetectProviderTest, FirstClaimWinsAndErrorsPropagate) {
  EXPECT_EQ(env::detect_provider(), "generic");  // empty registry

  // These names are in alphabetical order as well as in order of registration, so the test does
  // not tell which of the two decides.
  add<0>("alpha", 0);
  add<1>("bravo", 1);
  add<2>("charlie", 1);
  EXPECT_EQ(env::detect_provider(), "bravo");
  EXPECT_EQ(ScriptedProvider<0>::calls, 1);
  EXPECT_EQ(ScriptedProvider<1>::calls, 1);
  EXPECT_EQ(ScriptedProvider<2>::calls, 0);  // never asked

  // Changing the statics is enough to change the answers; the providers stay registered.
  ScriptedProvider<1>::answer = 0;
  ScriptedProvider<2>::answer = 0;
  EXPECT_EQ(env::detect_provider(), "generic");

  // Bravo would claim the machine, yet the error of alpha, asked before it, must come through
  // instead of being skipped.
  ScriptedProvider<0>::answer = 2;
  ScriptedProvider<1>::answer = 1;
  EXPECT_THROW(
      {
        try {
          env::detect_provider();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "alpha detection failed");
          // Thrown again so that the enclosing EXPECT_THROW sees it; the inner catch is there only
          // to check the message.
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(DetectProviderTest, ClusterSummary) {
  ScopedEnv scoped = clean_environment();
  const std::string host = env::local_hostname();
  {
    FakeTools tools;
    tools.add_canned("nvidia-smi", {.out = "0, NVIDIA H100 80GB HBM3, 35, 550.54.15, 00000000:18:00.0, GPU-a\n"
                                           "1, NVIDIA A100-SXM4-80GB, 33, 550.54.15, 00000000:2A:00.0, GPU-b\n"});
    // A failing dcgmi still counts as available below, so its exit status must not enter into the
    // answer.
    tools.add_canned("dcgmi", {.out = "", .exit_code = 1});  // installed, engine stopped
    const auto active = tools.activate();
    scoped.set("SKYPILOT_NODE_IPS", "10.0.0.1 10.0.0.2");
    add<0>("claims", 1);

    const env::ClusterDetection d = env::detect_cluster();
    EXPECT_EQ(d.cluster_name, host + "-cluster");
    EXPECT_EQ(d.hostname, host);
    EXPECT_EQ(d.nodes, (Strings{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(d.gpu_count, 2);
    // The two GPUs differ in model, and the first one listed names the type.
    EXPECT_EQ(d.gpu_type, "NVIDIA H100 80GB HBM3");
    EXPECT_TRUE(d.dcgm_available);
    EXPECT_EQ(d.provider, "claims");
    ASSERT_EQ(d.metadata.size(), 3u);
    auto it = d.metadata.begin();
    EXPECT_EQ((it++).key(), "platform");
    EXPECT_EQ((it++).key(), "python");
    EXPECT_EQ(it.key(), "timestamp");
    EXPECT_TRUE(d.metadata["platform"].is_string());
    EXPECT_NE(d.metadata["python"].get<std::string>().find('.'), std::string::npos);
    EXPECT_TRUE(d.metadata["timestamp"].is_number_float());
    // Compared with a direct call, because the scheduler files of the machine running the test may
    // affect the answer.
    EXPECT_EQ(d.scheduler, env::detect_scheduler());

    // An empty name counts as none given, but a name with blanks around it is kept as it stands.
    EXPECT_EQ(env::detect_cluster("").cluster_name, host + "-cluster");
    EXPECT_EQ(env::detect_cluster(" lab ").cluster_name, " lab ");
  }

  // A bare host: no GPUs, no dcgmi, no claiming provider, no orchestrator.
  FakeTools bare;
  const auto bare_active = bare.activate();
  scoped.unset("SKYPILOT_NODE_IPS");
  ScriptedProvider<0>::answer = 0;
  const env::ClusterDetection b = env::detect_cluster();
  EXPECT_EQ(b.gpu_count, 0);
  EXPECT_EQ(b.gpu_type, "UNKNOWN");
  EXPECT_EQ(b.provider, "generic");
  // On a machine with a scheduler of its own, the node list may come from there, so it is checked
  // only without one.
  if (b.scheduler == "none") {
    EXPECT_EQ(b.nodes, Strings{host});
  }
  // The host may have a real dcgmi, so the expected value is looked up rather than fixed at false.
  EXPECT_EQ(b.dcgm_available, env::command_exists("dcgmi"));

  // A provider error ends the summary.
  ScriptedProvider<0>::answer = 2;
  EXPECT_THROW(env::detect_cluster(), std::runtime_error);
}

}  // namespace detection_test
