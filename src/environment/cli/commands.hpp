#pragma once
// The `corvane detect` command: what this host and its cluster look like.
#include <ostream>

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::environment {

struct ClusterDetection;

// Adds `detect [--cluster-name NAME] [--json]` to the front end.
void add_commands(cli::FrontEnd& frontend);

// The summary as the command shows it: one "Label: value" line per field, outside text made safe
// for a terminal.
void write_cluster_summary(std::ostream& out, const ClusterDetection& detection);

}  // namespace corvane::environment
