/*
 * Implements the commands that list nodes, show or override one node, show a job, list the nodes
 * barred from jobs, and drain a node by hand. Handlers check their options before they open the
 * trust registry, then read or write through it and turn an exception into a failure exit. One
 * rule decides who may run jobs: exclude-list applies it whole, while the single-node view takes
 * it apart to give its reasons. Rows that cannot be read are collected during the listing reads
 * and named to the user. The two commands that write attach the configured listeners before they
 * change a status.
 */
#include "fleet/cli/node_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/json_into.hpp"
#include "common/numbers.hpp"
#include "common/ordered_work.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "display/console.hpp"
#include "display/cost.hpp"
#include "display/formatting.hpp"
#include "display/views.hpp"
#include "environment/node.hpp"
#include "fleet/cli/registry_access.hpp"
#include "fleet/reports.hpp"
#include "recovery/notify.hpp"
#include "registry/local_drain.hpp"
#include "registry/node_reading.hpp"
#include "registry/registry.hpp"
#include "registry/sql.hpp"
#include "topology/topology.hpp"

namespace corvane::fleet {

namespace {

using common::Json;

// Offered as the choices of --status and --set-status. The --status filter compares these texts
// directly with the stored status, so they must be spelled as the registry stores them.
const std::vector<std::string> kStatuses = {"ok", "suspect", "quarantine", "rma-pending"};
// The help texts give this default as a written-out 10, so a change of the constant has to be
// carried over to them.
constexpr int64_t kDefaultHistoryLimit = static_cast<int64_t>(kNodeReportHistory);
constexpr const char* kDefaultDrainReason = "drained by operator";

display::Target out_target(const cli::Context& ctx) {
  // Compares the stream by address: any stream other than std::cout, such as a string stream, is
  // plain whatever the colour setting. With colour off, a terminal gets the plain layout too.
  if (&ctx.out() != &std::cout) return display::plain_target(ctx.out());
  return ctx.no_color() ? display::plain_target(std::cout) : display::terminal_target();
}

// Why a node id from the command line cannot be used, or nullopt.
std::optional<std::string> bad_node_id(const std::string& node_id) {
  if (node_id.empty()) return "a node id must not be empty";
  return environment::unsafe_remote_name(node_id, "node id");
}

// Why an operator's reason cannot be stored as one line, or nullopt.
std::optional<std::string> bad_reason(const std::string& reason) {
  // The length 3 is needed: built from the bare literal, the string would end at the NUL, and a
  // NUL in the reason would pass.
  if (reason.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return "--reason must be one line (no carriage return, line feed or NUL)";
  }
  return std::nullopt;
}

// Who is acting, for the status-change record: the login name (and the sudo caller).
std::string operator_name() {
  // Uses the effective user, the one whose rights the write runs under. A user id without a
  // password entry still gets a name, such as "uid 1234".
  std::string name;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) name = pw->pw_name;
  if (name.empty()) name = "uid " + std::to_string(::geteuid());
  // Under sudo the effective user is normally root, which says little about who acted.
  // SUDO_USER=ops with name root gives "ops (as root)".
  if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0') {
    std::string caller;
    for (const char* p = sudo; *p != '\0'; ++p) {
      // Blanks and control characters are dropped, so the caller stays one word on one line. The
      // cast keeps bytes of 0x80 and above, which a signed char would make negative and so lose.
      if (static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f) caller += *p;
    }
    if (!caller.empty() && caller != name) name = caller + " (as " + name + ")";
  }
  return name;
}

// ---------------------------------------------------------------- who runs jobs

// exclude-list's rule, reason by reason: a status that keeps a node out of service, a suspect
// node's score below the threshold, a failed latest qualification (nodes_failed_since_pass).
bool out_of_service(std::string_view status) {
  return status == registry::kNodeQuarantine || status == registry::kNodeRmaPending;
}
// The comparison is strict: at threshold 0.7 a suspect node with 0.69 is below and one with
// exactly 0.7 is not. Other statuses do not count here, however low the score.
bool below_threshold(std::string_view status, double score, double threshold) {
  return status == registry::kNodeSuspect && score < threshold;
}
// One reason is enough, so an ok node with a high score is still excluded after a failed run.
bool excluded_from_jobs(std::string_view status, double score, double threshold, bool failed_run) {
  return out_of_service(status) || below_threshold(status, score, threshold) || failed_run;
}

