/*
 * Shows results, progress, findings, fleet and doctor records on a target, either as plain lines
 * or, when target.styled is set, as panels and coloured tables on a Console. The plain branch of a
 * view usually returns early, after building JSON rows for format_table. The launch summary and
 * the styled test and fleet views collect their totals in a JSON map and pass it to
 * display_summary_panel, which picks the mode by itself. Fleet and doctor tables are filled
 * completely before they are printed, so an exception from a bad record leaves no partial table
 * behind.
 */
#include "display/views.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_member.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/signal_name.hpp"
#include "common/text.hpp"
#include "display/formatting.hpp"

namespace corvane::display {

namespace {

// target.out is dereferenced here and in plain_line, so it must point to a stream that outlives
// the call.
Console console_of(const Target& target) { return Console(*target.out, target.color, target.width); }

void plain_line(const Target& target, std::string_view text, bool flush = false) {
  write_plain_line(*target.out, text, flush);
}

const common::Json& required(const common::Json& map, const char* key) {
  return common::required_member(map, key, "a record to show");
}

// Only an exact zero becomes "$0"; any other amount is worded by plain_cost.
std::string money_or_zero(double amount) { return amount != 0.0 ? plain_cost(amount) : "$0"; }

// min_percentile of a node's metrics, 50.0 when missing or null.
double min_percentile(const common::Json& metrics) {
  // Metrics that are no map at all count as having no value. Only a value that is present, not
  // null and not a number throws.
  if (!metrics.is_object()) return 50.0;
  auto it = metrics.find("min_percentile");
  if (it == metrics.end() || it->is_null()) return 50.0;
  if (!it->is_number()) throw std::invalid_argument(common::wrong_type_text("min_percentile", "a number", *it));
  return it->get<double>();
}

// What the views show where no check was ranked.
constexpr const char* kNoPercentile = "\u2013";

// "killed by signal 9 (SIGKILL)"; a number the system has no name for goes without one.
std::string signal_text(int signal) {
  const std::optional<std::string> name = common::signal_abbreviation(signal);
  return name ? fmt::format("killed by signal {} ({})", signal, *name) : fmt::format("killed by signal {}", signal);
}

// 1000 -> "1,000".
std::string grouped_count(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in front of a digit when the digits left, this one included, are a multiple of
    // three. For "123456" that holds at i = 0 and i = 3; the i > 0 test drops the first, giving
    // "123,456".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// One ranked check is enough to show a percentile for the node, in both the plain and the styled
// view.
bool any_percentile(const checks::NodeTestResult& r) {
  return std::any_of(r.checks.begin(), r.checks.end(), [](const auto& c) { return c.percentile.has_value(); });
}

struct PercentileCell {
  std::string text;
  std::string_view style;
};

PercentileCell percentile_cell(const std::optional<double>& p) {
  // In a ranked node a check may still lack a percentile; its empty text keeps the row as long as
  // the header.
  if (!p) return {"", "white"};
  const std::string text = "p" + common::format_fixed(*p, 1);
  // The colour follows the unrounded value: 49.96 is shown as "p50.0" but is yellow.
  if (*p >= 50) return {text, "green"};
  if (*p >= 10) return {text, "yellow"};
  return {text, "bold red"};
}

Table frameless_table() {
  Table t;
  t.header_style = "bold";
  return t;
}

// A score as a real: numbers as they are, booleans 1/0, decimal text parsed.
double read_score(const common::Json& v) {
  // JSON booleans are not numbers to the library, so they need a branch of their own. Text that
  // does not parse throws the same error as a value of a wrong type.
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = common::parse_real(v.get_ref<const std::string&>(), true)) return *d;
    throw std::invalid_argument(common::wrong_type_text("score", "a number", v));
  }
  throw std::invalid_argument(common::wrong_type_text("score", "a number", v));
}

// The trust score of a node map: "score", else "trust_score", else 0.0; null counts as missing.
double node_score(const common::Json& node) {
  // The order of the keys decides: a map with a null "score" and a "trust_score" of 0.8 gives 0.8,
  // while a "score" that is present but unreadable throws instead of falling through.
  for (const char* key : {"score", "trust_score"}) {
    auto it = node.find(key);
    if (it != node.end() && !it->is_null()) return read_score(*it);
  }
  return 0.0;
}

}  // namespace

