#pragma once
// Providers of the bootstrap tests, registered for one test and removed after it.
#include <string>
#include <vector>

#include "common/text.hpp"
#include "providers/base/provider.hpp"
#include "providers/base/registry.hpp"
#include "providers/ferolin/ferolin.hpp"

namespace corvane::bootstrap_testing {

// Notes that hold backticks, as an orchestrator-managed profile's do.
inline const std::string kOrchestratorNotes =
    "SkyPilot-managed cluster. Node IPs are read from SKYPILOT_NODE_IPS at runtime. Recovery uses `sky exec` / "
    "`sky launch --retry-until-up`.";

// A Slurm cluster profile.
class SlurmStandin : public providers::Provider {
 public:
  std::string name() const override { return "slurmstandin"; }
  providers::ProviderProfile default_profile() const override {
    return {.checkpoint_dir = "/shared/checkpoints",
            .scheduler = "slurm",
            .remote_mode = "slurm",
            .ssh_user = "ops",
            .notes = "Slurm cluster reached through srun."};
  }
};

// A profile without a scheduler whose notes hold backticks.
class OrchestratorStandin : public providers::Provider {
 public:
  std::string name() const override { return "orchestrator"; }
  providers::ProviderProfile default_profile() const override {
    return {.checkpoint_dir = "/mnt/ckpt",
            .scheduler = "none",
            .remote_mode = "ssh",
            .ssh_user = "sky",
            .notes = kOrchestratorNotes};
  }
};

// A provider whose bootstrap overrides the test sets.
class OverrideStandin : public providers::Provider {
 public:
  std::string name() const override { return "Override-Standin"; }
  providers::BootstrapOverrides bootstrap_overrides() const override { return overrides(); }
  static providers::BootstrapOverrides& overrides() {
    static providers::BootstrapOverrides value;
    return value;
  }
};

// Registers the stand-ins and ferolin for the object's lifetime; the registry is put back
// as it was afterwards.
class ScopedProviders {
 public:
  ScopedProviders() : saved_(providers::provider_registry().snapshot()) {
    providers::register_provider<SlurmStandin>();
    providers::register_provider<OrchestratorStandin>();
    providers::register_provider<OverrideStandin>();
    providers::register_provider<providers::ferolin::FerolinProvider>();
    OverrideStandin::overrides() = {};
  }
  ~ScopedProviders() { providers::provider_registry().restore(saved_); }
  ScopedProviders(const ScopedProviders&) = delete;
  ScopedProviders& operator=(const ScopedProviders&) = delete;

 private:
  providers::ProviderRegistry::Snapshot saved_;
};

// The script's lines without the three header lines, numbered from 1 as the script lines are.
inline std::vector<std::string> script_lines(const std::string& script) {
  std::vector<std::string> lines = common::split(script, "\n");
  lines.erase(lines.begin(), lines.begin() + 3);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  lines.insert(lines.begin(), "");  // so that lines[1] is line 1
  return lines;
}

}  // namespace corvane::bootstrap_testing
