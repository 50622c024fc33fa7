/*
 * Builds the exposition as one string, node families first, then the fleet, recovery and
 * monitoring families. render takes a streamed walk over the node rows when the source offers one
 * and otherwise a checked list; both paths share the code for the later families.
 */
#include "exporter/rendering.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exporter/collectors.hpp"
#include "exporter/exposition_text.hpp"
#include "exporter/node_families.hpp"

namespace corvane::exporter::detail {

std::string fleet_families(const Json& summary) {
  std::vector<std::string> lines;
  collect_fleet(lines, summary);
  return join_lines(lines);
}

void append_history_families(std::string& out, const MetricsSource& source, bool& complete, KeptFindings* kept,
                             const std::string** kept_text) {
  std::vector<std::string> lines;
  collect_recovery(lines, source, complete);
  append_lines(out, lines);
  append_monitoring_events(out, source, complete, kept, kept_text);
}

std::string fleet_and_history_families(const MetricsSource& source, const Json& summary, bool& complete,
                                       KeptFindings* kept, const std::string** kept_text) {
  // One text for all of them: the findings' samples, the bulk of it, are written once.
  std::string out = fleet_families(summary);
  append_history_families(out, source, complete, kept, kept_text);
  return out;
}

Rendering render(const MetricsSource& source, const Json& config) {
  if (!config.is_null() && !config.is_object()) {
    wrong_kind("configuration", "a map at the top level", config);
  }
  Rendering out;

  // A source that hands its rows over one at a time: read the configuration first (its error
  // waits for its turn), then one walk over the rows.
  std::optional<ConfigLabels> early_labels;
  // Held back so that errors from reading the rows or the summary come first, on either path.
  std::optional<RenderError> config_error;
  try {
    early_labels = config_labels(config);
  } catch (const RenderError& e) {
    config_error = e;
  }
  std::optional<RenderError> check_error;
  // With a faulty configuration the walk still runs, given a null pointer in place of the labels.
  if (auto streamed = streamed_node_families(source, early_labels ? &*early_labels : nullptr, check_error)) {
    // The summary is read before either kept error is thrown: its own error wins, then the
    // configuration's, then the one in check_error.
    const Json summary = checked_summary(source);
    if (config_error) throw *config_error;
    if (check_error) throw *check_error;
    out.text = std::move(*streamed);
    out.text += fleet_and_history_families(source, summary, out.complete);
    return out;
  }

  Json nodes = source.list_nodes();
  // Null and other empty values count as a fleet without nodes.
  if (is_empty(nodes)) nodes = Json::array();
  if (!nodes.is_array()) wrong_kind("node rows", "a list of maps", nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_object()) wrong_kind("node row " + std::to_string(i + 1), "a map", nodes[i]);
  }
  const Json summary = checked_summary(source);
  if (config_error) throw *config_error;
  // early_labels holds a value here: config_labels either filled it or left config_error set,
  // which was thrown above.
  out.text = listed_node_families(nodes, *early_labels);
  out.text += fleet_and_history_families(source, summary, out.complete);
  return out;
}

}  // namespace corvane::exporter::detail
