// `corvane test` on a terminal, killed the moment its results table appears: what the operator
// saw is in the trust registry (the results are recorded before they are shown).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "registry/registry.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::killed_run_test {
namespace {

// The run on a terminal of its own (script), its output read line by line; at the table's
// heading the run is killed outright.
constexpr const char* kKillAtTheTable = R"SH(
set -u
corvane=$1; db=$2; home=$3
exec 3< <(HOME="$home" script -qfec "echo PID \$\$; exec '$corvane' --registry '$db' test --quick --include host_basic_health" /dev/null)
pid=""
while IFS= read -r line <&3; do
  line=${line%$'\r'}
  case "$line" in
    "PID "*) pid=${line#PID } ;;
    *Check*Stage*Status*) kill -KILL "$pid"; echo "KILLED AT THE TABLE"; break ;;
  esac
done
exec 3<&-
)SH";

TEST(KilledRun, ATableOnTheScreenIsInTheRegistry) {
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "needs script (util-linux)";
  const testing_support::TempDir dir{"corvane-killed"};
  const std::filesystem::path db = dir.path() / "trust.db";
  const auto r = testing_support::run_capture({"/bin/bash", "-c", kKillAtTheTable, "kill",
                                               testing_support::corvane_program(), db.string(), dir.path().string()},
                                              {.timeout = std::chrono::seconds(120)});
  ASSERT_NE(r.out.find("KILLED AT THE TABLE"), std::string::npos) << r.out << r.err;
  registry::TrustRegistry reg(db, registry::RegistryAccess::read_only);
  const auto rows = reg.connect().execute("SELECT node_id, status FROM test_runs").fetchall();
  EXPECT_EQ(rows.size(), 1u) << "the run whose table was shown is not recorded";
}

}  // namespace
}  // namespace corvane::qualification::killed_run_test