// Why exclude-list (at its default threshold) lists the node, each reason that holds; empty when
// it may run jobs.
std::vector<std::string> exclusion_reasons(const registry::TrustRegistry& trust, const registry::NodeRecord& node) {
  // Tests the same three conditions as excluded_from_jobs, but one by one and without stopping, so
  // that a node can show several. A change to the rule must be made in both.
  std::vector<std::string> reasons;
  if (out_of_service(node.status)) {
    std::string reason = "status " + common::OutsideText(node.status).cell();
    // The date is added only if the fetched change is the one that led to the present status;
    // otherwise "since" would give the time of a different change.
    const auto changes = trust.list_status_changes(node.node_id, {.limit = 1});
    if (!changes.empty() && changes.front().new_status == node.status) {
      reason += " since " + common::OutsideText(changes.front().created_at).cell();
    }
    reasons.push_back(std::move(reason));
  }
  // Uses the default threshold, so this answer can differ from an exclude-list run that was given
  // its own --threshold.
  if (below_threshold(node.status, node.trust_score, registry::kSuspectBelow)) {
    reasons.push_back("suspect with a trust score of " + common::float_repr(node.trust_score) + ", below " +
                      common::float_repr(registry::kSuspectBelow) + " (exclude-list's default --threshold)");
  }
  // Asked whatever the status is: this reason can hold alone, for a node that is ok.
  if (const auto run = trust.failed_run_of(node.node_id)) {
    reasons.push_back("its latest qualification failed (" + common::OutsideText(run->mode).cell() + " run finished " +
                      common::OutsideText(run->finished_at).cell() +
                      "), until a later run passes or an operator sets its status");
  }
  return reasons;
}

// ---------------------------------------------------------------- nodes

// What the fleet table shows of a node.
struct ListedNode {
  std::string node_id;
  std::string status;
  double trust_score = 0.0;
  // No value means that no test time is recorded: shown as "never" and sorted before every
  // recorded time.
  std::optional<std::string> last_test;
  std::optional<std::string> last_fault;
  int64_t tests = 0;
  int64_t faults = 0;
  int64_t jobs = 0;
};

// Orders the rows by the --sort key as the node maps compare: node id, score, faults (as
// reals), last test (nulls first).
bool listed_less(const ListedNode& a, const ListedNode& b, const std::string& key) {
  if (key == "node") return a.node_id < b.node_id;
  if (key == "score") return a.trust_score < b.trust_score;
  if (key == "faults") return static_cast<double>(a.faults) < static_cast<double>(b.faults);
  // Two missing times compare as equal (false both ways), and a missing one is less than a present
  // one; stable_sort needs this strict ordering. Keys other than node, score and faults end up
  // here, which is how last-test is served.
  if (!a.last_test || !b.last_test) return !a.last_test && b.last_test;
  // Compares the stored text, so this is time order as long as the times are written in one format
  // that sorts as text.
  return *a.last_test < *b.last_test;
}

// The fleet table's nodes with a --status of `wanted` (any when empty), in the order of --sort
// (stable over node id order) and --desc (that order reversed). Reads no stored metadata or
// latest metrics.
std::vector<ListedNode> listed_nodes(const registry::TrustRegistry& trust, const std::vector<std::string>& wanted,
                                     const std::string& key, bool descending,
                                     std::vector<registry::UnreadableNode>& left_out) {
  std::vector<ListedNode> nodes;
  trust.visit_nodes({.skip_unreadable = true, .left_out = &left_out}, [&](registry::NodeRow& row) {
    registry::NodeRecord& node = row.node;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), node.status) == wanted.end()) return;
    // Moves the texts out of the visitor's row, which arrives as non-const; the filter above must
    // therefore look at the status first.
    nodes.push_back({std::move(node.node_id), std::move(node.status), node.trust_score, std::move(node.last_test),
                     std::move(node.last_fault), node.total_test_runs, node.total_faults, node.total_job_runs});
  });
  // The visit already comes in node id order, so that key needs no sort, and it is also the order
  // in which ties stay.
  if (key != "node") {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&](const ListedNode& a, const ListedNode& b) { return listed_less(a, b, key); });
  }
  // Reversing also turns ties round. With a 0.9, b 0.9 and c 0.5 by score, ascending gives c, a, b
  // and --desc gives b, a, c, not a, b, c.
  if (descending) std::reverse(nodes.begin(), nodes.end());
  return nodes;
}

// A time as the fleet rows show it: "never" when there is none.
std::string_view time_or_never(const std::optional<std::string>& time) {
  // The view points into the argument, so the optional must outlive it. An empty stored text
  // counts as no time.
  return time && !time->empty() ? std::string_view(*time) : std::string_view("never");
}

