/*
 * Turns what a ReportSource gives into fleet rows, markdown, JSON, a node's page or a comparison
 * table, and writes finished text to disk. Fleet reports take rows one at a time when the source
 * can hand them over, and otherwise go through its node maps. Both routes must yield the same
 * values, so a change to one belongs in the other too. The overloads taking a registry wrap it in
 * a RegistrySource for the length of the call. The report builders return their result, and only
 * the writer at the end touches the file system.
 */
#include "fleet/reports.hpp"
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_into.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "display/formatting.hpp"
#include "registry/registry.hpp"

namespace corvane::fleet {

using common::Json;

// ---------------------------------------------------------------- helpers

namespace {

constexpr std::string_view kNodeMap = "registry node map";

const Json& required(const Json& map, const std::string& key, std::string_view what_map) {
  return common::required_member(map, key, what_map);
}

// A value that reads as "nothing": null, false, zero, empty text or an empty container.
bool is_unset(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // An unsigned number beyond the int64_t range converts to a negative one, not to 0, so the
  // conversion cannot make a nonzero count look unset.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() == 0;
  // Negative zero equals 0.0 and is unset as well; NaN equals nothing and so counts as a value.
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// Callers fetch the member with required first, so a missing key still throws and only a present
// but unset value becomes "never".
Json or_never(const Json& value) { return is_unset(value) ? Json("never") : value; }

std::string text(const Json& value) { return display::text_form(value); }

const Json& required_list(const Json& map, const std::string& key) {
  const Json& list = required(map, key, kNodeMap);
  // A missing key has already thrown a MissingKeyError above; a key that is present but null, or
  // holds a map, ends here with invalid_argument instead.
  if (!list.is_array()) {
    throw std::invalid_argument(common::wrong_type_text("registry node map key \"" + key + "\"", "a list", list));
  }
  return list;
}

}  // namespace

const std::vector<std::string>& fleet_columns() {
  // markdown_fleet_report passes its cells by position, so a column added or moved here needs the
  // same change in both of its add_row calls.
  static const std::vector<std::string> kColumns = {"node_id",    "trust_score", "status", "last_test",
                                                    "last_fault", "tests",       "faults", "jobs"};
  return kColumns;
}

const std::vector<std::string>& comparison_columns() {
  // These names must match the keys compare_nodes sets: trust_score is shown there as score.
  static const std::vector<std::string> kColumns = {"node_id", "score", "status", "tests", "faults"};
  return kColumns;
}

// ---------------------------------------------------------------- fleet report

Json fleet_row(const Json& node) {
  // The lookups run from top to bottom, so when several keys are missing the error names the first
  // in this order. The three totals lose their longer names here: total_test_runs becomes tests.
  Json row = Json::object();
  row["node_id"] = required(node, "node_id", kNodeMap);
  row["trust_score"] = required(node, "trust_score", kNodeMap);
  row["status"] = required(node, "status", kNodeMap);
  row["last_test"] = or_never(required(node, "last_test", kNodeMap));
  row["last_fault"] = or_never(required(node, "last_fault", kNodeMap));
  row["tests"] = required(node, "total_test_runs", kNodeMap);
  row["faults"] = required(node, "total_faults", kNodeMap);
  row["jobs"] = required(node, "total_job_runs", kNodeMap);
  return row;
}

namespace {

// fleet_row of a node's map, from the record the registry read (the map's values as they are).
Json record_row(const registry::NodeRecord& node) {
  // An absent time and an empty one both read "never", which is what or_never makes of null and ""
  // on the map route.
  const auto time = [](const std::optional<std::string>& t) { return t && !t->empty() ? Json(*t) : Json("never"); };
  Json row = Json::object();
  row["node_id"] = node.node_id;
  row["trust_score"] = node.trust_score;
  row["status"] = node.status;
  row["last_test"] = time(node.last_test);
  row["last_fault"] = time(node.last_fault);
  row["tests"] = node.total_test_runs;
  row["faults"] = node.total_faults;
  row["jobs"] = node.total_job_runs;
  return row;
}

// Hands each fleet row of the source to `visit`, in the registry's order: built from the rows
// as the source reads them where it can hand them over one at a time, else from its maps.
void visit_fleet_rows(const ReportSource& source, const std::function<void(const Json&)>& visit) {
  // A true result means the source has handed over its rows. The fallback starts again from the
  // first node, so a source must return false only before its first row, or rows would appear
  // twice.
  if (source.visit_node_fields([&](registry::NodeRow& row) { visit(record_row(row.node)); })) return;
  for (const Json& node : source.list_node_fields()) visit(fleet_row(node));
}

}  // namespace

std::vector<Json> fleet_rows(const ReportSource& source) {
  std::vector<Json> rows;
  // The row is a temporary of the visit and ends with the callback, so it has to be copied to be
  // kept.
  visit_fleet_rows(source, [&](const Json& row) { rows.push_back(row); });
  return rows;
}

std::vector<Json> fleet_rows(const registry::TrustRegistry& registry) { return fleet_rows(RegistrySource(registry)); }

namespace {

// The simulated recoveries among those recorded, when the source is a registry (0 otherwise, or
// when the registry cannot tell).
int64_t simulated_recoveries(const ReportSource& source) {
  // The count needs a database connection, which only RegistrySource offers here; for another kind
  // of source the cast gives null.
  const auto* trust = dynamic_cast<const RegistrySource*>(&source);
  if (trust == nullptr) return 0;
  try {
    const auto rows = trust->connect()
                          .execute(std::string("SELECT COUNT(*) AS n FROM recovery_events WHERE ") +
                                   registry::kSimulatedRecoverySql + " = 1")
                          .fetchall();
    return rows.empty() ? 0 : rows[0].integer("n").value_or(0);
  } catch (const std::exception&) {
    // A failed connection or query costs the report only its note on simulated recoveries, not the
    // whole text.
    return 0;
  }
}

}  // namespace

std::string markdown_fleet_report(const ReportSource& source) {
  // The table is kept as text, not as a map per row; rows the source hands over one at a time
  // go into it straight from their fields (the text forms record_row's values have).
  display::PlainTable table(fleet_columns());
  // Only these two statuses are counted apart, by exact match; nodes with other statuses show in
  // the total and the table alone.
  std::size_t quarantined = 0;
  std::size_t suspect = 0;
  std::string score;
  const auto count = [&](std::string_view status) {
    if (status == "quarantine") ++quarantined;
    if (status == "suspect") ++suspect;
  };
  // The view points into the record's own text, so it holds only as long as the row being visited.
  const auto time = [](const std::optional<std::string>& t) {
    return t && !t->empty() ? std::string_view(*t) : std::string_view("never");
  };
  const bool visited = source.visit_node_fields([&](registry::NodeRow& row) {
    const registry::NodeRecord& node = row.node;
    count(node.status);
    score.clear();
    common::append_float_repr(score, node.trust_score);
    // The longest int64_t text is 20 characters with its sign, so 24 are enough. to_chars writes
    // no terminating zero; the view's length comes from the end pointer, so 120 gives a view of 3
    // characters. These buffers end with the callback, so the table must not keep the views.
    char tests[24], faults[24], jobs[24];
    const auto digits = [](char* buffer, int64_t n) {
      return std::string_view(buffer, static_cast<std::size_t>(std::to_chars(buffer, buffer + 24, n).ptr - buffer));
    };
    table.add_row({node.node_id, score, node.status, time(node.last_test), time(node.last_fault),
                   digits(tests, node.total_test_runs), digits(faults, node.total_faults),
                   digits(jobs, node.total_job_runs)});
  });
  if (!visited) {
    for (const Json& node : source.list_node_fields()) {
      const Json row = fleet_row(node);
      // Reading a const map with [] requires the key to exist; fleet_row has set every key read
      // here.
      const Json& status = row["status"];
      // get_ref throws on a value that is no string, so such a status is left out of the counts
      // while its row is still shown.
      if (status.is_string()) count(status.get_ref<const std::string&>());
      table.add_row({text(row["node_id"]), text(row["trust_score"]), text(row["status"]), text(row["last_test"]),
                     text(row["last_fault"]), text(row["tests"]), text(row["faults"]), text(row["jobs"])});
    }
  }
  // Read before the empty-fleet test, so a source that fails on its summary ends the call even
  // when there are no nodes.
  const Json summary = source.fleet_summary();
  std::string out = "# Corvane Fleet Report\n\n";
  if (table.size() == 0) return out + "No nodes recorded yet.";
  out += "- Total nodes: " + std::to_string(table.size()) + "\n";
  out += "- Quarantined: " + std::to_string(quarantined) + "\n";
  out += "- Suspect: " + std::to_string(suspect) + "\n";
  out += "- Recovery events: " + text(required(summary, "recovery_events", "registry fleet summary"));
  // Simulations drained and restarted nothing: told apart from live recoveries.
  if (const int64_t simulated = simulated_recoveries(source); simulated > 0) {
    // With 7 events of which 2 are simulated the line reads "7 (2 simulated)": the first number is
    // not reduced.
    out += " (" + std::to_string(simulated) + " simulated)";
  }
  out += "\n";
  out += "- Optimizer runs: " + text(required(summary, "optimizer_runs", "registry fleet summary")) + "\n";
  out += "\n```text\n";
  out += table.text();
  out += "\n```";
  return out;
}

std::string markdown_fleet_report(const registry::TrustRegistry& registry) {
  return markdown_fleet_report(RegistrySource(registry));
}

std::string json_report(const ReportSource& source) {
  // as_pretty_json of {summary, nodes, latest_job, recoveries, optimizer_runs} (read in that
  // order), written member by member in sorted key order so that the node rows are written as
  // they are read rather than kept as maps; NaN and the infinities as null, as every JSON
  // output writes them.
  static const common::DumpOptions kLayout{.indent = 2, .sort_keys = true, .ensure_ascii = true, .nan_as_null = true};
  const Json summary = source.fleet_summary();
  // Starts with a comma because latest_job sorts before nodes but is read after them: it goes into
  // a separate text that is put in front at the end.
  std::string nodes = ",\n  \"nodes\": [";
  bool first = true;
  visit_fleet_rows(source, [&](const Json& row) {
    // The separator comes before each row, so no comma follows the last one. Four spaces match the
    // level 2 passed to dump_into: the rows lie inside the list, which lies inside the document.
    nodes += first ? "\n    " : ",\n    ";
    first = false;
    common::dump_into(nodes, row, kLayout, 2);
  });
  // Without rows the list closes at once as "[]"; otherwise the bracket gets its own line.
  nodes += first ? "]" : "\n  ]";
  std::string head = "{\n  \"latest_job\": ";
  common::dump_into(head, source.latest_job(), kLayout, 1);
  // Read before the optimizer runs but written after them, so it is held until its turn. The
  // members below are sorted by hand: a new one must be placed by its name.
  const Json recoveries = source.list_recovery_events();
  nodes += ",\n  \"optimizer_runs\": ";
  common::dump_into(nodes, source.list_optimizer_runs(), kLayout, 1);
  nodes += ",\n  \"recoveries\": ";
  common::dump_into(nodes, recoveries, kLayout, 1);
  nodes += ",\n  \"summary\": ";
  common::dump_into(nodes, summary, kLayout, 1);
  nodes += "\n}";
  return nodes.insert(0, head);
}

std::string json_report(const registry::TrustRegistry& registry) { return json_report(RegistrySource(registry)); }

// ---------------------------------------------------------------- node report

std::string node_report(const ReportSource& source, const std::string& node_id, const NodeReportOptions& options) {
  // Without history the limit is 0, so the source is asked for no test runs or events.
  const Json node = source.get_node(node_id, options.include_history ? options.history_limit : 0);
  // The id is the caller's text, so it is cleaned for display like the stored values below.
  if (node.is_null()) return "Node " + common::OutsideText(node_id).cell() + " not found.";
  // Each stored value stays on its line, with its control characters replaced.
  const auto text = [](const Json& value) { return common::OutsideText(display::text_form(value)).cell(); };

  std::vector<std::string> lines;
  lines.push_back("Node: " + text(required(node, "node_id", kNodeMap)));
  lines.push_back("Status: " + text(required(node, "status", kNodeMap)));
  lines.push_back("Trust score: " + text(required(node, "trust_score", kNodeMap)));
  lines.push_back("GPU type: " + text(required(node, "gpu_type", kNodeMap)));
  lines.push_back("Last test: " + text(or_never(required(node, "last_test", kNodeMap))));
  lines.push_back("Last fault: " + text(or_never(required(node, "last_fault", kNodeMap))));
  // Leaves before the lists are looked up, so a node map without tests or events is accepted when
  // no history is wanted.
  if (!options.include_history) return common::join(lines, "\n");

  // Both lists are checked before either is printed; a wrong type in events ends the call even if
  // tests is fine.
  const Json& tests = required_list(node, "tests");
  const Json& events = required_list(node, "events");
  lines.emplace_back("");
  lines.emplace_back("Recent tests:");
  // The limit is applied again here in case the source returns more entries than asked for. An
  // empty list or a limit of 0 leaves the heading with nothing under it.
  for (std::size_t i = 0; i < tests.size() && i < options.history_limit; ++i) {
    const Json& run = tests[i];
    constexpr std::string_view kRunMap = "registry test-run map";
    lines.push_back("- " + text(required(run, "finished_at", kRunMap)) + " | " + text(required(run, "mode", kRunMap)) +
                    " | " + text(required(run, "status", kRunMap)));
  }
  lines.emplace_back("");
  lines.emplace_back("Recent events:");
  for (std::size_t i = 0; i < events.size() && i < options.history_limit; ++i) {
    const Json& event = events[i];
    constexpr std::string_view kEventMap = "registry event map";
    lines.push_back(
        "- " + text(required(event, "created_at", kEventMap)) + " | " + text(required(event, "severity", kEventMap)) +
        " | " + text(required(event, "event_type", kEventMap)) + " | " + text(required(event, "summary", kEventMap)));
  }
  return common::join(lines, "\n");
}

std::string node_report(const registry::TrustRegistry& registry, const std::string& node_id,
                        const NodeReportOptions& options) {
  return node_report(RegistrySource(registry), node_id, options);
}

// ---------------------------------------------------------------- comparison

std::string compare_nodes(const ReportSource& source, const std::vector<std::string>& node_ids) {
  std::vector<Json> rows;
  for (const std::string& id : node_ids) {
    const Json node = source.get_node(id, 0);
    // Skips an empty map as well as null, whereas node_report takes only null for an unknown node.
    if (is_unset(node)) continue;
    Json row = Json::object();
    row["node_id"] = required(node, "node_id", kNodeMap);
    row["score"] = required(node, "trust_score", kNodeMap);
    row["status"] = required(node, "status", kNodeMap);
    row["tests"] = required(node, "total_test_runs", kNodeMap);
    row["faults"] = required(node, "total_faults", kNodeMap);
    rows.push_back(std::move(row));
  }
  return display::format_table(rows, comparison_columns());
}

std::string compare_nodes(const registry::TrustRegistry& registry, const std::vector<std::string>& node_ids) {
  return compare_nodes(RegistrySource(registry), node_ids);
}

std::vector<std::string> unknown_nodes(const ReportSource& source, const std::vector<std::string>& node_ids) {
  std::vector<std::string> unknown;
  for (const std::string& id : node_ids) {
    // Looks only among the unknown ids found so far: a repeated unknown id is not asked for again,
    // a repeated known one is.
    if (std::find(unknown.begin(), unknown.end(), id) != unknown.end()) continue;
    // The same test compare_nodes skips by, so the ids reported here are those its table leaves
    // out.
    if (is_unset(source.get_node(id, 0))) unknown.push_back(id);
  }
  return unknown;
}

// ---------------------------------------------------------------- report files

void write_report(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "report.md" has an empty parent, which is no directory to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);

  // O_TRUNC empties an existing file before the first byte is written, so a later failure leaves
  // only the part written by then. The process's umask narrows the mode of a new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot write report", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::size_t written = 0;
  // One write may take only part of the bytes: if 4,096 of 10,000 go first, the next call starts
  // at 4,096 with 5,904 left. Empty content skips the loop and leaves an empty file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // Saved first because close may set errno itself and hide why the write failed.
      const int error = errno;
      ::close(fd);
      throw std::filesystem::filesystem_error("cannot write report", path,
                                              std::error_code(error, std::generic_category()));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the
  // report counts as written.
  if (::close(fd) != 0) {
    throw std::filesystem::filesystem_error("cannot write report", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace corvane::fleet
