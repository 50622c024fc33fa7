/*
 * Builds the fleet intelligence report from the trust registry and prints it as JSON, plain text
 * or terminal output. The handler opens an existing registry, has the report built as one JSON map
 * and hands that map to the printer, which walks a fixed table of sections and skips the empty
 * ones. On a styled target a section is first flattened to rows of cells, then shown as a table if
 * no word has to be cut, else as a block of lines per row. Registration also adds the report and
 * node commands, so a front end needs just the one call.
 */
#include "fleet/cli/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/json_member.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "display/console.hpp"
#include "display/formatting.hpp"
#include "fleet/cli/node_commands.hpp"
#include "fleet/cli/registry_access.hpp"
#include "fleet/cli/report_commands.hpp"
#include "fleet/intelligence.hpp"
#include "registry/registry.hpp"

namespace corvane::fleet {

namespace {

using common::Json;

// Text, because the option takes its default as text; cmd_intelligence repeats the number as its
// own fallback, so the two must change together.
constexpr const char* kDefaultDays = "30";

constexpr const char* kIntelligenceHelp =
    "Reads the trust history of the last N days (--registry) and reports topology incidents (failure domains "
    "whose nodes raise signals together), lemon candidates, signal calibration, per-provider metric baselines and "
    "cohort outliers. Settings: trust.intelligence.min_correlated_nodes and lemon_sigma, "
    "trust.learning.signal_prior in --config.\n"
    "Exit status: 0 when the report was built, 1 when the registry or the configuration cannot be read.";

// One table of the report: the member it reads, its heading, and the members of each row to show.
// A column name serves both as header and as lookup key, so it must match the report's spelling.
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

// Works on copies, so the report itself stays as built. A baseline entry with two metrics becomes
// two rows, and one whose metrics map is empty gives none.
std::vector<Json> table_rows(const std::string& key, const Json& entries) {
  std::vector<Json> rows;
  for (const Json& entry : entries) {
    if (key == "profile_baselines") {
      // One row per metric of each provider and profile.
      for (auto it = entry["metrics"].begin(); it != entry["metrics"].end(); ++it) {
        Json row = {{"provider", entry["provider"]}, {"gpu_profile", entry["gpu_profile"]}, {"metric", it.key()}};
        // The statistics become members beside the metric's name, which lets the columns n, p10,
        // p50 and p90 find them.
        for (auto stat = it.value().begin(); stat != it.value().end(); ++stat) row[stat.key()] = stat.value();
        rows.push_back(std::move(row));
      }
      continue;
    }
    Json row = entry;
    // Only a list is joined; a nodes member of another kind, such as a count, stays unchanged.
    if (row.contains("nodes") && row["nodes"].is_array()) row["nodes"] = joined(row["nodes"]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether a table of these rows fits `width` columns with no word cut: each column as wide as
// its longest word (header included), a blank either side of it. Width 0 has room for all.
bool fits_by_words(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows,
                   std::size_t width) {
  if (width == 0) return true;
  std::size_t needed = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::size_t longest = 0;
    auto take = [&longest](const std::string& text) {
      for (const std::string& word : common::split_whitespace(text)) {
        // Measures the word as OutsideText shows it, since replaced characters can change its
        // width.
        longest = std::max(longest, display::char_count(common::OutsideText(word).cell()));
      }
    };
    take(columns[c]);
    // Every row must have a cell for each column, as row[c] is not checked. Longest words of 7 and
    // 12 characters need 9 + 14 = 23 columns, so width 23 fits and 22 does not.
    for (const auto& row : rows) take(row[c]);
    needed += longest + 2;
  }
  return needed <= width;
}

// The report as text: plain lines and aligned tables, or, on a terminal, lines wrapped and tables
// narrowed to its width.
void print_report(std::ostream& out, const Json& report, const display::Target& target) {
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
  // A --days of 0 or -5 therefore reads "over 1 day(s)"; a larger number is shown as it stands.
  std::string head =
      "Fleet intelligence over " +
      (days.is_number_integer() && days.get<int64_t>() < 1 ? std::string("1") : common::text_form(days)) +
      " day(s), generated " + report["generated_at"].get<std::string>() + "\n";
  const Json& summary = report["summary"];
  // The report is const, so operator[] cannot add a missing member: each key of kCounts must be
  // present in the summary.
  for (const auto& [key, label] : kCounts) head += std::string(label) + ": " + common::text_form(summary[key]) + "\n";
  if (!target.styled) {
    out << head;
    for (const Section& section : kSections) {
      const Json& entries = report[section.key];
      if (entries.empty()) continue;
      out << "\n"
          << section.title << "\n"
          << display::format_table(table_rows(section.key, entries), section.columns) << "\n";
    }
    return;
  }
  display::Console console(out, target.color, target.width);
  // Takes off the newline of the last count line; head has at least its first line, so it is not
  // empty here.
  head.pop_back();
  console.print(head);
  for (const Section& section : kSections) {
    const Json& entries = report[section.key];
    if (entries.empty()) continue;
    console.print("\n" + std::string(section.title), "bold");
    std::vector<std::vector<std::string>> rows;
    for (const Json& row : table_rows(section.key, entries)) {
      std::vector<std::string> cells;
      for (const std::string& column : section.columns) {
        // A member the row lacks becomes an empty cell, which keeps each row as long as the column
        // list.
        const Json* value = common::member(row, column);
        cells.push_back(value == nullptr ? std::string() : display::text_form(*value));
      }
      rows.push_back(std::move(cells));
    }
    if (fits_by_words(section.columns, rows, target.width)) {
      display::Table table;
      for (const std::string& column : section.columns) table.add_column(column);
      // The cells are moved out, so rows must not be read again after this loop.
      for (auto& cells : rows) {
        std::vector<display::StyledText> styled;
        for (auto& cell : cells) styled.push_back({std::move(cell)});
        table.add_row(std::move(styled));
      }
      console.print(table);
      continue;
    }
    // Too many columns for the terminal without cutting words: each row as lines of its own.
    for (const auto& cells : rows) {
      std::string record;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        // Cells r1 and 3 under domain and event_count read "- domain: r1", then "  event_count:
        // 3"; the final newline is cut before printing.
        record += (c == 0 ? "- " : "  ") + section.columns[c] + ": " + cells[c] + "\n";
      }
      console.print(record.substr(0, record.size() - 1));
    }
  }
}

common::ExitStatus cmd_intelligence(cli::Context& ctx) {
  try {
    const auto trust = open_existing_registry(ctx);
    const int64_t days = ctx.integer("days").value_or(30);
    const Json report = build_fleet_intelligence_report(*trust, ctx.config(), {.days = days});
    if (ctx.flag("json")) {
      ctx.out() << common::output_json(report) << "\n";
    } else {
      // On a terminal the report fits its width; a file or a pipe gets the plain text.
      const display::Target target =
          &ctx.out() == &std::cout && !ctx.no_color() ? display::terminal_target() : display::plain_target(ctx.out());
      print_report(ctx.out(), report, target);
    }
    // Rows that could not be read do not change the exit status; they are named after the report,
    // in JSON mode as well.
    warn_unreadable(ctx, trust->unreadable_nodes(), "left out of the report");
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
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
