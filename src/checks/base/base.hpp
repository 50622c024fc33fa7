#pragma once
// Check registrations: the registry of qualification checks that the catalogue modules
// fill, and the selection of checks for a run.
//
// The check families register through one explicit call, register_builtin_checks(registry),
// made once by the front end before any command is added; commands and node runs are handed
// the registry they use. A registration looks like:
//
//   check(registry, "idle_temperature",
//         {.stage = "gpu", .runlevels = {"quick", "full"}, .priority = 30,
//          .cost_category = "node_down",
//          .emits_metrics = {MetricSpec{"temperature_c", "C", false}},
//          .thresholds = Thresholds{{{"warn", 65}, {"fail", 75}}}},
//         [](const CheckContext& ctx) -> CheckOutcome { return {_check_idle_temperature(ctx.node_id, ctx.config)}; });
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/results/results.hpp"

namespace corvane::profiles {
class GPUProfile;
}
namespace corvane::environment {
struct CommandResult;
}

namespace corvane::checks {

// A node's GPU inventory asked at most once for a run (defined by the qualification core, which
// asks the node: qualification/node_exec.hpp).
class InventoryOnce;

inline const std::set<std::string, std::less<>> kStages = {"gpu", "host", "interconnect"};
inline const std::set<std::string, std::less<>> kRunlevels = {"quick", "full"};
inline const std::set<std::string, std::less<>> kRequirements = {"ecc", "nvlink", "multi_gpu"};

// A registration that cannot stand: duplicate name, unknown word, missing runner.
struct CheckRegistrationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct MetricSpec {
  std::string name{};
  std::string unit{};
  bool higher_is_better = true;
};

struct Thresholds {
  // "warn" and "fail" levels, in the order given.
  std::vector<std::pair<std::string, double>> static_{};
  std::optional<double> get(std::string_view key) const;
};

// What holds for a node, as far as check requirements go. Callers store it in the
// context and hand it back to select; they do not look inside.
struct RuntimeCaps {
  std::set<std::string, std::less<>> holds{};
  bool has(std::string_view requirement) const { return holds.contains(requirement); }
};

struct CheckContext {
  std::string node_id{};
  common::Json config = common::Json::object();
  std::string raw_gpu_name{};
  std::shared_ptr<const profiles::GPUProfile> profile{};  // may be null
  int64_t expected_count = 0;
  std::filesystem::path checkpoint_dir{};
  RuntimeCaps runtime_caps{};
  // The node's GPU inventory, asked at most once for the run; may be null (each check that
  // reads it then asks the node itself).
  std::shared_ptr<InventoryOnce> inventory{};
  // The node's answer to `nvidia-smi nvlink -s` when the run asked it already (while deciding
  // whether the node has NVLink); null otherwise, and the check asks the node itself.
  std::shared_ptr<const environment::CommandResult> nvlink_status{};
};

// A runner returns one result or several (a check with sub-checks).
using CheckOutcome = std::vector<checks::CheckResult>;
using CheckRunner = std::function<CheckOutcome(const CheckContext&)>;

// The registration keywords, in the order the catalogue passes them.
struct CheckOptions {
  std::string stage{};                // "gpu", "host" or "interconnect"
  std::set<std::string> runlevels{};  // drawn from "quick" and "full"; not empty
  std::set<std::string> requires_{};  // drawn from "ecc", "nvlink", "multi_gpu"
  int priority = 0;                   // lower runs first
  std::optional<int> timeout_s{};
  std::optional<std::string> cost_category{};
  std::optional<std::string> remediation{};
  std::vector<MetricSpec> emits_metrics{};
  std::optional<Thresholds> thresholds{};
};

// Registration options that live as long as the program (a built-in catalogue's row): a
// registry keeps a pointer to them and makes their CheckOptions only when a check's spec is
// asked for. Absent optionals and empty lists mean what they mean in CheckOptions.
struct FixedMetric {
  std::string_view name{};
  std::string_view unit{};
  bool higher_is_better = true;
};

struct FixedLevel {
  std::string_view name{};  // "warn" or "fail"
  double value = 0;
};

struct FixedOptions {
  std::string_view stage{};
  std::span<const std::string_view> runlevels{};
  std::span<const std::string_view> requires_{};
  int priority = 0;
  std::optional<int> timeout_s{};
  std::optional<std::string_view> cost_category{};
  std::optional<std::string_view> remediation{};
  std::span<const FixedMetric> emits_metrics{};
  std::optional<std::span<const FixedLevel>> thresholds{};

