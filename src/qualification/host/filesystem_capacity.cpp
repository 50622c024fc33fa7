// Checkpoint file system: free space, free share and free inodes of the checkpoint directory.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kCapacityName = "filesystem_capacity";
constexpr FixedOutcome kCapacityUnavailable{kCapacityName, kStageSystem, kStatusSkip,
                                            "Filesystem capacity telemetry unavailable"};
constexpr FixedOutcome kCritical{kCapacityName, kStageSystem, kStatusFail,
                                 "Checkpoint filesystem is critically low on free space"};
constexpr FixedOutcome kLow{kCapacityName, kStageSystem, kStatusWarn,
                            "Checkpoint filesystem free space or inode headroom is getting low"};
constexpr FixedOutcome kHealthy{kCapacityName, kStageSystem, kStatusPass,
                                "Checkpoint filesystem has healthy free space"};

constexpr double kCriticalFreeGb = 2.0;
constexpr double kCriticalFreePct = 2.0;
constexpr double kLowFreeGb = 10.0;
constexpr double kLowFreePct = 10.0;
constexpr double kLowInodePct = 5.0;

// A reading of the answer: null, missing and zero read as 0.0 (or nullopt with `absent_ok`
// for null and missing); a number as it is; anything else is unusable.
struct Reading {
  bool usable = true;
  std::optional<double> value{};
};

Reading read_number(const common::Json& answer, std::string_view key, bool absent_ok) {
  const common::Json* entry = detail::member(answer, key);
  if (entry == nullptr || entry->is_null()) return {true, absent_ok ? std::nullopt : std::optional<double>(0.0)};
  const auto x = detail::finite_number(entry);
  if (!x) return {false, std::nullopt};
  return {true, *x};
}

}  // namespace

std::string filesystem_capacity_payload(const std::filesystem::path& checkpoint_dir) {
  return detail::with_target(embedded::filesystem_capacity_py, checkpoint_dir);
}

CheckResult filesystem_capacity_result(const JsonAnswer& run) {
  const auto unavailable = [&](std::string shown) {
    return kCapacityUnavailable.result(shown.empty() ? "unavailable" : std::move(shown));
  };
  if (!run.answer) return unavailable(detail::last_line(run.text));

  // A file system that reports no blocks at all (/proc, a pseudo file system) has no capacity
  // to judge: nothing was measured, which is no shortage.
  if (const Reading total = read_number(*run.answer, "disk_total_gb", true);
      total.usable && total.value && *total.value == 0.0) {
    return unavailable("the file system reports no size (0 blocks)");
  }
  const Reading free_gb = read_number(*run.answer, "disk_free_gb", false);
  const Reading free_pct = read_number(*run.answer, "disk_free_pct", false);
  const Reading inode_pct = read_number(*run.answer, "inode_free_pct", true);
  // An answer with a reading that is not a number is shown as it came.
  if (!free_gb.usable || !free_pct.usable || !inode_pct.usable) {
    return unavailable(common::first_chars(common::dumps(*run.answer), detail::kValueLimit));
  }
  const double gb = *free_gb.value;
  const double pct = *free_pct.value;
  const std::optional<double> inodes = inode_pct.value;

  const FixedOutcome* outcome = &kHealthy;
  if (gb < kCriticalFreeGb || pct < kCriticalFreePct) {
    outcome = &kCritical;
  } else if (gb < kLowFreeGb || pct < kLowFreePct || (inodes && *inodes < kLowInodePct)) {
    outcome = &kLow;
  }

  std::string value = "free=" + common::format_fixed(gb, 1) + "GB (" + common::format_fixed(pct, 1) + "%)";
  if (inodes) value += " inode_free=" + common::format_fixed(*inodes, 1) + "%";
  common::Json metrics = common::Json::object();
  metrics["disk_free_gb"] = gb;
  metrics["disk_free_pct"] = pct;
  // Inodes a file system does not report are left out, never 0 % free (the worst of a fleet).
  if (inodes) metrics["inode_free_pct"] = *inodes;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  return outcome->result(std::move(value), std::move(details));
}

CheckResult check_filesystem_capacity(const std::string& node_id, const ConfigView& config,
                                      const std::filesystem::path& checkpoint_dir, std::int64_t timeout) {
  return filesystem_capacity_result(
      run_python_json(node_id, config, filesystem_capacity_payload(checkpoint_dir), timeout));
}

}  // namespace corvane::qualification::host