void display_test_results(const std::vector<checks::NodeTestResult>& results, const CostConfig& cost_config,
                          bool verbose, const Target& target) {
  // The plain branch returns before the summary panel. It prints one table for all nodes, then the
  // details if verbose, then a cost line if there is a positive amount.
  if (!target.styled) {
    std::vector<common::Json> rows;
    rows.reserve(results.size());
    for (const auto& r : results) {
      common::Json row = common::Json::object();
      row["node"] = r.node_id;
      row["mode"] = r.mode;
      row["status"] = r.status;
      row["checks"] = r.checks.size();
      // Without a percentile on any check there was no ranking to show.
      if (any_percentile(r)) {
        // Rounded to one decimal as a number, which text_form then prints, such as "37.5". A
        // ranked node whose metrics lack the value shows "50.0".
        row["min_pct"] = common::round_half_even(min_percentile(r.metrics), 1);
      } else {
        row["min_pct"] = kNoPercentile;
      }
      rows.push_back(std::move(row));
    }
    plain_line(target, format_table(rows, {"node", "mode", "status", "checks", "min_pct"}));
    if (verbose) {
      for (const auto& r : results) {
        plain_line(target, "");
        plain_line(target, r.gpu_profile_summary);
        std::vector<common::Json> detail_rows;
        for (const auto& c : r.checks) {
          common::Json row = common::Json::object();
          row["stage"] = c.stage;
          row["check"] = c.name;
          row["status"] = c.status;
          // Turned into text here, because a null would be printed as "None" while an unranked
          // check should leave its cell empty.
          row["pct"] = c.percentile ? common::format_fixed(*c.percentile, 1) : std::string();
          row["summary"] = c.summary;
          row["value"] = c.value;
          detail_rows.push_back(std::move(row));
        }
        plain_line(target, format_table(detail_rows, {"stage", "check", "status", "pct", "summary", "value"}));
        for (const auto& c : r.checks) {
          // A check without an estimate adds no line.
          if (auto a = estimate_check_cost(c, cost_config)) plain_line(target, "  " + c.name + ": " + a->label);
        }
      }
    }
    const CostSummary costs = summarize_test_costs(results, cost_config);
    if (costs.avoided_cost > 0) plain_line(target, "Estimated cost avoided: " + plain_cost(costs.avoided_cost));
    // The plain lines above were written without flushing, so the whole view is flushed once at
    // its end.
    target.out->flush();
    return;
  }

  Console console = console_of(target);
  size_t total_checks = 0;
  int64_t issues = 0;
  for (const auto& r : results) {
    console.print(Panel{r.gpu_profile_summary, r.node_id, "cyan"});
    Table table = frameless_table();
    table.add_column("Check");
    table.add_column("Stage");
    table.add_column("Status");
    table.add_column("Value");
    // The percentile column only where the fleet ranking gave one.
    const bool ranked = any_percentile(r);
    if (ranked) table.add_column("Percentile", Justify::right);
    for (const auto& c : r.checks) {
      // The cells follow the order of the add_column calls. The value column falls back to the
      // summary when a check has no value.
      std::vector<StyledText> cells = {{c.name},
                                       {c.stage},
                                       {c.status, std::string(status_style(c.status))},
                                       {c.value.empty() ? c.summary : c.value}};
      // Must use the same condition as the column above, so that header and rows have the same
      // number of cells.
      if (ranked) {
        const PercentileCell pct = percentile_cell(c.percentile);
        cells.push_back({pct.text, std::string(pct.style)});
      }
      table.add_row(std::move(cells));
    }
    console.print(table);
    if (verbose) {
      for (const auto& c : r.checks) {
        console.print(c.name + ": " + c.summary, "dim");
        if (auto a = estimate_check_cost(c, cost_config)) console.print(a->label, "italic dim");
      }
    }
    console.print("");
    total_checks += r.checks.size();
    // Counts checks, not nodes: a node with two FAIL and one WARN adds 3. The comparison is exact,
    // so a status in other letter case is not counted.
    for (const auto& c : r.checks) {
      if (c.status == "FAIL" || c.status == "WARN") ++issues;
    }
  }
  const CostSummary costs = summarize_test_costs(results, cost_config);
  common::Json stats = common::Json::object();
  stats["Qualification"] = fmt::format("{} checks across {} node(s)", total_checks, results.size());
  stats["Issues"] = issues;
  // Without a GPU rate there is no cost to name (not even $0).
  if (cost_config.gpu_hourly_rate > 0) stats["Estimated cost avoided"] = money_or_zero(costs.avoided_cost);
  display_summary_panel("Qualification Summary", stats, target);
}

