// Provider profile application: which keys are written under which rule, the Slurm defaults,
// idempotence and the failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bootstrap_fixture.hpp"
#include "common/json.hpp"
#include "doctor/bootstrap.hpp"
#include "providers/base/registry.hpp"

namespace corvane::bootstrap::profile_test {
namespace {

using bootstrap_testing::ScopedProviders;
using common::Json;

Json empty_sections() {
  return Json{{"cluster", Json::object()},
              {"paths", Json::object()},
              {"remote", Json::object()},
              {"bootstrap", Json::object()}};
}

// A configuration an operator already has.
Json existing_config() {
  // Holds values that differ from those of the profiles, so a kept value can be told from an
  // overwritten one. The monitor section is there to show that unrelated settings survive.
  return common::parse_json(R"({
    "cluster": {"name": "prod", "nodes": ["n1", "n2"], "expected_gpu_count": 8},
    "paths": {"checkpoint_dir": "/old"},
    "remote": {"ssh_port": 2222, "ssh_key_path": "/keys/id"},
    "bootstrap": {},
    "monitor": {"interval": 5}
  })");
}

TEST(ProviderProfile, ChoicesOverrideTheProfileUnderTheirRules) {
  ScopedProviders scoped;
  struct Case {
    const char* what;
    ProfileChoices choices;
    // The order inside these literals counts: keys already in existing_config keep their places
    // and new ones such as provider and scheduler follow them.
    Json cluster;  // expected sections
    Json paths;
    Json remote;
  };
  // Two rules meet here. An empty scheduler, checkpoint, name or node list counts as not given, so
  // "prod" stays and the checkpoint becomes the profile's "/mnt/ckpt". For the ssh user, port and
  // key, being given is enough: "" and 0 are written as they are. When left out, the port 2222 and
  // the key stay, but the user becomes the profile's "sky". The old checkpoint "/old" survives in
  // none of the cases.
  const Case cases[] = {
      {"profile only",
       {},
       Json{{"name", "prod"},
            {"nodes", {"n1", "n2"}},
            {"expected_gpu_count", 8},
            {"provider", "orchestrator"},
            {"scheduler", "none"}},
       Json{{"checkpoint_dir", "/mnt/ckpt"}},
       Json{{"ssh_port", 2222}, {"ssh_key_path", "/keys/id"}, {"mode", "ssh"}, {"ssh_user", "sky"}}},
      {"empty texts: scheduler, checkpoint, name and nodes fall back; user and key are written empty",
       {.cluster_name = "",
        .nodes = std::vector<std::string>{},
        .checkpoint_dir = "",
        .scheduler = "",
        .ssh_user = "",
        .ssh_port = 0,
        .ssh_key_path = ""},
       Json{{"name", "prod"},
            {"nodes", {"n1", "n2"}},
            {"expected_gpu_count", 8},
            {"provider", "orchestrator"},
            {"scheduler", "none"}},
       Json{{"checkpoint_dir", "/mnt/ckpt"}},
       Json{{"ssh_port", 0}, {"ssh_key_path", ""}, {"mode", "ssh"}, {"ssh_user", ""}}},
      {"every choice given",
       {.cluster_name = "lab",
        .nodes = std::vector<std::string>{"g1"},
        .checkpoint_dir = "/ck",
        .scheduler = "kubernetes",
        .ssh_user = "root",
        .ssh_port = 22,
        .ssh_key_path = "~/.ssh/k"},
       Json{{"name", "lab"},
            {"nodes", {"g1"}},
            {"expected_gpu_count", 8},
            {"provider", "orchestrator"},
            {"scheduler", "kubernetes"}},
       Json{{"checkpoint_dir", "/ck"}},
       Json{{"ssh_port", 22}, {"ssh_key_path", "~/.ssh/k"}, {"mode", "ssh"}, {"ssh_user", "root"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json config = existing_config();
    Json& result = apply_provider_profile(config, "orchestrator", c.choices);
    // Compares addresses: the returned reference is the caller's own configuration, not a copy.
    EXPECT_EQ(&result, &config);
    // Key order matters too: the file is written back in this order.
    EXPECT_EQ(common::dumps(config["cluster"]), common::dumps(c.cluster));
    EXPECT_EQ(common::dumps(config["paths"]), common::dumps(c.paths));
    EXPECT_EQ(common::dumps(config["remote"]), common::dumps(c.remote));
    EXPECT_EQ(config["bootstrap"], (Json{{"provider_notes", bootstrap_testing::kOrchestratorNotes}}));
    EXPECT_EQ(config["monitor"], (Json{{"interval", 5}}));
    // Holds for the "kubernetes" choice as well, since this profile's own scheduler is "none".
    EXPECT_FALSE(config["cluster"].contains("slurm"));
  }
}

TEST(ProviderProfile, SlurmDefaultsFillOnlyWhatIsMissing) {
  ScopedProviders scoped;
  // The order in which missing keys are added, which a fresh section shows in full.
  const std::vector<std::string> order = {
      "partition",      "gpus_per_node",           "account",      "qos",        "constraint",
      "extra_args",     "queue_timeout",           "module_loads", "time_limit", "memory",
      "output_pattern", "error_pattern",           "requeue",      "signal",     "dependency",
      "poll_interval",  "auto_drain_on_quarantine"};

  // A fresh configuration gets all 17 defaults in order; no expected_gpu_count gives 0.
  Json fresh = empty_sections();
  apply_provider_profile(fresh, "slurmstandin");
  std::vector<std::string> keys;
  for (const auto& [key, value] : fresh["cluster"]["slurm"].items()) keys.push_back(key);
  EXPECT_EQ(keys, order);
  EXPECT_EQ(fresh["cluster"]["slurm"], common::parse_json(R"({"partition": "gpu", "gpus_per_node": 0,
      "account": "", "qos": "", "constraint": "", "extra_args": [], "queue_timeout": 120, "module_loads": [],
      "time_limit": "", "memory": "", "output_pattern": "", "error_pattern": "", "requeue": false, "signal": "",
      "dependency": "", "poll_interval": 10, "auto_drain_on_quarantine": false})"));
  EXPECT_EQ(fresh["remote"]["mode"], "slurm");

  // Present keys keep their values and places; the other 15 follow them.
  Json config = existing_config();
  // In a fresh section requeue would come thirteenth. Here it is second and has to stay there.
  config["cluster"]["slurm"] = Json{{"partition", "a100"}, {"requeue", true}};
  apply_provider_profile(config, "slurmstandin");
  const Json& slurm = config["cluster"]["slurm"];
  EXPECT_EQ(slurm.size(), 17U);
  EXPECT_EQ(slurm["partition"], "a100");
  EXPECT_EQ(slurm["requeue"], true);
  // Taken from cluster.expected_gpu_count, which is 8 in existing_config.
  EXPECT_EQ(slurm["gpus_per_node"], 8);
  EXPECT_EQ(slurm.begin().key(), "partition");
  EXPECT_EQ(std::next(slurm.begin()).key(), "requeue");
  // The first default added after the two existing keys; partition, which leads the default order,
  // is skipped because it is present.
  EXPECT_EQ(std::next(slurm.begin(), 2).key(), "gpus_per_node");

  // gpus_per_node already there is kept.
  Json kept = existing_config();
  // Differs from the expected_gpu_count of 8 on purpose, so an overwrite would show.
  kept["cluster"]["slurm"] = Json{{"gpus_per_node", 4}};
  apply_provider_profile(kept, "slurmstandin");
  EXPECT_EQ(kept["cluster"]["slurm"]["gpus_per_node"], 4);

  // Only the profile's scheduler decides: "slurm" asked of a profile without one adds nothing.
  Json asked = empty_sections();
  // The choice is written as cluster.scheduler, yet the section of defaults does not follow from
  // it.
  apply_provider_profile(asked, "orchestrator", {.scheduler = "slurm"});
  EXPECT_EQ(asked["cluster"]["scheduler"], "slurm");
  EXPECT_FALSE(asked["cluster"].contains("slurm"));
}

TEST(ProviderProfile, ApplyingTwiceEqualsApplyingOnce) {
  ScopedProviders scoped;
  // Leaves out the checkpoint, scheduler, user and key, so both given choices and profile values
  // are applied a second time.
  const ProfileChoices choices{.cluster_name = "c", .nodes = std::vector<std::string>{"a", "b"}, .ssh_port = 2200};
  for (const char* provider : {"slurmstandin", "orchestrator", "ferolin"}) {
    SCOPED_TRACE(provider);
    Json once = existing_config();
    apply_provider_profile(once, provider, choices);
    Json twice = existing_config();
    apply_provider_profile(twice, provider, choices);
    apply_provider_profile(twice, provider, choices);
    // Text comparison also catches a second pass that moves a key without changing its value.
    EXPECT_EQ(common::dumps(twice), common::dumps(once));
  }
}

TEST(ProviderProfile, FailuresKeepWhatWasWrittenBefore) {
  ScopedProviders scoped;
  // An unknown provider: nothing written.
  Json config = existing_config();
  // A deep copy, taken before the call. The cluster name is passed along so that a write made
  // ahead of the provider lookup would be noticed.
  const Json before = config;
  EXPECT_THROW(apply_provider_profile(config, "nosuch", {.cluster_name = "x"}), providers::UnknownProviderError);
  EXPECT_EQ(config, before);

  // No paths section: the four cluster writes stay, nothing after them happens.
  Json partial =
      Json{{"cluster", {{"expected_gpu_count", 2}}}, {"remote", Json::object()}, {"bootstrap", Json::object()}};
  // Caught by hand because the key of the exception is examined. FAIL covers a call that returns
  // normally.
  try {
    apply_provider_profile(partial, "slurmstandin", {.cluster_name = "c", .nodes = std::vector<std::string>{"n"}});
    FAIL() << "no error for a missing paths section";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "paths");
    EXPECT_NE(std::string(e.what()).find("paths"), std::string::npos);
  }
  // There is no slurm section although this profile's scheduler is slurm: the defaults are filled
  // in only after the paths section has been reached.
  EXPECT_EQ(partial["cluster"], common::parse_json(R"({"expected_gpu_count": 2, "provider": "slurmstandin",
      "name": "c", "scheduler": "slurm", "nodes": ["n"]})"));
  EXPECT_EQ(partial["remote"], Json::object());
  EXPECT_EQ(partial["bootstrap"], Json::object());

  // A section that is not a map is refused with its name.
  Json odd = empty_sections();
  // The other three sections are valid maps, so the error can come only from this one.
  odd["remote"] = "ssh";
  EXPECT_THROW(apply_provider_profile(odd, "orchestrator"), InvalidValueError);
}

TEST(ProviderProfile, SupportedProvidersAreTheRegisteredNamesInOrder) {
  const auto saved = providers::provider_registry().snapshot();
  providers::provider_registry().clear();
  {
    ScopedProviders scoped;
    // The names are not sorted and keep their capitals. EXPECT rather than ASSERT lets a mismatch
    // still reach the restore below.
    EXPECT_EQ(supported_providers(),
              (std::vector<std::string>{"slurmstandin", "orchestrator", "Override-Standin", "ferolin"}));
  }
  providers::provider_registry().restore(saved);
}

}  // namespace
}  // namespace corvane::bootstrap::profile_test
