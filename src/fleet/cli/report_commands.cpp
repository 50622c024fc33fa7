/*
 * Builds the fleet report, the report on one node or a comparison of nodes, and prints it or, for
 * a report, writes it to a file on request. The handlers check the options, open the registry
 * read-only and wrap it as a report source; run_report and run_compare see only that source. The
 * handlers also ask the registry which rows cannot be read and print the warnings, run_compare
 * being told only the ids.
 */
#include "fleet/cli/report_commands.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "display/console.hpp"
#include "display/formatting.hpp"
#include "fleet/cli/registry_access.hpp"
#include "fleet/reports.hpp"
#include "registry/registry.hpp"

namespace corvane::fleet {

namespace {

constexpr const char* kReportHelp =
    "Fleet report from the trust registry (--registry): node, quarantine and suspect counts, recovery "
    "events, optimizer runs and one table line per node (--format markdown), or the fleet summary, nodes, "
    "latest job, recovery events and optimizer runs as one JSON document (--format json). With --node, "
    "the node's report instead (status, trust score, GPU type, last test and fault; --history adds its ten "
    "most recent test runs and events). --output writes the report into FILE (parent directories are "
    "created) instead of printing it.\n"
    "Exit status: 0 when the report was built, 1 when the registry cannot be read, does not know the "
    "--node (\"Node NODE not found.\", no file written) or the file cannot be written, 2 for options that do "
    "not go together.";

constexpr const char* kCompareHelp =
    "One line per named node, in the order given: trust score, status, test runs and faults from the "
    "trust registry (--registry).\n"
    "Exit status: 0 when the table was built, 1 when the registry cannot be read or does not know a "
    "node named (each is named).";

// Prints the report, or writes it to --output and says so.
common::ExitStatus deliver(cli::Context& ctx, const std::string& text) {
  // Only filesystem errors become the "cannot write" message. run_report calls this outside its
  // own try, so another exception thrown here goes on to the catch in handle_report.
  const auto output = ctx.text("output");
  if (!output) {
    display::write_plain_line(ctx.out(), text);
    return common::kExitOk;
  }
  try {
    write_report(*output, text);
  } catch (const std::filesystem::filesystem_error& e) {
    return cli::failure(ctx, "cannot write " + *output + ": " + e.code().message());
  }
  ctx.out() << "Wrote " << *output << "\n";
  return common::kExitOk;
}

common::ExitStatus handle_report(cli::Context& ctx) {
  const bool for_node = ctx.text("node").has_value();
  // Option conflicts are settled before the registry is opened, so they give a usage error even
  // where no registry file exists.
  if (ctx.flag("history") && !for_node) {
    return cli::usage_error(ctx, "--history goes with --node");
  }
  // `--node N --format markdown` passes, since markdown is also the default; `--node N --format
  // json` is refused.
  if (for_node && ctx.text("format").value_or("markdown") != "markdown") {
    return cli::usage_error(ctx, "--format applies to the fleet report, not to --node");
  }
  try {
    const auto trust = open_existing_registry(ctx);
    if (for_node) {
      // Asked before the report is built, so an unreadable row ends in a warning and a failed
      // exit, with no --output file written.
      if (warn_if_unreadable(ctx, *trust, *ctx.text("node"), "no report written")) return common::kExitFailed;
      return run_report(ctx, RegistrySource(*trust));
    }
    // The fleet report shows the rows it can read and names the others.
    const common::ExitStatus code = run_report(ctx, RegistrySource(*trust, true));
    // The warnings come after the report and leave its exit status alone: a report that lacks rows
    // can still succeed, and one whose file could not be written still has them named.
    warn_unreadable(ctx, trust->unreadable_nodes(), "left out of the report");
    return code;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

common::ExitStatus handle_compare(cli::Context& ctx) {
  try {
    const auto trust = open_existing_registry(ctx);
    std::vector<registry::UnreadableNode> named;
    std::vector<std::string> named_ids;
    const std::vector<std::string> wanted = ctx.texts("nodes");
    for (registry::UnreadableNode& node : trust->unreadable_nodes()) {
      if (std::find(wanted.begin(), wanted.end(), node.node_id) == wanted.end()) continue;
      // The id is copied before the next line moves the node away, since a moved-from string holds
      // no dependable value.
      named_ids.push_back(node.node_id);
      named.push_back(std::move(node));
    }
    // The ids let run_compare tell a row left out from a node the registry lacks: with a readable
    // and b unreadable, `compare a b` prints the table and then warns about b.
    const common::ExitStatus code = run_compare(ctx, RegistrySource(*trust, true), named_ids);
    warn_unreadable(ctx, named, "left out of the comparison");
    return code;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

}  // namespace

common::ExitStatus run_report(cli::Context& ctx, const ReportSource& source) {
  std::string text;
  try {
    if (const auto node = ctx.text("node")) {
      text = node_report(source, *node, {.include_history = ctx.flag("history")});
      // "Node X not found.": said, as `corvane node` says it, and no report written.
      if (!unknown_nodes(source, {*node}).empty()) {
        // Goes to the normal output even when --output is given; deliver is not reached, so no
        // file is written.
        display::write_plain_line(ctx.out(), text);
        return common::kExitFailed;
      }
    } else if (ctx.text("format").value_or("markdown") == "json") {
      text = json_report(source);
    } else {
      text = markdown_fleet_report(source);
      // On a terminal the node table is drawn to fit its width; a file or a pipe gets the text.
      const display::Target target = &ctx.out() == &std::cout && !ctx.text("output") && !ctx.no_color()
                                         ? display::terminal_target()
                                         : display::plain_target(ctx.out());
      // The node table sits in a fenced block of the text. Without that fence, or without styling,
      // deliver gets the whole text.
      const std::size_t fence = text.find("\n```text\n");
      if (target.styled && fence != std::string::npos) {
        // fence is the place of the newline before the backticks, and the + 1 keeps that newline:
        // with fence at 120, characters 0 to 120 are printed. The flush sends them out before the
        // table is drawn.
        ctx.out() << text.substr(0, fence + 1) << std::flush;
        display::Table table;
        // The node id is kept whole (grepped for); the other columns narrow.
        for (const std::string& column : fleet_columns()) {
          table.add_column(display::Column{.header = column, .whole = column == "node_id"});
        }
        for (const common::Json& row : fleet_rows(source)) {
          std::vector<display::StyledText> cells;
          for (const std::string& column : fleet_columns()) {
            // Times to the minute, as in the fleet table.
            cells.push_back({display::minute_time(display::text_form(row[column]))});
          }
          table.add_row(std::move(cells));
        }
        display::Console(ctx.out(), target.color, target.width).print(table);
        // Returns without deliver, which would print the report a second time.
        return common::kExitOk;
      }
    }
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
  return deliver(ctx, text);
}

common::ExitStatus run_compare(cli::Context& ctx, const ReportSource& source,
                               const std::vector<std::string>& unreadable) {
  try {
    const std::vector<std::string> nodes = ctx.texts("nodes");
    std::vector<std::string> unknown;
    // Unknown ids are gathered before anything is printed, so a wrong name gives the full list of
    // wrong names and no partial table. With the default empty unreadable list, each id returned
    // here counts as unknown.
    for (const std::string& id : unknown_nodes(source, nodes)) {
      // A row that cannot be read is there, only left out (and named by the caller).
      if (std::find(unreadable.begin(), unreadable.end(), id) == unreadable.end()) unknown.push_back(id);
    }
    if (!unknown.empty()) {
      std::string names;
      for (const std::string& id : unknown) names += (names.empty() ? "" : ", ") + id;
      return cli::failure(ctx,
                          "the trust registry knows no node " + names + " (see `corvane nodes` for the nodes it has)");
    }
    display::write_plain_line(ctx.out(), compare_nodes(source, nodes));
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

void add_report_commands(cli::FrontEnd& frontend) {
  auto& report = frontend.add_command("report", "Fleet or node report from the trust registry");
  report.footer(kReportHelp);
  // The handlers look these options up by name without the dashes, so a rename must be made in
  // both places.
  report
      .option("--format", {.help = "Fleet report format", .default_value = "markdown", .choices = {"markdown", "json"}})
      .option("--node", {.help = "Report this node instead of the fleet", .metavar = "NODE"})
      .flag("--history", "With --node: add the node's recent test runs and events")
      .option("--output", {.help = "Write the report into FILE instead of printing it", .metavar = "FILE"})
      .handler(handle_report);

  auto& compare = frontend.add_command("compare", "Compare nodes side by side from the trust registry");
  compare.footer(kCompareHelp);
  compare.positional("nodes", {.help = "Node ids, in the order to list them", .many = true}).handler(handle_compare);
}

}  // namespace corvane::fleet