void display_progress(int64_t current, int64_t total, std::string_view check_name, const ProgressInfo& info,
                      const Target& target) {
  std::string line = info.node_id.empty() ? std::string() : "[" + info.node_id + "] ";
  // The counter appears only in the starting form. A check "memory" on node "n1" with status
  // "PASS" and summary "ok" gives "[n1] memory -> PASS | ok".
  if (info.status.empty() || info.status == "START") {
    line += fmt::format("Running check {}/{}: {}", current, total, check_name);
  } else {
    line += fmt::format("{} -> {}", check_name, info.status);
    if (!info.summary.empty()) line += " | " + info.summary;
  }
  if (!target.styled) {
    // Flushed at once, so that a reader of a pipe or log sees the line while the check is still
    // running.
    plain_line(target, line, true);
    return;
  }
  // An empty status is coloured as "INFO"; a given one, "START" included, is passed to
  // status_style as it is.
  console_of(target).print(line, status_style(info.status.empty() ? std::string_view("INFO") : info.status));
}

void display_summary_panel(std::string_view title, const common::Json& stats, const Target& target) {
  std::vector<std::string> lines;
  // Null stats leave just the title. Any other value that is not a map throws before the first
  // line is written.
  if (stats.is_object()) {
    for (const auto& [key, value] : stats.items()) lines.push_back(key + ": " + text_form(value));
  } else if (!stats.is_null()) {
    throw std::invalid_argument(common::wrong_type_text("summary stats", "a map", stats));
  }
  if (!target.styled) {
    // Handles both modes, so callers pass their map on without looking at target.styled.
    plain_line(target, title);
    for (const auto& l : lines) plain_line(target, "  " + l);
    target.out->flush();
    return;
  }
  console_of(target).print(Panel{common::join(lines, "\n"), std::string(title), "cyan"});
}

void display_launch_summary(const LaunchView& result, const CostConfig& cost_config, const Target& target) {
  const CostSummary costs = summarize_finding_costs(result.findings, cost_config);
  common::Json summary = common::Json::object();
  summary["Job"] = result.job_id;
  // The cases are tried in this order, and returncode is read only when the command was started
  // and has ended. A negative code stands for a signal: -9 is negated and shown as "killed by
  // signal 9 (SIGKILL)".
  if (result.not_stopped) {
    summary["Return code"] = "none: the command could not be stopped and runs on";
  } else if (result.not_started_by != 0) {
    summary["Return code"] =
        "none: the command was not started (" + common::signal_name(result.not_started_by) + " came first)";
  } else if (result.returncode < 0) {
    summary["Return code"] = signal_text(static_cast<int>(-result.returncode));
  } else {
    summary["Return code"] = result.returncode;
  }
  summary["Findings"] = result.findings.size();
  if (cost_config.gpu_hourly_rate > 0) summary["Estimated savings"] = money_or_zero(costs.avoided_cost);
  if (!result.node_outcomes.empty()) {
    // The label follows the number of outcomes; several are joined into one entry with "; "
    // between them.
    summary[result.node_outcomes.size() == 1 ? "Node" : "Nodes"] = common::join(result.node_outcomes, "; ");
  }
  if (!result.gpus_watched.empty()) summary["GPUs watched"] = result.gpus_watched;
  display_summary_panel("Launch Summary", summary, target);
}

