// Huge pages: the transparent huge page mode and the size of the huge page pool.
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kHugepagesName = "hugepages_config";
constexpr FixedOutcome kHugepagesUnavailable{kHugepagesName, kStageSystem, kStatusSkip,
                                             "Hugepages telemetry unavailable"};
constexpr FixedOutcome kHugepagesUnparseable{kHugepagesName, kStageSystem, kStatusSkip,
                                             "Hugepages telemetry unparseable"};
constexpr FixedOutcome kDisabled{kHugepagesName, kStageSystem, kStatusWarn,
                                 "Transparent hugepages disabled (may reduce training throughput)"};
constexpr FixedOutcome kInspected{kHugepagesName, kStageSystem, kStatusPass,
                                  "Transparent hugepages and hugepage pool inspected"};
// A mode text without a bracketed word is shown cut to this many characters.
constexpr std::size_t kRawModeShown = 20;

// The word between the first "[" and the next "]" on the same line; nullopt when there is none.
std::optional<std::string> bracketed_word(const std::string& mode) {
  for (std::size_t open = mode.find('['); open != std::string::npos; open = mode.find('[', open + 1)) {
    const std::size_t close = mode.find(']', open + 1);
    if (close == std::string::npos) return std::nullopt;
    const std::string inner = mode.substr(open + 1, close - open - 1);
    if (inner.find('\n') == std::string::npos) return inner;
  }
  return std::nullopt;
}

// The pool total as an integer: integers as they are, reals truncated; anything else is unknown.
std::optional<std::int64_t> pool_total(const common::Json* value) {
  if (value == nullptr || value->is_boolean()) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double x = value->get<double>();
    if (std::isfinite(x) && std::fabs(x) < 9.0e18) return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

}  // namespace

std::string hugepages_command() { return heredoc_command(embedded::hugepages_config_py); }

CheckResult hugepages_config_result(const CommandResult& run) {
  using detail::kValueLimit;
  const std::string output = common::strip(run.stdout_text);
  if (run.returncode != 0 || output.empty()) {
    const std::string error = common::strip(run.stderr_text.empty() ? std::string("unavailable") : run.stderr_text);
    return kHugepagesUnavailable.result(common::first_chars(error, kValueLimit));
  }
  const std::string line = detail::last_line(output);
  const std::optional<common::Json> reply = common::try_parse_json(line);
  // A last line that is JSON but not an object is no answer of the payload either.
  if (!reply || !reply->is_object()) {
    return kHugepagesUnparseable.result(common::first_chars(line, kValueLimit));
  }

  const common::Json* thp = detail::member(*reply, "thp");
  const std::string raw = thp != nullptr && thp->is_string() ? thp->get<std::string>() : std::string();
  const std::optional<std::string> effective = bracketed_word(raw);
  const bool has_effective = effective && !effective->empty();
  const std::optional<std::int64_t> total = pool_total(detail::member(*reply, "meminfo_hugepages_total"));

  std::string mode_line = "thp=" + (has_effective ? *effective : common::first_chars(raw, kRawModeShown));
  if (total) mode_line += " hugepages_total=" + std::to_string(*total);

  common::Json metrics = common::Json::object();
  metrics["hugepages_total"] = total.value_or(0);
  metrics["thp_effective"] = has_effective ? *effective : raw;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  details["thp_raw"] = raw;
  const common::Json* pools = detail::member(*reply, "hugepages");
  details["hugepages"] = pools != nullptr ? *pools : common::Json::object();

  return (effective && *effective == "never" ? kDisabled : kInspected).result(std::move(mode_line), std::move(details));
}

CheckResult check_hugepages_config(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return hugepages_config_result(run_node_shell_checked(node_id, config, hugepages_command(), timeout));
}

}  // namespace corvane::qualification::host