  CheckOptions options() const;
};

// A registered check: its name, the options it was registered with, and its runner.
struct CheckSpec {
  std::string name{};
  CheckOptions options{};
  CheckRunner runner{};
  size_t order = 0;  // registration order
};

struct SelectOptions {
  // Absent: requirements are not checked. Present: a check is kept only when every one of
  // its requirements holds.
  std::optional<RuntimeCaps> caps{};
  // Absent or empty: every name passes. Otherwise only the names listed.
  std::optional<std::set<std::string>> include{};
  // Names listed here are dropped.
  std::optional<std::set<std::string>> exclude{};
};

// What a list of the checks shows of one registered check, read in place (no spec is made).
class CheckListing {
 public:
  std::string_view name() const { return name_; }
  std::string_view stage() const { return stage_; }
  int priority() const { return priority_; }
  size_t order() const { return order_; }
  bool runs_at(std::string_view runlevel) const;
  bool needs(std::string_view requirement) const;

 private:
  friend class CheckRegistry;
  std::string_view name_;
  std::string_view stage_;
  int priority_ = 0;
  size_t order_ = 0;
  const CheckSpec* spec_ = nullptr;      // a check registered with its options
  const FixedOptions* fixed_ = nullptr;  // or one registered with fixed options
};

class CheckRegistry {
 public:
  // Registers a check; throws CheckRegistrationError for an empty or repeated name, an
  // unknown stage, run level or requirement word, no run level, or no runner.
  const CheckSpec& check(std::string name, CheckOptions options, CheckRunner runner);
  // Registers a check whose name and options outlive the registry, with the same checks as
  // check(); its spec (and its runner, from `make_runner`) is made when one is first asked for
  // (select, specs, entries, find), so a registry only listed (listing) never makes one.
  void check_fixed(std::string_view name, const FixedOptions& options, std::function<CheckRunner()> make_runner);
  // Checks whose run levels hold `runlevel`, whose requirements are within the caps and
  // whose name passes include and exclude, by priority and then registration order.
  // Throws std::invalid_argument for a run level other than "quick" or "full".
  std::vector<CheckSpec> select(std::string_view runlevel, const SelectOptions& options = {}) const;
  std::vector<CheckSpec> specs() const;  // in registration order
  // The registered checks in registration order, without copying them: checks are never
  // removed, so each pointer holds while the registry does.
  std::vector<const CheckSpec*> entries() const;
  std::optional<CheckSpec> find(std::string_view name) const;
  size_t size() const;
  // The registered checks in registration order, as a list shows them; valid while the
  // registry is.
  std::vector<CheckListing> listing() const;

 private:
  struct Entry {
    std::string_view name;            // the CheckSpec's, or the fixed row's
    std::unique_ptr<CheckSpec> spec;  // null until made for a fixed registration
    const FixedOptions* fixed = nullptr;
    std::function<CheckRunner()> make_runner;
  };
  // The entry's spec, made first when it has none (the mutex held).
  const CheckSpec& spec_of(Entry& entry) const;
  void require_new_name(std::string_view name) const;

  mutable std::mutex mutex_;
  mutable std::vector<Entry> checks_;
};

// registry.check(...), in the shape the catalogues write it.
const CheckSpec& check(CheckRegistry& registry, std::string name, CheckOptions options, CheckRunner runner);

// What the capability computation reads of a GPU profile; the qualification core fills
// it from the node's profile (and, when it probes the node, the runtime NVLink finding).
struct ProfileCapabilities {
  std::optional<bool> has_ecc{};     // absent: not stated
  std::optional<bool> has_nvlink{};  // absent: not stated
  bool runtime_has_nvlink = false;
};

// ECC checks fit unless the profile says the GPUs have no ECC (an unstated flag counts as ECC).
bool should_include_ecc(const ProfileCapabilities& profile);

// NVLink checks fit only when more than one GPU is expected, and then when NVLink was found on
// the node or the profile does not deny it.
bool should_include_nvlink(const ProfileCapabilities& profile, int64_t expected_count);

// "ecc" holds unless the profile says it has no ECC; "multi_gpu" when more than one GPU
// is expected; "nvlink" when more than one GPU is expected and NVLink was found on the
// node or the profile does not deny it.
RuntimeCaps compute_runtime_caps(std::string_view node_id, const common::Json& config,
                                 const ProfileCapabilities& profile, int64_t expected_count);

}  // namespace corvane::checks
