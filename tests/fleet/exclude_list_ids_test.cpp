// The built program's exclude-list names every node id exactly as the registry stores it, or
// leaves it out and says so: a scheduler handed a list must never be told of a node that does
// not exist (an id shown with its odd characters replaced) nor miss one silently.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::exclude_list_ids_test {
namespace {

const std::string kBidi = "b\u202ex";  // a right-to-left override inside: shown, it reads "bx" reversed
const std::string kTab = "node\t9";

struct ExcludeListIds : testing::Test {
  testing_support::TempDir dir{"corvane-exclude-ids"};
  std::string file = (dir.path() / "trust.db").string();

  ExcludeListIds() {
    registry::TrustRegistry reg(file);
    for (const std::string& id : {std::string("gpu-02"), std::string("a,b"), kBidi, kTab}) {
      reg.set_node_status(id, "quarantine", 0.1, "drained");
    }
    reg.ensure_node("gpu-01", {});
  }

  testing_support::RunResult run(const std::string& format) const {
    return testing_support::run_capture(
        {testing_support::corvane_program(), "--registry", file, "exclude-list", "--format", format});
  }
};

std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : common::splitlines(err)) {
    if (line.starts_with("Error: ")) out.push_back(line);
  }
  return out;
}

const std::string kLeftOut =
    "; it is left out of the list and must be excluded by hand (--format json names it exactly)";
const std::string kUnsafe =
    " holds a control character, a bidirectional control or a byte outside UTF-8 (shown here byte by byte), which "
    "no list can name as it is stored";

TEST_F(ExcludeListIds, EveryListNamesIdsExactlyOrLeavesThemOut) {
  const std::string bidi = "Error: node id \"b\\xe2\\x80\\xaex\"" + kUnsafe + kLeftOut;
  const std::string tab = "Error: node id \"node\\x099\"" + kUnsafe + kLeftOut;

  const auto lines = run("lines");
  EXPECT_EQ(lines.exit_code, 1) << lines.err;
  EXPECT_EQ(lines.out, "a,b\ngpu-02\n");  // a line carries the comma as it is
  EXPECT_EQ(error_lines(lines.err), (std::vector<std::string>{bidi, tab})) << lines.err;

  const auto slurm = run("slurm");
  EXPECT_EQ(slurm.exit_code, 1) << slurm.err;
  EXPECT_EQ(slurm.out, "gpu-02\n");
  EXPECT_EQ(
      error_lines(slurm.err),
      (std::vector<std::string>{"Error: node id \"a,b\" cannot be written in a Slurm host list" + kLeftOut, bidi, tab}))
      << slurm.err;

  // JSON's escapes carry every id exactly.
  const auto json = run("json");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  std::set<std::string> ids;
  for (const common::Json& node : common::Json::parse(json.out)) ids.insert(node["node_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"a,b", kBidi, "gpu-02", kTab}));
  EXPECT_EQ(json.out.find("\u202e"), std::string::npos) << "the override is escaped, not written raw";
}

}  // namespace
}  // namespace corvane::fleet::exclude_list_ids_test