void display_monitoring_finding(const FindingView& finding, const CostConfig& cost_config, std::string_view timestamp,
                                const Target& target) {
  // Empty when there is no estimate for the finding; each branch below then leaves out the cost
  // label.
  const auto cost = estimate_finding_cost(finding, cost_config);
  const std::string line =
      fmt::format("[{} {}] {} - {}", timestamp, finding.severity, finding.event_type, finding.summary);
  if (!target.styled) {
    // Finding and label are flushed line by line, so each shows up as soon as it is reported.
    plain_line(target, line, true);
    if (cost) plain_line(target, "  " + cost->label, true);
    return;
  }
  Console console = console_of(target);
  // Compared in upper case, so "critical" also gets the panel. Its title holds the timestamp and
  // event type, leaving only the summary and cost for the body.
  if (common::to_upper_ascii(finding.severity) == "CRITICAL") {
    std::string body = finding.summary;
    if (cost) body += "\n" + cost->label;
    console.print(Panel{body, fmt::format("{} CRITICAL \u2022 {}", timestamp, finding.event_type), "red"});
    return;
  }
  console.print(line, status_style(finding.severity));
  if (cost) console.print(cost->label, "italic dim");
}

const std::vector<std::string>& fleet_table_columns() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> kColumns = {"node_id",    "score", "status", "last_test",
                                                    "last_fault", "tests", "faults", "jobs"};
  return kColumns;
}

std::string trust_score_text(double score, const Target& target) {
  return target.styled ? common::format_fixed(score, 2) : common::float_repr(score);
}

void display_fleet_table(const std::vector<common::Json>& nodes, const CostConfig& cost_config, const Target& target) {
  // Without a fleet size the summary names just the number of nodes given, such as "5 nodes".
  display_fleet_table(nodes, cost_config, std::nullopt, target);
}

