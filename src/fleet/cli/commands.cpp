#include "fleet/cli/commands.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "display/formatting.hpp"
#include "fleet/cli/node_commands.hpp"
#include "fleet/cli/registry_access.hpp"
#include "fleet/cli/report_commands.hpp"
#include "fleet/intelligence.hpp"
#include "registry/registry.hpp"

namespace corvane::fleet {

namespace {

using common::Json;

constexpr const char* kDefaultDays = "30";

constexpr const char* kIntelligenceHelp =
    "Reads the trust history of the last N days (--registry) and reports topology incidents (failure domains "
    "whose nodes raise signals together), lemon candidates, signal calibration, per-provider metric baselines and "
    "cohort outliers. Settings: trust.intelligence.min_correlated_nodes and lemon_sigma, "
    "trust.learning.signal_prior in --config.\n"
    "Exit status: 0 when the report was built, 1 when the registry or the configuration cannot be read.";

struct Section {
  const char* key;
  const char* title;
  std::vector<std::string> columns;
};

// Lists of ids in one cell, comma-separated.
Json joined(const Json& ids) {
  std::vector<std::string> parts;
  for (const Json& id : ids) parts.push_back(common::text_form(id));
  return common::join(parts, ", ");
}

std::vector<Json> table_rows(const std::string& key, const Json& entries) {
  std::vector<Json> rows;
  for (const Json& entry : entries) {
    if (key == "profile_baselines") {
      // One row per metric of each provider and profile.
      for (auto it = entry["metrics"].begin(); it != entry["metrics"].end(); ++it) {
        Json row = {{"provider", entry["provider"]}, {"gpu_profile", entry["gpu_profile"]}, {"metric", it.key()}};
        for (auto stat = it.value().begin(); stat != it.value().end(); ++stat) row[stat.key()] = stat.value();
        rows.push_back(std::move(row));
      }
      continue;
    }
    Json row = entry;
    if (row.contains("nodes") && row["nodes"].is_array()) row["nodes"] = joined(row["nodes"]);
    rows.push_back(std::move(row));
  }
  return rows;
}

void print_report(std::ostream& out, const Json& report) {
  static const std::vector<std::pair<const char*, const char*>> kCounts = {
      {"nodes", "Nodes"},
      {"adverse_nodes", "Adverse nodes"},
      {"topology_incidents", "Topology incidents"},
      {"lemon_candidates", "Lemon candidates"},
      {"learned_signals", "Learned signals"},
      {"profile_baselines", "Profile baselines"},
  };
  static const std::vector<Section> kSections = {
      {"topology_incidents",
       "Topology incidents",
       {"domain_type", "domain", "nodes", "event_count", "max_severity", "summary"}},
      {"lemon_candidates", "Lemon candidates", {"node_id", "signals", "trust_score", "status", "threshold", "summary"}},
      {"signal_calibration",
       "Signal calibration",
       {"signal", "observations", "nodes", "adverse_nodes", "posterior_fault_probability", "lift_vs_fleet",
        "recommended_weight"}},
      {"profile_baselines", "Profile baselines", {"provider", "gpu_profile", "metric", "n", "p10", "p50", "p90"}},
      {"cohort_outliers", "Cohort outliers", {"cohort_type", "cohort", "nodes", "signals_per_node", "fleet_average"}},
  };

  // The window is one day at least, whatever --days asked for.
  const Json& days = report["window_days"];
  out << "Fleet intelligence over "
      << (days.is_number_integer() && days.get<int64_t>() < 1 ? std::string("1") : common::text_form(days))
      << " day(s), generated " << report["generated_at"].get<std::string>() << "\n";
  const Json& summary = report["summary"];
  for (const auto& [key, label] : kCounts) out << label << ": " << common::text_form(summary[key]) << "\n";
  for (const Section& section : kSections) {
    const Json& entries = report[section.key];
    if (entries.empty()) continue;
    out << "\n"
        << section.title << "\n"
        << display::format_table(table_rows(section.key, entries), section.columns) << "\n";
  }
}

int cmd_intelligence(cli::Context& ctx) {
  try {
    const auto trust = open_existing_registry(ctx);
    const int64_t days = ctx.integer("days").value_or(30);
    const Json report = build_fleet_intelligence_report(*trust, ctx.config(), {.days = days});
    if (ctx.flag("json")) {
      ctx.out() << common::output_json(report) << "\n";
    } else {
      print_report(ctx.out(), report);
    }
    warn_unreadable(ctx, trust->unreadable_nodes(), "left out of the report");
    return 0;
  } catch (const std::exception& e) {
    return report_error(ctx, e);
  }
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  cli::Command& command = frontend.add_command("intelligence", "Fleet intelligence report over the trust history");
  command
      .option("--days", {.help = "History window in days (1 when 1 or less)",
                         .type = cli::ValueType::integer,
                         .default_value = kDefaultDays,
                         .metavar = "N"})
      .flag("--json", "Print the report map as JSON")
      .handler(cmd_intelligence);
  command.footer(kIntelligenceHelp);
  add_report_commands(frontend);
  add_node_commands(frontend);
}

}  // namespace corvane::fleet
