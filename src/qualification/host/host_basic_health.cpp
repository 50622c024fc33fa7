// Host basic health: load, memory and free disk of a node as one informational line.
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "environment/host_snapshot.hpp"
#include "environment/node.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kBasicHealthName = "host_basic_health";
constexpr FixedOutcome kCollected{kBasicHealthName, kStageSystem, kStatusPass, "Host basic health collected"};
constexpr FixedOutcome kBasicHealthUnavailable{kBasicHealthName, kStageSystem, kStatusSkip,
                                               "Host basic health unavailable"};

}  // namespace

// Figures are checked in the order load, memory, disk, and the first unusable one ends the
// judgement, so the SKIP names one figure even when several are missing. No figure is held against
// a limit: a load of 500 or 0 GB of free disk still gives PASS.
CheckResult host_basic_health_result(const common::Json& snapshot) {
  using detail::finite_number;
  using detail::member;
  auto missing = [](std::string_view key) {
    return kBasicHealthUnavailable.result("missing or non-numeric " + std::string(key));
  };
  const auto load1 = finite_number(member(snapshot, "load1"));
  if (!load1) return missing("load1");
  // The available figure when it is known and not zero, else the physical memory size.
  std::optional<double> memory = finite_number(member(snapshot, "memory_available_gb"));
  if (!memory || *memory == 0.0) {
    // With memory_available_gb 0 and memory_gb 64 the line reads avail_mem=64.0GB. A memory_gb of
    // 0 is accepted as it is, since only a missing or non-finite value stops here.
    memory = finite_number(member(snapshot, "memory_gb"));
    if (!memory) return missing("memory_gb");
  }
  const auto disk_free = finite_number(member(snapshot, "disk_free_gb"));
  if (!disk_free) return missing("disk_free_gb");

  std::string line = "load=" + common::float_repr(*load1);
  line += " avail_mem=" + common::float_repr(*memory) + "GB";
  line += " free_disk=" + common::float_repr(*disk_free) + "GB";
  return kCollected.result(std::move(line));
}

CheckResult host_basic_health_from_output(std::string_view output) {
  std::optional<common::Json> snapshot = common::try_parse_json(output);
  // Text that parses as a bare number or an array is no snapshot either, so it is replaced by the
  // line search, whose empty result leads to the SKIP below.
  if (!snapshot || !snapshot->is_object()) snapshot = last_json_object(output);
  if (!snapshot) {
    std::string shown = common::first_chars(detail::last_line(output), detail::kValueLimit);
    return kBasicHealthUnavailable.result(shown.empty() ? "unavailable" : shown);
  }
  return host_basic_health_result(*snapshot);
}

CheckResult check_host_basic_health(const std::string& node_id, const ConfigView& config) {
  if (environment::is_local_node(node_id)) return host_basic_health_result(environment::host_snapshot());
  auto run = remote_python(node_id, config, embedded::host_basic_health_py);
  // The failure must be taken out first: std::get<std::string> below throws
  // std::bad_variant_access when the variant holds a CheckResult.
  if (auto* failed = std::get_if<CheckResult>(&run)) return std::move(*failed);
  return host_basic_health_from_output(std::get<std::string>(run));
}

}  // namespace corvane::qualification::host
