#pragma once
// The node families (1 to 7): per node its trust score, counts and status, and the status and
// exported metrics of each check of its latest run.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "exporter/exposition_text.hpp"
#include "exporter/families.hpp"
#include "exporter/render_error.hpp"

namespace corvane::exporter::detail {

// The configuration's label values (step 4).
struct ConfigLabels {
  std::string scheduler;
  std::string cluster_name;
};

// The label values of a configuration map or null; RenderError for a cluster key that is no map.
ConfigLabels config_labels(const Json& config);

// The node families (1 to 7): each node's samples appended to one text per family as the
// nodes come, the families joined in order at the end.
class NodeFamilies {
 public:
  // What families 1 to 5 show of a node.
  struct Node {
    std::string_view id, gpu_type, provider, status;
    double trust_score = 0.0, faults = 0.0, test_runs = 0.0, job_runs = 0.0;
  };

  NodeFamilies(std::string_view scheduler, std::string_view cluster) : scheduler_(scheduler), cluster_(cluster) {}

  void add(const Node& node);

  // The check pass of one node (families 6 and 7); RenderError for a value of the wrong kind.
  void add_checks(const std::string& id, const Json& latest);

  // The same from the stored text of the latest metrics, as parse_json reads it ("" or a text
  // that does not read: no checks); only the members the check pass needs are decoded.
  void add_checks_text(const std::string& id, std::string_view latest_json);

  // No samples again (the texts keep their room), the labels as they are.
  void clear();
  void set_labels(std::string_view scheduler, std::string_view cluster) {
    scheduler_ = scheduler;
    cluster_ = cluster;
  }

  // The seven families' sample texts, in output order.
  std::array<const std::string*, kNodeFamilyCount> samples() const {
    return {&trust_, &faults_, &tests_, &jobs_, &statuses_, &check_statuses_, &check_metrics_};
  }

  // The seven families with their HELP and TYPE lines, those without samples left out.
  std::string text() const;

 private:
  std::string_view scheduler_, cluster_;
  std::string trust_, faults_, tests_, jobs_, statuses_, check_statuses_, check_metrics_;
  SampleLines status_lines_, metric_lines_;  // the current node's check lines
};

// Families 1 to 7 from a source that hands its rows over one at a time; nullopt when it cannot.
// The rows come from the registry's records, so only the check pass can meet a value of the
// wrong kind; the first such error is kept for the caller, who throws it once the fleet
// summary and the configuration have had their say, as the step order has it.
std::optional<std::string> streamed_node_families(const MetricsSource& source, const ConfigLabels* labels,
                                                  std::optional<RenderError>& check_error);

// Families 1 to 7 from the node rows of list_nodes (any source): the rows read into typed
// values one key at a time over all rows (labels, then each count), so that the first value of
// the wrong kind in that order fails the render.
std::string listed_node_families(const Json& nodes, const ConfigLabels& config);

}  // namespace corvane::exporter::detail
