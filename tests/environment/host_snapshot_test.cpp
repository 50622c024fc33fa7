/*
 * Tests how raw host readings become the snapshot that is reported, and how memory error counters
 * are summed over controllers. The first test feeds hand-made readings to the pure builder, so
 * rounding, nulls and key order can be checked with exact numbers. The second goes through the
 * full path, from a fake file tree and then from the real machine. The counter test builds trees
 * of controller directories with good, empty, bad and missing files, and checks which of them
 * still count.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "environment/host_snapshot.hpp"
#include "environment/node.hpp"
#include "support/tempdir.hpp"

namespace host_snapshot_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::TempDir;

namespace {

// Listed in the order the snapshot must have; the test walks both side by side, so a new key has
// to be put here in its place.
const char* const kKeys[] = {"hostname",
                             "cpu_count",
                             "load1",
                             "load5",
                             "load15",
                             "memory_gb",
                             "memory_available_gb",
                             "memory_available_pct",
                             "commit_ratio",
                             "disk_free_gb",
                             "disk_used_pct",
                             "pressure",
                             "network_interfaces"};

// The disk's used and free do not add up to its total, as happens with reserved space. That tells
// the formulas apart: 250 / 1000 is 25%, while 250 / (250 + 700) would be 26.32%.
env::HostReadings base_readings() {
  return env::HostReadings{.hostname = "gpu01",
                           .cpu_count = 64,
                           .load_average = std::array<double, 3>{0.125, 2.0 / 3.0, 1.005},
                           .meminfo = {},
                           .memory_gb = 503.7812,
                           .disk = {.total = 1000, .used = 250, .free = 700}};
}

}  // namespace

TEST(HostSnapshot, FiguresRoundHalfEvenAndNullWhereUndefined) {
  struct Case {
    const char* what;
    env::MemInfo meminfo;
    // Held as JSON so that a case can expect either a number or null.
    Json available_gb, available_pct, commit_ratio;
  } cases[] = {
      {"three GiB available of twelve",
       {{"MemTotal", 12582912}, {"MemAvailable", 3145728}, {"CommitLimit", 10}, {"Committed_AS", 5}},
       3.0,
       25.0,
       0.5},
      {"two thirds available, over-committed",
       {{"MemTotal", 3}, {"MemAvailable", 2}, {"CommitLimit", 2}, {"Committed_AS", 3}},
       0.0,
       66.67,
       1.5},
      {"ratio to three places", {{"CommitLimit", 3}, {"Committed_AS", 2}}, nullptr, nullptr, 0.667},
      {"no MemAvailable", {{"MemTotal", 1000}, {"CommitLimit", 8}, {"Committed_AS", 1}}, nullptr, nullptr, 0.125},
      {"zero totals",
       {{"MemTotal", 0}, {"MemAvailable", 1048576}, {"CommitLimit", 0}, {"Committed_AS", 9}},
       1.0,
       nullptr,
       nullptr},
      {"empty table", {}, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    env::HostReadings r = base_readings();
    r.meminfo = c.meminfo;
    const Json snap = env::build_host_snapshot(r, Json::object(), Json::array());
    SCOPED_TRACE(c.what);
    EXPECT_EQ(snap["memory_available_gb"], c.available_gb);
    EXPECT_EQ(snap["memory_available_pct"], c.available_pct);
    EXPECT_EQ(snap["commit_ratio"], c.commit_ratio);
    EXPECT_EQ(snap["memory_gb"], 503.78);  // from the system figure, never from MemTotal
  }

  const Json snap =
      env::build_host_snapshot(base_readings(), Json{{"cpu", Json::object()}}, Json::array({Json{{"name", "eth0"}}}));
  // This must stop the test on a mismatch: the loop below indexes kKeys by position and would run
  // past its end if there were more keys.
  ASSERT_EQ(snap.size(), 13u);
  size_t i = 0;
  for (const auto& [key, value] : snap.items()) EXPECT_EQ(key, kKeys[i++]);
  EXPECT_EQ(snap["hostname"], "gpu01");
  EXPECT_EQ(snap["cpu_count"], 64);
  EXPECT_EQ(snap["load1"], 0.12);  // half-even: 0.125 -> 0.12
  EXPECT_EQ(snap["load5"], 0.67);
  EXPECT_EQ(snap["load15"], 1.0);  // 1.005 is 1.00499... as a double
  EXPECT_EQ(snap["disk_free_gb"], 0.0);
  EXPECT_EQ(snap["disk_used_pct"], 25.0);
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
  EXPECT_EQ(snap["pressure"], (Json{{"cpu", Json::object()}}));
  EXPECT_EQ(snap["network_interfaces"], Json::array({Json{{"name", "eth0"}}}));

  // No load averages, no processor count, no physical memory figure, an empty file system.
  env::HostReadings bare = base_readings();
  bare.load_average.reset();
  bare.cpu_count.reset();
  bare.memory_gb.reset();
  // MemTotal is present here, yet memory_gb must still be null: the table does not stand in for
  // the missing system figure.
  bare.meminfo = {{"MemTotal", 1048576}};
  bare.disk = {.total = 0, .used = 0, .free = 0};
  const Json b = env::build_host_snapshot(bare, Json::object(), Json::array());
  // Missing load averages become 0.0, unlike the other missing readings, which become null.
  EXPECT_EQ(b["load1"], 0.0);
  EXPECT_EQ(b["load5"], 0.0);
  EXPECT_EQ(b["load15"], 0.0);
  EXPECT_TRUE(b["load1"].is_number_float());
  EXPECT_TRUE(b["cpu_count"].is_null());
  EXPECT_TRUE(b["memory_gb"].is_null());
  EXPECT_EQ(b["disk_free_gb"], 0.0);
  EXPECT_TRUE(b["disk_used_pct"].is_null());
  EXPECT_EQ(b.size(), 13u);
}

TEST(HostSnapshot, FixtureTreeAndRealMachine) {
  TempDir root;
  root.write("proc/meminfo", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\nCommitLimit: 400 kB\nCommitted_AS: 100 kB\n");
  root.write("sys/class/net/eth0/mtu", "1500\n");  // no proc/pressure: empty pressure map
  const Json fixture = env::host_snapshot(root.path());
  EXPECT_EQ(fixture["memory_available_pct"], 25.0);
  EXPECT_EQ(fixture["commit_ratio"], 0.25);
  EXPECT_EQ(fixture["pressure"], Json::object());
  EXPECT_EQ(fixture["network_interfaces"], Json::parse(R"([{"name": "eth0", "mtu": 1500}])"));

  const Json snap = env::host_snapshot();
  ASSERT_EQ(snap.size(), 13u);
  EXPECT_EQ(snap["hostname"], env::local_hostname());
  EXPECT_EQ(snap["cpu_count"], sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(snap["load1"].get<double>(), 0.0);
  EXPECT_GT(snap["memory_gb"].get<double>(), 0.0);
  EXPECT_GT(snap["disk_free_gb"].get<double>(), 0.0);
  EXPECT_TRUE(snap["pressure"].is_object());
  EXPECT_TRUE(snap["network_interfaces"].is_array());
  // Without this file the percentage has no source, so the check is made just where it exists.
  if (fs::exists("/proc/meminfo")) {
    EXPECT_TRUE(snap["memory_available_pct"].is_number());
  }
}

TEST(HostEcc, TotalsOverControllersWithCounters) {
  TempDir root;
  // Relative, with no leading slash: joining an absolute path to the root with the / operator
  // would discard the root.
  const std::string mc = "sys/devices/system/edac/mc/";
  root.write(mc + "mc0/ce_count", "3\n");
  root.write(mc + "mc0/ue_count", "0\n");
  root.write(mc + "mc1/ce_count", "1\n");
  root.write(mc + "mc1/ue_count", "0\n");
  root.write(mc + "mc2/ue_count", "2\n");  // only ue_count: counted
  root.write(mc + "mc10/ce_count", "\n");  // empty: 0
  root.write(mc + "mc10/ue_count", "5\n");
  root.write(mc + "mc11/ce_count", "many\n");  // bad: counted, nothing added, ue_count unread
  root.write(mc + "mc11/ue_count", "100\n");
  root.write(mc + "mc3/size_mb", "1024\n");     // neither file: not counted
  root.write(mc + "power/ce_count", "1000\n");  // not a controller
  // Counted are mc0, mc1, mc2, mc10 and mc11. Corrected: 3 + 1 + 0 = 4; uncorrected: 0 + 0 + 2 + 5
  // = 7. The 100 of mc11 is missing because its bad ce_count is read first and ends the reading of
  // that controller.
  EXPECT_EQ(env::detect_host_ecc_counters(root.path()),
            (env::HostEccCounters{.controllers = 5, .ce_total = 4, .ue_total = 7}));

  TempDir half;  // a good ce_count is kept when the ue_count cannot be read
  half.write(mc + "mc0/ce_count", "7\n");
  fs::create_directories(half.path() / mc / "mc0/ue_count");
  // An unparsable counter still makes mc1 a controller, so the count is 2 while the totals come
  // from mc0 alone.
  half.write(mc + "mc1/ue_count", "x\n");
  EXPECT_EQ(env::detect_host_ecc_counters(half.path()),
            (env::HostEccCounters{.controllers = 2, .ce_total = 7, .ue_total = 0}));

  TempDir none;  // EDAC absent
  EXPECT_EQ(env::detect_host_ecc_counters(none.path()), std::nullopt);
  TempDir empty;
  // A controller directory without either counter file gives no value at all, so a caller can tell
  // "nothing to read" from "zero errors".
  empty.write(mc + "mc0/size_mb", "1\n");
  EXPECT_EQ(env::detect_host_ecc_counters(empty.path()), std::nullopt);

  // This machine: whatever EDAC holds, the call answers.
  const auto real = env::detect_host_ecc_counters();
  // No value is a valid answer here; when there is one, at least one controller must stand behind
  // it.
  if (real) {
    EXPECT_GT(real->controllers, 0);
  }
}

}  // namespace host_snapshot_test