void display_fleet_table(const std::vector<common::Json>& nodes, const CostConfig& cost_config,
                         std::optional<std::size_t> fleet_size, const Target& target) {
  if (!target.styled) {
    const std::vector<std::string>& kColumns = fleet_table_columns();
    // Tells a score that is present but null from one that is missing. format_table would print
    // the first as "None" and the second as an empty cell.
    const auto null_score = [](const common::Json& row) {
      if (!row.is_object()) return false;
      auto it = row.find("score");
      return it != row.end() && it->is_null();
    };
    // The usual case passes the caller's rows straight on and saves a copy of the whole fleet.
    if (std::none_of(nodes.begin(), nodes.end(), null_score)) {
      plain_line(target, format_table(nodes, kColumns));
      target.out->flush();
      return;
    }
    // The nodes belong to the caller and are const, so the null scores are erased from a copy.
    std::vector<common::Json> rows = nodes;
    for (auto& row : rows) {
      if (null_score(row)) row.erase("score");
    }
    plain_line(target, format_table(rows, kColumns));
    target.out->flush();
    return;
  }

  Table table = frameless_table();
  table.add_column(Column{.header = "Node", .whole = true});
  table.add_column("Score", Justify::right);
  table.add_column("Status");
  table.add_column("Last Test");
  table.add_column("Last Fault");
  table.add_column("Tests", Justify::right);
  table.add_column("Faults", Justify::right);
  table.add_column("Jobs", Justify::right);
  int64_t quarantined = 0;
  // Within a terminal's width the times are shown to the minute.
  const auto time_cell = [&target](const common::Json& value) {
    // minute_time leaves other texts as they are, so a node that was never tested, with a null
    // time, still shows "None".
    return target.width > 0 ? minute_time(text_form(value)) : text_form(value);
  };
  for (const auto& node : nodes) {
    const std::string status = text_form(required(node, "status"));
    // Both states count towards the "Quarantined" total and its savings. A "suspect" node is only
    // coloured.
    const bool out_of_service = status == "quarantine" || status == "rma-pending";
    const std::string row_style = out_of_service ? "bold red" : status == "suspect" ? "yellow" : "";
    if (out_of_service) ++quarantined;
    const double score = node_score(node);
    // The limits apply to the unrounded score: 0.9 is green, 0.7 is yellow, 0.699 is bold red
    // although it reads "0.70". A node without a score counts as 0.0 and is bold red.
    const char* score_style = score >= 0.9 ? "green" : score >= 0.7 ? "yellow" : "bold red";
    table.add_row({{text_form(required(node, "node_id"))},
                   {trust_score_text(score, target), score_style},
                   {status, row_style},
                   {time_cell(required(node, "last_test"))},
                   {time_cell(required(node, "last_fault"))},
                   {text_form(required(node, "tests"))},
                   {text_form(required(node, "faults"))},
                   {text_form(required(node, "jobs"))}},
                  row_style);
  }
  console_of(target).print(table);
  double potential = 0.0;
  // At most two nodes count: with a full run cost of 100, one quarantined node gives 100, and two
  // or five give 200.
  if (quarantined > 0) potential = full_run_cost(cost_config) * static_cast<double>(std::min<int64_t>(quarantined, 2));
  common::Json stats = common::Json::object();
  // The "of" form needs a fleet larger than the selection; an equal or smaller size falls back to
  // the plain count.
  stats["Fleet"] = fleet_size && *fleet_size > nodes.size()
                       ? fmt::format("{} of {} nodes", grouped_count(nodes.size()), grouped_count(*fleet_size))
                       : fmt::format("{} {}", grouped_count(nodes.size()), nodes.size() == 1 ? "node" : "nodes");
  stats["Quarantined"] = quarantined;
  // No cost line without a GPU rate, as in the other summaries.
  if (cost_config.gpu_hourly_rate > 0) stats["Quarantine savings"] = money_or_zero(potential);
  display_summary_panel("Fleet Summary", stats, target);
}

void display_doctor_results(const std::vector<common::Json>& checks, const Target& target) {
  // Gives the cell text and its style together; the plain table uses only the text. The status
  // must be a string, because both the symbol and the style are looked up by the word.
  auto status_cell = [](const common::Json& check) {
    const common::Json& status = required(check, "status");
    if (!status.is_string()) throw std::invalid_argument(common::wrong_type_text("status", "a text", status));
    const auto& word = status.get_ref<const std::string&>();
    return std::pair<std::string, std::string>(std::string(status_symbol(word)) + " " + word, status_style(word));
  };
  auto value_of = [](const common::Json& check) {
    // A missing value becomes an empty text and so a blank cell, whereas a value that is present
    // but null is shown as "None".
    auto it = check.find("value");
    return it == check.end() ? common::Json("") : *it;
  };
  if (!target.styled) {
    // All rows are built before the first line is written, so a missing key throws with nothing
    // printed.
    std::vector<common::Json> rows;
    for (const auto& check : checks) {
      common::Json row = common::Json::object();
      row["name"] = required(check, "name");
      row["status"] = status_cell(check).first;
      row["summary"] = required(check, "summary");
      row["value"] = value_of(check);
      rows.push_back(std::move(row));
    }
    plain_line(target, format_table(rows, {"name", "status", "summary", "value"}));
    target.out->flush();
    return;
  }
  Table table = frameless_table();
  table.add_column("Check");
  table.add_column("Status");
  table.add_column("Summary");
  table.add_column("Value");
  for (const auto& check : checks) {
    const auto [cell, style] = status_cell(check);
    table.add_row({{text_form(required(check, "name"))},
                   {cell, style},
                   {text_form(required(check, "summary"))},
                   {text_form(value_of(check))}});
  }
  console_of(target).print(table);
}

}  // namespace corvane::display