// Appends one node map as an element of the printed list: dumps with a two-space indent, one
// level in, its keys those of NodeRecord::to_json in their order. The fields are written as
// they are, the stored metadata and latest metrics laid out from their stored text as decoding
// them gives it (an empty or unreadable text: an empty map), never decoded whole.
void append_list_element(std::string& out, const registry::NodeRow& row) {
  static const common::DumpOptions kLayout = common::kOutputLayout;
  const registry::NodeRecord& node = row.node;
  const auto key = [&](std::string_view name, bool first = false) {
    // The separator goes before the key, so no comma trails the last one. Names are written
    // without escaping and must be plain literals.
    out += first ? "\n    \"" : ",\n    \"";
    out += name;
    out += "\": ";
  };
  const auto text = [&](const std::string& value) { common::dump_text_into(out, value, kLayout); };
  const auto text_or_null = [&](const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      out += "null";
    }
  };
  const auto map = [&](std::string_view stored) {
    // Falls back to an empty map when redump_into reports that it could not lay out the text, so
    // the key still has a value.
    if (!common::redump_into(out, stored, kLayout, 2)) out += "{}";
  };
  out += '{';
  key("node_id", true);
  text(node.node_id);
  key("status");
  text(node.status);
  key("trust_score");
  // Goes through the JSON writer, unlike the integer counts, as std::to_string may write 0.85 as
  // 0.850000.
  common::dump_into(out, Json(node.trust_score), kLayout, 2);
  key("gpu_type");
  text(node.gpu_type);
  key("provider");
  text(node.provider);
  key("cluster");
  text(node.cluster);
  key("last_test");
  text_or_null(node.last_test);
  key("last_fault");
  text_or_null(node.last_fault);
  key("total_test_runs");
  out += std::to_string(node.total_test_runs);
  key("total_faults");
  out += std::to_string(node.total_faults);
  key("total_job_runs");
  out += std::to_string(node.total_job_runs);
  key("metadata");
  map(row.metadata_json);
  key("latest_metrics");
  map(row.latest_metrics_json);
  // Ends without a newline: the caller writes what separates or closes the elements.
  out += "\n  }";
}

// A node row of `nodes --json` on its way out: the row (its stored texts held here) and its
// element as printed.
struct ListedElement {
  registry::NodeRow row;
  std::string metadata_json;
  std::string latest_metrics_json;
  std::string text;
};

// `nodes --json`: the node maps (list_nodes' keys, metadata and latest metrics as stored), in
// the table's order, as one JSON list. The order comes first, from the rows without their maps
// (so a row that cannot be read fails the command before anything is printed); then each
// node's map is written and dropped in turn. The elements of a long list are laid out on threads
// of their own while this thread reads the rows and prints the elements in order.
// The rows that cannot be read are left out and named in `left_out`.
void print_node_maps(cli::Context& ctx, const registry::TrustRegistry& trust, const std::vector<std::string>& wanted,
                     const std::string& key, bool descending, std::vector<registry::UnreadableNode>& left_out) {
  std::ostream& out = ctx.out();
  bool first = true;
  common::OrderedWork<ListedElement> layout(std::min<std::size_t>(common::usable_cores(), 4), 16,
                                            [](ListedElement& element) {
                                              // The row reads its stored texts from the element's
                                              // own strings, since the reader may have gone on to
                                              // another row by the time this runs.
                                              element.row.metadata_json = element.metadata_json;
                                              element.row.latest_metrics_json = element.latest_metrics_json;
                                              // append_list_element only appends, so text left in
                                              // the element would be printed a second time.
                                              element.text.clear();
                                              append_list_element(element.text, element.row);
                                            });
  const auto print = [&](ListedElement& element) {
    // The first element opens the list and later ones put a comma before themselves. For elements
    // A and B the output is "[", A, ",", B, "]", with line breaks between.
    out << (first ? "[\n  " : ",\n  ") << element.text;
    first = false;
  };
  const auto write = [&](registry::NodeRow& row) {
    // An element is taken, filled and handed over in that order; after filled() this code must no
    // longer touch it, as a layout thread may be working on it.
    ListedElement& element = layout.next();
    std::swap(element.row.node, row.node);  // the reader's row gets a record with room
    element.metadata_json.assign(row.metadata_json);
    element.latest_metrics_json.assign(row.latest_metrics_json);
    layout.filled(print);
  };
  registry::NodeColumns both{.metadata = true, .latest_metrics = true, .skip_unreadable = true};
  // The visit's own order is the wanted one here, so a single pass filters, reads the maps and
  // names the unreadable rows.
  if (key == "node" && !descending) {
    both.left_out = &left_out;
    trust.visit_nodes(both, [&](registry::NodeRow& row) {
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), row.node.status) != wanted.end()) write(row);
    });
  } else {
    // Other orders take two passes: the first sorts small rows and keeps their ids, the second
    // fetches the maps by id. The status filter and left_out belong to the first pass only, so a
    // row is not named twice.
    std::vector<std::string> ids;
    for (ListedNode& node : listed_nodes(trust, wanted, key, descending, left_out)) {
      ids.push_back(std::move(node.node_id));
    }
    registry::visit_named_nodes(trust, ids, both, write);
  }
  // Must come before the closing text: it prints the elements still in work, and only then does
  // `first` tell whether the list is empty.
  layout.finish(print);
  out << (first ? "[]\n" : "\n]\n");
}

