#pragma once
// One rendering of the whole exposition from a source: the node families, then the fleet and
// history families.
#include <string>

#include "common/json.hpp"
#include "exporter/collectors.hpp"
#include "exporter/render_error.hpp"

namespace corvane::exporter::detail {

// What a render produced: the text, and whether the aggregates were read without trouble.
struct Rendering {
  std::string text;
  bool complete = true;
};

// The whole exposition of `source` (see render_prometheus): the configuration checked first, then
// the node families in one walk over the rows when the source hands them over one at a time
// (else from its list of node rows), then families 8 to 18.
Rendering render(const MetricsSource& source, const common::Json& config);

// The fleet summary's families (the first part of families 8 to 18).
std::string fleet_families(const common::Json& summary);
// The recovery and monitoring events' families (the rest) appended to `out`; the findings counted
// from what was added since `kept` when given. With `kept_text` given, the monitoring events'
// text may be left where `kept` keeps it (append_monitoring_events): then it follows `out`.
void append_history_families(std::string& out, const MetricsSource& source, bool& complete,
                             KeptFindings* kept = nullptr, const std::string** kept_text = nullptr);

// Families 8 to 18; the findings counted from what was added since `kept` when given, their text
// left where `kept` keeps it when `kept_text` is given (see append_history_families).
std::string fleet_and_history_families(const MetricsSource& source, const common::Json& summary, bool& complete,
                                       KeptFindings* kept = nullptr, const std::string** kept_text = nullptr);

}  // namespace corvane::exporter::detail
