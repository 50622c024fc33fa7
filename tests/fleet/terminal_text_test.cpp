// Stored text that holds escape sequences (a GPU name a rented node's nvidia-smi reported, a
// node id, a provider, an event) reaches no reading command's terminal output raw: every such
// text goes through the console's replacement rule, and tables keep their columns. JSON output
// keeps the stored text (JSON escapes it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "fleet/cli/commands.hpp"
#include "registry/registry.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::terminal_text_test {
namespace {

const std::string kGpuName = "NVIDIA \x1b[31mH100\x07";
const std::string kNodeId = "gpu-\x1b[2J07";
const std::string kProvider = "acme\x1b]0;pwned\x07\xc2\x9b";  // OSC ... BEL, then C1 CSI
const std::string kEvent = "Xid \x1b[5m79\nfake line";

// The first byte of `text` that is neither printable ASCII nor a line feed, or -1 (every
// stored text here is ASCII apart from its control characters).
int control_byte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c >= 0x7f) return static_cast<int>(i);
  }
  return -1;
}

struct StoredEscapes : testing::Test {
  testing_support::TempDir dir{"corvane-terminal-text"};
  std::string file = (dir.path() / "trust.db").string();

  StoredEscapes() {
    registry::TrustRegistry reg(file);
    for (const std::string& node : {kNodeId, std::string("gpu-08")}) {
      reg.ensure_node(node, {.gpu_type = kGpuName, .provider = kProvider});
      reg.record_test_run({.node_id = node,
                           .mode = "quick",
                           .status = "FAIL",
                           .started_at = "2026-12-17T09:59:00+00:00",
                           .finished_at = "2026-12-17T10:00:00+00:00",
                           .summary = {{"node_id", node}, {"status", "FAIL"}},
                           .metrics = {{"checks", common::Json::array()}},
                           .gpu_type = kGpuName});
      reg.record_event(
          {.node_id = node, .job_id = "job-1", .event_type = "xid", .severity = "CRITICAL", .summary = kEvent});
    }
    reg.set_node_status(kNodeId, "rma-pending", std::nullopt, "fan \x1b[8mhidden");
    reg.start_job("job-1", "train \x1b[2J", common::Json::object());
    reg.finish_job("job-1", "failed", {kNodeId});
  }

  testing_support::CliOutcome run(std::vector<std::string> args) const {
    cli::FrontEnd fe;
    add_commands(fe);
    args.insert(args.begin(), {"--registry", file});
    return testing_support::run_frontend(fe, std::move(args));
  }
};

TEST_F(StoredEscapes, NoReadingCommandPrintsThemRaw) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // the replaced forms the output holds
  };
  const std::vector<Case> cases = {
      {{"nodes"}, {"gpu-\\x1b[2J07  "}},
      {{"nodes", "--status", "rma-pending"}, {"gpu-\\x1b[2J07"}},
      {{"node", kNodeId, "--history"},
       {"Node: gpu-\\x1b[2J07", "GPU type: NVIDIA \\x1b[31mH100\\x07", "Xid \\x1b[5m79\\nfake line", "\\x1b[8mhidden"}},
      {{"node", "gpu-08"}, {"GPU type: NVIDIA \\x1b[31mH100\\x07\n"}},
      {{"report"}, {"gpu-\\x1b[2J07"}},
      {{"report", "--node", kNodeId, "--history"}, {"GPU type: NVIDIA \\x1b[31mH100\\x07", "Xid \\x1b[5m79\\nfake"}},
      {{"compare", kNodeId, "gpu-08"}, {"gpu-\\x1b[2J07"}},
      {{"intelligence"}, {"gpu-\\x1b[2J07"}},
      // The lists name ids exactly or not at all: gpu-08 alone, the other named as left out.
      {{"exclude-list"}, {"gpu-08\n"}},
      {{"status", "--job", "job-1"}, {"Command: train \\x1b[2J", "Nodes: gpu-\\x1b[2J07", "Xid \\x1b[5m79\\nfake"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(control_byte(r.out), -1) << r.out;
    EXPECT_EQ(control_byte(r.err), -1) << r.err;
    for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
    // "fake line" never starts a line of its own.
    EXPECT_EQ(r.out.find("\nfake line"), std::string::npos) << r.out;
  }

  // A table keeps its columns: every line of the fleet table is as long as its rule.
  const auto nodes = run({"nodes", "--no-color"});
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < nodes.out.size(); start = end + 1) {
    end = nodes.out.find('\n', start);
    if (end == std::string::npos) end = nodes.out.size();
    lines.push_back(nodes.out.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 3u) << nodes.out;
  // The node id cell is 13 characters as shown, and the next column starts after it.
  EXPECT_EQ(lines[2].find("gpu-\\x1b[2J07  "), 0u) << nodes.out;
  EXPECT_EQ(lines[0].find("score"), 15u) << nodes.out;
  EXPECT_EQ(lines[0].size(), lines[1].size()) << nodes.out;

  // A message naming a stored node id replaces it too: byte by byte, in both lists.
  for (const char* format : {"slurm", "lines"}) {
    const auto listed = run({"exclude-list", "--format", format});
    EXPECT_EQ(listed.code, 1) << format;
    EXPECT_EQ(listed.out, "gpu-08\n") << format;
    EXPECT_EQ(control_byte(listed.err), -1) << listed.err;
    EXPECT_NE(listed.err.find("Error: node id \"gpu-\\x1b[2J07\" holds a control character"), std::string::npos)
        << listed.err;
  }

  // JSON carries the stored text itself.
  const auto json = run({"node", kNodeId, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const common::Json node = common::Json::parse(json.out);
  EXPECT_EQ(node["node_id"], kNodeId);
  EXPECT_EQ(node["gpu_type"], kGpuName);
  EXPECT_EQ(node["provider"], kProvider);
}

}  // namespace
}  // namespace corvane::fleet::terminal_text_test
