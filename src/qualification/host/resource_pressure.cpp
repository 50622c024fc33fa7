// Pressure stall information (CPU, memory, I/O) of a node.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::host {

namespace {

// Grades a node by the ten-second averages of the kernel's pressure stall information. A Python
// probe on the node answers with JSON, avg10 picks five figures out of it by the kFigures table,
// and the thresholds turn them into FAIL, WARN or PASS. The reading is all or nothing: one
// unreadable figure makes the whole result a SKIP, while a figure that is merely absent counts as
// 0.0.
constexpr FixedOutcome kPressureUnavailable{"resource_pressure", "system", "SKIP",
                                            "Pressure stall telemetry unavailable"};
constexpr FixedOutcome kPressureFullStall{"resource_pressure", "system", "FAIL",
                                          "Sustained full memory or I/O stall detected"};
constexpr FixedOutcome kPressureElevated{"resource_pressure", "system", "WARN",
                                         "Short-window CPU, memory, or I/O pressure is elevated"};
constexpr FixedOutcome kPressureNominal{"resource_pressure", "system", "PASS",
                                        "CPU, memory, and I/O pressure are nominal"};

// One row of the table: the two keys that lead to the avg10 value in the answer, and the name
// under which it is reported.
struct Figure {
  std::string_view resource;
  std::string_view state;
  std::string_view metric;
};
// The order matters: check_resource_pressure unpacks the figures by index, so a row that is moved
// or inserted here needs the same change there.
constexpr std::array<Figure, 5> kFigures = {{
    {"cpu", "some", "psi_cpu_some_avg10"},
    {"memory", "some", "psi_memory_some_avg10"},
    {"memory", "full", "psi_memory_full_avg10"},
    {"io", "some", "psi_io_some_avg10"},
    {"io", "full", "psi_io_full_avg10"},
}};

// The avg10 figure of one resource/state: 0.0 when any level is missing or the value is false
// (null, 0, "", ...); nullopt when a level is not a map or the value is not a number.
std::optional<double> avg10(const common::Json& pressure, const Figure& figure) {
  const auto resource = pressure.find(std::string(figure.resource));
  if (resource == pressure.end() || resource->is_null()) return 0.0;
  if (!resource->is_object()) return std::nullopt;
  const auto state = resource->find(std::string(figure.state));
  if (state == resource->end() || state->is_null()) return 0.0;
  if (!state->is_object()) return std::nullopt;
  const auto value = state->find("avg10");
  if (value == state->end() || value->is_null()) return 0.0;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const std::string text = value->get<std::string>();
    if (text.empty()) return 0.0;
    return common::parse_real(text, true);
  }
  return std::nullopt;
}

// A figure equal to the threshold meets it; NaN meets none.
bool at_least(double figure, double threshold) { return !std::isnan(figure) && figure >= threshold; }

}  // namespace

CheckResult check_resource_pressure(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const JsonAnswer answer = run_python_json(node_id, config, embedded::resource_pressure_probe_py, timeout);
  if (!answer.answer) {
    const std::vector<std::string> lines = common::splitlines(answer.text);
    // A Python traceback ends with the exception itself, so the last line tells the most.
    return kPressureUnavailable.result(lines.empty() ? "unavailable" : common::strip(lines.back()));
  }
  // An answer that is not a map has no "pressure" either, since find then returns end().
  const auto entry = answer.answer->find("pressure");
  if (entry == answer.answer->end() || !common::is_truthy(*entry)) return kPressureUnavailable.result("missing");
  // A pressure entry of any other shape than a map cannot be read figure by figure.
  if (!entry->is_object()) return kPressureUnavailable.result("unreadable");
  // A reference into answer, which must stay alive and unchanged while the figures are read.
  const common::Json& pressure = *entry;

  std::array<double, kFigures.size()> figures{};
  common::Json metrics = common::Json::object();
  for (std::size_t i = 0; i < kFigures.size(); ++i) {
    const std::optional<double> figure = avg10(pressure, kFigures[i]);
    if (!figure) return kPressureUnavailable.result("unreadable");
    figures[i] = *figure;
    metrics[std::string(kFigures[i].metric)] = *figure;
  }
  const double cpu_some = figures[0], mem_some = figures[1], mem_full = figures[2], io_some = figures[3],
               io_full = figures[4];

  // Points at one of the constants above, which outlive the call.
  const FixedOutcome* outcome = &kPressureNominal;
  // The full stalls are tested first, so the worse grade wins: memory full at 1.0 with CPU at 25
  // is a FAIL, while CPU at 25 with both full figures at 0.4 is a WARN.
  if (at_least(mem_full, 1.0) || at_least(io_full, 1.0)) {
    outcome = &kPressureFullStall;
  } else if (at_least(cpu_some, 20.0) || at_least(mem_some, 5.0) || at_least(io_some, 5.0)) {
    outcome = &kPressureElevated;
  }
  // The text shows the three "some" figures only. The "full" figures behind a FAIL are in the
  // metrics.
  const std::string value = "cpu_some10=" + common::format_fixed(cpu_some, 2) +
                            "% mem_some10=" + common::format_fixed(mem_some, 2) +
                            "% io_some10=" + common::format_fixed(io_some, 2) + "%";
  return outcome->result(value, common::Json{{"metrics", std::move(metrics)}});
}

}  // namespace corvane::qualification::host