common::ExitStatus handle_nodes(cli::Context& ctx) {
  if (ctx.flag("asc") && ctx.flag("desc")) return cli::usage_error(ctx, "--asc and --desc exclude each other");
  try {
    const auto trust = open_existing_registry(ctx);
    // Read before either output, so a configuration that throws here fails the command with
    // nothing printed.
    const display::CostConfig costs = display::cost_config(ctx.config());
    const std::vector<std::string> wanted = ctx.texts("status");
    const std::string key = ctx.text("sort").value_or("node");
    // The rows that can be read are listed; the others are named, as the same read found them.
    std::vector<registry::UnreadableNode> unreadable;
    if (ctx.flag("json")) {
      print_node_maps(ctx, *trust, wanted, key, ctx.flag("desc"), unreadable);
      warn_unreadable(ctx, unreadable, "left out of this list");
      return common::kExitOk;
    }
    const std::vector<ListedNode> nodes = listed_nodes(*trust, wanted, key, ctx.flag("desc"), unreadable);
    warn_unreadable(ctx, unreadable, "left out of this list");
    const display::Target target = out_target(ctx);
    // This branch writes the table alone; the costs and the fleet size are used only by the styled
    // display.
    if (!target.styled) {
      // The plain table straight from the typed rows (display_fleet_table's plain layout).
      display::PlainTable table(display::fleet_table_columns());
      for (const ListedNode& node : nodes) {
        table.add_row({node.node_id, display::trust_score_text(node.trust_score, target), node.status,
                       time_or_never(node.last_test), time_or_never(node.last_fault), std::to_string(node.tests),
                       std::to_string(node.faults), std::to_string(node.jobs)});
      }
      table.each_line([&](const std::string& line) { display::write_plain_line(*target.out, line); });
      target.out->flush();
      return common::kExitOk;
    }
    std::vector<Json> rows;
    rows.reserve(nodes.size());
    for (const ListedNode& node : nodes) {
      // These keys are the display's own and shorter than those of --json: score for trust_score,
      // tests for total_test_runs.
      Json row = Json::object();
      row["node_id"] = node.node_id;
      row["score"] = node.trust_score;
      row["status"] = node.status;
      row["last_test"] = std::string(time_or_never(node.last_test));
      row["last_fault"] = std::string(time_or_never(node.last_fault));
      row["tests"] = node.tests;
      row["faults"] = node.faults;
      row["jobs"] = node.jobs;
      rows.push_back(std::move(row));
    }
    std::optional<std::size_t> fleet_size;
    // With a filter the rows are only part of the fleet, so its size is looked up separately;
    // without one it is left unset.
    if (!wanted.empty()) fleet_size = static_cast<std::size_t>(trust->fleet_summary().total_nodes);
    display::display_fleet_table(rows, costs, fleet_size, target);
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

// ---------------------------------------------------------------- node

common::ExitStatus set_status(cli::Context& ctx, const std::string& node_id, const std::string& status) {
  // All option checks come before the registry is opened, so a usage error changes nothing.
  const auto reason = ctx.text("reason");
  if (!reason || reason->empty())
    return cli::usage_error(ctx, "--set-status needs --reason TEXT (why the status changes)");
  if (auto bad = bad_reason(*reason)) return cli::usage_error(ctx, *bad);
  if (ctx.flag("history") || ctx.flag("json") || ctx.has("limit")) {
    return cli::usage_error(ctx, "--set-status does not go with --history, --limit or --json");
  }
  const auto trust = open_existing_registry_for_writing(ctx);
  // Nodes are never removed: one known now is known to the override's write.
  if (!trust->get_node(node_id, 0)) {
    return cli::failure(ctx, "no node " + node_id + " in the trust registry " + ctx.registry_path());
  }
  // Attached before the write, because a listener added afterwards would miss this change.
  recovery::attach_configured_listeners(*trust, ctx.config());
  // What is said is what the override's own transaction found and wrote (another writer may have
  // set the status since the read above).
  const registry::StatusOverride done =
      trust->set_node_status(node_id, status, std::nullopt, "operator " + operator_name() + ": " + *reason);
  // recorded() decides this, not status_changed: setting ok on an ok node that has a failed
  // qualification changes no status, yet the lifted exclusion is recorded and reported below as
  // "stays ok".
  if (!done.recorded()) {
    ctx.out() << "Node " << node_id << " is already " << status << "; nothing recorded.\n";
    return common::kExitOk;
  }
  if (done.status_changed) {
    ctx.out() << "Node " << node_id << ": " << done.previous_status << " -> " << status;
  } else {
    ctx.out() << "Node " << node_id << " stays " << status;
  }
  ctx.out() << " (trust score " << common::text_form(done.trust_score) << ")";
  if (done.lifted_failed_run) {
    ctx.out() << "; its failed qualification (test run " << *done.lifted_failed_run
              << ") no longer keeps it out of jobs until its next qualification";
  }
  ctx.out() << ", recorded with the reason.\n";
  return common::kExitOk;
}

// The override branches off first; what follows it only reads. Options that belong to another form
// of the command are refused, not ignored.
common::ExitStatus handle_node(cli::Context& ctx) {
  const std::string node_id = ctx.text("node").value_or("");
  try {
    if (auto status = ctx.text("set_status")) {
      // The id is checked only on the way to a write; the reading forms look up the id as typed.
      if (auto bad = bad_node_id(node_id)) return cli::usage_error(ctx, *bad);
      return set_status(ctx, node_id, *status);
    }
    if (ctx.has("reason")) return cli::usage_error(ctx, "--reason goes with --set-status");
    // The default is applied here and the option declares none; has("limit") below is there to see
    // whether the user gave one.
    const int64_t limit = ctx.integer("limit").value_or(kDefaultHistoryLimit);
    if (ctx.has("limit") && !ctx.flag("history") && !ctx.flag("json")) {
      return cli::usage_error(ctx, "--limit goes with --history or --json");
    }
    // Must come before the cast: -1 turned into an unsigned size would become an enormous limit.
    if (limit < 1) return cli::usage_error(ctx, "--limit must be at least 1");
    const auto history = static_cast<std::size_t>(limit);
    const auto trust = open_existing_registry(ctx);
    // A row the registry cannot read is named and not shown, as every reader of node rows does.
    if (warn_if_unreadable(ctx, *trust, node_id, "not shown")) return common::kExitFailed;

    if (ctx.flag("json")) {
      // --json carries the history without --history, and the limit applies to the node's own
      // history and to its status changes separately.
      const auto node = trust->get_node(node_id, history);
      if (!node) return cli::failure(ctx, "no node " + node_id + " in the trust registry " + ctx.registry_path());
      Json out = node->to_json();
      out["status_changes"] = Json::array();
      for (const auto& change : trust->list_status_changes(node_id, {.limit = history})) {
        out["status_changes"].push_back(change.to_json());
      }
      ctx.out() << common::output_json(out) << "\n";
      return common::kExitOk;
    }

    const RegistrySource source(*trust);
    // Read without history, since only the existence check and the exclusion rule use it; the
    // report text gets its data through the source.
    const auto record = trust->get_node(node_id, 0);
    std::string text = node_report(source, node_id, {.include_history = ctx.flag("history"), .history_limit = history});
    // Unlike --json, this form answers an unknown node with the report's own line instead of going
    // through cli::failure.
    if (!record) {
      display::write_plain_line(ctx.out(), text);  // "Node X not found."
      return common::kExitFailed;
    }
    // Whether exclude-list keeps it out of jobs, and why, after the node's own lines.
    if (const auto reasons = exclusion_reasons(*trust, record->node); !reasons.empty()) {
      // The node's own lines end at the first blank line. For "A\nB\n\nC" the reasons go in after
      // B; with no blank line find gives npos, which min turns into the end of the text.
      const std::size_t end = std::min(text.find("\n\n"), text.size());
      text.insert(end, "\nExcluded from jobs: " + common::join(reasons, "; "));
    }
    if (ctx.flag("history")) {
      text += "\n\nStatus changes:";
      for (const auto& change : trust->list_status_changes(node_id, {.limit = history})) {
        // Each stored text goes through cell(), so a line feed or control character in a reason
        // cannot break the layout of one line per change.
        text += "\n- " + common::OutsideText(change.created_at).cell() + " | " +
                common::OutsideText(change.previous_status).cell() + " -> " +
                common::OutsideText(change.new_status).cell() + " | " + common::OutsideText(change.reason).cell();
      }
    }
    display::write_plain_line(ctx.out(), text);
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

// ---------------------------------------------------------------- status --job

common::ExitStatus handle_status(cli::Context& ctx) {
  const std::string job_id = ctx.text("job").value_or("");
  try {
    const auto trust = open_existing_registry(ctx);
    const registry::Connection sql = trust->connect();
    const auto jobs = sql.execute(
                             "SELECT job_id, command, status, started_at, finished_at, metadata_json, node_ids_json "
                             "FROM jobs WHERE job_id = ?",
                             {job_id})
                          .fetchall();
    if (jobs.empty()) return cli::failure(ctx, "no job " + job_id + " in the trust registry " + ctx.registry_path());
    const registry::Row& row = jobs.front();
    // A missing or unparsable text gives the fallback instead of failing the command, so a job
    // with a damaged metadata text still shows its other fields.
    auto decoded = [&](const char* column, const Json& fallback) {
      const auto text = row.text(column);
      auto parsed = text ? common::try_parse_json(*text) : std::nullopt;
      if (parsed) return std::move(*parsed);
      return fallback;
    };
    // Keeps a missing time as null, so that a job without an end is told apart from one with an
    // empty text; a missing command or status becomes an empty text instead.
    auto text_or_null = [&](const char* column) { return row.text(column) ? Json(*row.text(column)) : Json(nullptr); };
    Json job = Json::object();
    job["job_id"] = row.text("job_id").value_or(job_id);
    job["command"] = row.text("command").value_or("");
    job["status"] = row.text("status").value_or("");
    job["started_at"] = text_or_null("started_at");
    job["finished_at"] = text_or_null("finished_at");
    job["metadata"] = decoded("metadata_json", Json::object());
    job["node_ids"] = decoded("node_ids_json", Json::array());
    job["findings"] = Json::array();
    // The id settles the order of events with the same time, so repeated calls list them alike.
    for (const auto& event : sql.execute("SELECT created_at, node_id, severity, event_type, summary FROM events "
                                         "WHERE job_id = ? ORDER BY created_at, id",
                                         {job_id})
                                 .fetchall()) {
      job["findings"].push_back(Json{{"created_at", event.text("created_at").value_or("")},
                                     {"node_id", event.text("node_id").value_or("")},
                                     {"severity", event.text("severity").value_or("")},
                                     {"event_type", event.text("event_type").value_or("")},
                                     {"summary", event.text("summary").value_or("")}});
    }
    // A live recovery that stopped the job and restarted it elsewhere: where, and when.
    const std::optional<registry::EarlierRestart> restarted = trust->earlier_restart(job_id);
    // The recovered member exists only for such a job; its empty place, host and Slurm id become
    // null. The status member keeps what was stored, as only the text output below rewrites it.
    if (restarted) {
      job["recovered"] =
          Json{{"where", restarted->where.empty() ? Json(nullptr) : Json(restarted->where)},
               {"host", restarted->host.empty() ? Json(nullptr) : Json(restarted->host)},
               {"slurm_job_id", restarted->slurm_job_id.empty() ? Json(nullptr) : Json(restarted->slurm_job_id)},
               {"at", restarted->at},
               {"summary", restarted->summary}};
    }
    if (ctx.flag("json")) {
      ctx.out() << common::output_json(job) << "\n";
      return common::kExitOk;
    }
    // Every stored text on one line of its own, with control characters replaced.
    const auto shown = [](const Json& value) { return common::OutsideText(common::text_form(value)).cell(); };
    std::string status = shown(job["status"]);
    if (restarted) {
      // With place node-7, Slurm job 812, time T and stored status stopped this reads "recovered:
      // restarted node-7 as Slurm job 812 at T (this run: stopped)". Without a place the restart's
      // summary stands in.
      status =
          "recovered: " +
          (restarted->where.empty() ? shown(Json(restarted->summary)) : "restarted " + shown(Json(restarted->where))) +
          (restarted->slurm_job_id.empty() ? "" : " as Slurm job " + shown(Json(restarted->slurm_job_id))) + " at " +
          shown(Json(restarted->at)) + " (this run: " + status + ")";
    }
    std::vector<std::string> nodes;
    for (const Json& n : job["node_ids"]) nodes.push_back(shown(n));
    std::ostream& out = ctx.out();
    out << "Job: " << shown(job["job_id"]) << "\n"
        << "Status: " << status << "\n"
        << "Command: " << shown(job["command"]) << "\n"
        << "Started: " << shown(job["started_at"]) << "\n"
        << "Finished: " << (job["finished_at"].is_null() ? std::string("-") : shown(job["finished_at"])) << "\n"
        << "Nodes: " << (nodes.empty() ? std::string("none recorded") : common::join(nodes, ", ")) << "\n"
        << "Findings: " << job["findings"].size() << "\n";
    for (const Json& f : job["findings"]) {
      out << "- " << shown(f["created_at"]) << " | " << shown(f["node_id"]) << " | " << shown(f["severity"]) << " | "
          << shown(f["event_type"]) << " | " << shown(f["summary"]) << "\n";
    }
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

// ---------------------------------------------------------------- exclude-list

common::ExitStatus handle_exclude_list(cli::Context& ctx) {
  const double threshold = ctx.real("threshold").value_or(registry::kSuspectBelow);
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(threshold >= 0.0 && threshold <= 1.0)) return cli::usage_error(ctx, "--threshold must be from 0 to 1");
  try {
    const auto trust = open_existing_registry(ctx);
    // Only the excluded nodes are kept, one row read at a time. A row that cannot be read is
    // excluded too (its score null in JSON): a script that feeds the list to the scheduler would
    // otherwise run jobs there.
    // The rows left out are named by the same read, as of the same commit.
    std::vector<registry::UnreadableNode> unreadable;
    // A node whose latest qualification failed stays out until a later run passes, whatever its score.
    const std::vector<std::string> failed = trust->nodes_failed_since_pass();
    std::vector<std::pair<std::string, Json>> excluded;
    trust->visit_nodes(
        {.counts_and_times = false, .skip_unreadable = true, .left_out = &unreadable}, [&](registry::NodeRow& row) {
          const registry::NodeRecord& node = row.node;
          // binary_search requires `failed` to be in ascending order; an unsorted list could let a
          // failed node through.
          if (excluded_from_jobs(node.status, node.trust_score, threshold,
                                 std::binary_search(failed.begin(), failed.end(), node.node_id))) {
            excluded.emplace_back(
                node.node_id,
                Json{{"node_id", node.node_id}, {"status", node.status}, {"trust_score", node.trust_score}});
          }
        });
    for (const registry::UnreadableNode& node : unreadable) {
      // Added whatever status they carry. They come after the readable nodes, so the sort below is
      // what restores id order: readable a and c with unreadable b end up a, b, c.
      excluded.emplace_back(node.node_id,
                            Json{{"node_id", node.node_id}, {"status", node.status}, {"trust_score", nullptr}});
    }
    std::stable_sort(excluded.begin(), excluded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    warn_unreadable(ctx, unreadable, "listed as excluded");
    Json selected = Json::array();
    std::vector<std::string> ids;
    for (auto& [id, entry] : excluded) {
      ids.push_back(id);
      selected.push_back(std::move(entry));
    }
    const std::string format = ctx.text("format").value_or("lines");
    if (format == "json") {
      // JSON's escapes name every id exactly.
      ctx.out() << common::output_json(selected) << "\n";
      return common::kExitOk;
    }
    // The lines and the host list name each id exactly as stored, or leave it out and say so:
    // a scheduler handed an id shown replaced would exclude a node that does not exist. One id
    // that cannot be named must not hide the others.
    const bool slurm = format == "slurm";
    std::vector<std::string> named;
    std::vector<std::string> refusals;
    for (const auto& id : ids) {
      const common::OutsideText shown(id);
      const std::string quoted = "node id \"" + shown.byte_escapes() + "\"";
      // This test applies to both text formats; the Slurm test comes second and only for that
      // format. An id with a comma is printed by lines but refused by slurm.
      if (shown.holds_unsafe()) {
        refusals.push_back(quoted +
                           " holds a control character, a bidirectional control or a byte outside UTF-8 "
                           "(shown here byte by byte), which no list can name as it is stored");
      } else if (slurm && !topology::fits_slurm_host_list(id)) {
        refusals.push_back(quoted + " cannot be written in a Slurm host list");
      } else {
        named.push_back(id);
      }
    }
    if (slurm) {
      if (!named.empty()) ctx.out() << topology::compress_slurm_nodes(named) << "\n";
    } else {
      for (const auto& id : named) ctx.out() << id << "\n";
    }
    // Reported after the list, so what could be named is already written. The value of failure()
    // is not used here; a single refusal makes the exit status below a failure.
    for (const std::string& refusal : refusals) {
      cli::failure(ctx, refusal +
                            "; it is left out of the list and must be excluded by hand (--format json names "
                            "it exactly)");
    }
    return refusals.empty() ? common::kExitOk : common::kExitFailed;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

// ---------------------------------------------------------------- local-drain

common::ExitStatus handle_local_drain(cli::Context& ctx) {
  const std::string node_id = ctx.text("node").value_or("");
  if (auto bad = bad_node_id(node_id)) return cli::usage_error(ctx, *bad);
  const std::string reason = ctx.text("reason").value_or(kDefaultDrainReason);
  if (reason.empty()) return cli::usage_error(ctx, "--reason must not be empty");
  if (auto bad = bad_reason(reason)) return cli::usage_error(ctx, *bad);
  try {
    // Opened directly, unlike in the other commands here, and a node without a record is accepted:
    // it is reported as going from new to quarantine.
    registry::TrustRegistry trust(ctx.registry_path());
    const auto before = trust.get_node(node_id, 0);
    const std::string previous = before ? before->node.status : std::string("new");
    // Returns before the write, which would replace rma-pending with quarantine.
    if (before && before->node.status == registry::kNodeRmaPending) {
      ctx.out() << "Node " << node_id << " is rma-pending and already left out; nothing recorded.\n";
      return common::kExitOk;
    }
    if (before && before->node.status == registry::kNodeQuarantine) {
      ctx.out() << "Node " << node_id << " is already in quarantine; nothing recorded.\n";
      return common::kExitOk;
    }
    recovery::attach_configured_listeners(trust, ctx.config());
    // The stored reason starts with kLocalDrainReason, followed by the operator and the text, as
    // in "by ops (as root): fan noise".
    const registry::StatusOverride done =
        trust.set_node_status(node_id, std::string(registry::kNodeQuarantine), std::nullopt,
                              std::string(registry::kLocalDrainReason) + " by " + operator_name() + ": " + reason);
    // The checks above were a separate read, so the write's own result decides what is said.
    if (!done.status_changed) {
      // Another writer drained it meanwhile.
      ctx.out() << "Node " << node_id << " is already in quarantine; nothing recorded.\n";
      return common::kExitOk;
    }
    // A known node shows the status the write itself found, which may be newer than the one in
    // `before`; an unknown one shows new.
    ctx.out() << "Node " << node_id << " drained: " << (before ? done.previous_status : previous) << " -> quarantine ("
              << reason << "). exclude-list and test --all leave it out until its status changes.\n";
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

constexpr const char* kNodesHelp =
    "Every node of the trust registry (--registry) with its trust score, status, last test and fault and its "
    "counts of test runs, faults and jobs, then (on a terminal) the fleet summary with the quarantine savings "
    "priced from the cost settings of --config (when cluster.gpu_hourly_rate is set). --json prints the registry's "
    "node maps.\n"
    "Exit status: 0 when the table was shown, 1 when the registry cannot be read, 2 for bad options.";
constexpr const char* kNodeHelp =
    "One node's record from the trust registry: status, trust score, GPU type, last test and fault, and, when "
    "exclude-list keeps it out of jobs, why (its status, a score below the default threshold, or a failed latest "
    "qualification); --history adds its most recent test runs, events and status changes (--limit of each, default "
    "10). --set-status overrides the status (the only way out of rma-pending), recorded with the operator's login "
    "name, the time and --reason; the override also lifts a failed qualification's exclusion until the node's next "
    "qualification. A node that already has the status, with nothing to lift, is left as it is.\n"
    "Exit status: 0 on success, 1 when the node or the registry is unknown, 2 for bad options.";
constexpr const char* kStatusHelp =
    "A job's record from the trust registry: status, command, start and end, nodes and the findings recorded "
    "with it. A job a live recovery stopped and restarted elsewhere shows as recovered, with where and when its "
    "restart ran (--json: \"recovered\"); \"stopped\" means its operator stopped it (a stop signal reached its "
    "command; metadata \"stop_signal\" names it).\nExit status: 0 when the job is known, 1 otherwise.";
// The 0.7 is plain text: the threshold in force is registry::kSuspectBelow, used by the handler
// when the option is absent.
constexpr const char* kExcludeHelp =
    "Nodes that must not run jobs: quarantine, rma-pending, suspect nodes whose trust score is below "
    "--threshold (default 0.7), and nodes whose latest qualification failed (until a later run passes or an "
    "operator sets the node's status with node --set-status). "
    "--format slurm prints one host list for sbatch --exclude=..., lines one node per line, json the nodes with "
    "status and score. Nothing is printed (json: []) when no node is excluded. Each node id is printed exactly as "
    "stored: an id holding a control character, a bidirectional control or a byte outside UTF-8 (and, for "
    "--format slurm, one a Slurm host list cannot carry: a blank, a comma or a bracket) is left out and named on "
    "standard error, its bytes escaped.\n"
    "Exit status: 0 when the list was built, 1 when the registry cannot be read or a node id was left out (the "
    "others are printed).";
constexpr const char* kLocalDrainHelp =
    "Marks a node drained in the trust registry for clusters without a scheduler: status quarantine, recorded "
    "with the operator's login name, the time and --reason. exclude-list lists it and test --all leaves it out "
    "until its status changes. A node in quarantine or rma-pending already is left as it is.\n"
    "Exit status: 0 when the node is drained (or already was), 1 on a registry error, 2 for bad options.";

}  // namespace

void add_node_commands(cli::FrontEnd& frontend) {
  auto& nodes = frontend.add_command("nodes", "Fleet table of every node in the trust registry");
  nodes.footer(kNodesHelp);
  // The handlers ask for options without the leading dashes. A new sort key needs a branch in
  // listed_less, where an unlisted key is treated as last-test.
  nodes.option("--status", {.help = "Only nodes in this status (repeatable)", .choices = kStatuses, .repeatable = true})
      .option("--sort",
              {.help = "Sort key", .default_value = "node", .choices = {"score", "node", "last-test", "faults"}})
      .flag("--asc", "Ascending order (the default)")
      .flag("--desc", "Descending order")
      .flag("--json", "Print the node maps as JSON")
      .handler(handle_nodes);

  auto& node = frontend.add_command("node", "One node's trust record and history, or an operator status override");
  node.footer(kNodeHelp);
  node.positional("node", {.help = "Node id"})
      .flag("--history", "Add recent test runs, events and status changes")
      .option("--limit",
              {.help = "History entries of each kind (default 10)", .type = cli::ValueType::integer, .metavar = "N"})
      .flag("--json", "Print the node map with its history as JSON")
      .option("--set-status", {.help = "Set the node's status", .choices = kStatuses, .metavar = "STATUS"})
      .option("--reason", {.help = "Why the status is set (with --set-status)", .metavar = "TEXT"})
      .handler(handle_node);

  auto& status = frontend.add_command("status", "A job's record from the trust registry");
  status.footer(kStatusHelp);
  status.option("--job", {.help = "Job id", .required = true, .metavar = "JOB_ID"})
      .flag("--json", "Print the job record as JSON")
      .handler(handle_status);

  auto& exclude = frontend.add_command("exclude-list", "Nodes that must not run jobs, e.g. for sbatch --exclude");
  exclude.footer(kExcludeHelp);
  // --format has its default here and again in the handler's value_or; --threshold declares none
  // and takes it from the handler.
  exclude.option("--format", {.help = "Output format", .default_value = "lines", .choices = {"slurm", "lines", "json"}})
      .option("--threshold", {.help = "Suspect nodes below this trust score are excluded (default 0.7)",
                              .type = cli::ValueType::real,
                              .metavar = "X"})
      .handler(handle_exclude_list);

  auto& drain = frontend.add_command("local-drain", "Mark a node drained in the trust registry (no scheduler)");
  drain.footer(kLocalDrainHelp);
  drain.positional("node", {.help = "Node id"})
      .option("--reason", {.help = "Why the node is drained (default: drained by operator)", .metavar = "TEXT"})
      .handler(handle_local_drain);
}

}  // namespace corvane::fleet
