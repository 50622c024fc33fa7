/*
 * Tests the readers of a host's memory, pressure and network figures against small fake trees of
 * proc and sys files. A test writes the files below a temporary directory and passes that
 * directory as the root, so the reader looks there and not at the real machine. Results are mostly
 * compared whole, which also catches a key that should have been left out. Missing memory or
 * pressure files must give an empty result, not an error. A few checks run on the real machine and
 * compare with system calls or check the shape of the answer.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "environment/host_memory.hpp"
#include "environment/network_interfaces.hpp"
#include "support/tempdir.hpp"

namespace host_readings_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::TempDir;

TEST(ProcMeminfo, ParsesFieldsAndSkipsMalformedLines) {
  TempDir root;
  // The second MemTotal replaces the first, so 42 wins. "Second: colon: 7 kB" is dropped because
  // the text after its first colon does not start with a number. A leading space stays in the key,
  // 1_000 reads as 1000, and the two bytes that are not UTF-8 vanish from the key.
  root.write("proc/meminfo",
             "MemTotal:       263842880 kB\n"
             "MemAvailable:   198765432 kB\n"
             "HugePages_Total:       0\n"
             "Committed_AS:   -12 kB\n"
             "NoColonHere 12 kB\n"
             "Empty:\n"
             "Word:    abc kB\n"
             "Decimal:  1.5 kB\n"
             "Second: colon: 7 kB\n"
             " Leading: 5 kB\n"
             "Under: 1_000 kB\n"
             "MemTotal: 42 kB\n"
             "Bad\xff\xfeUtf8: 9 kB\n");
  const env::MemInfo expected = {{"MemTotal", 42},       {"MemAvailable", 198765432},
                                 {"HugePages_Total", 0}, {"Committed_AS", -12},
                                 {" Leading", 5},        {"Under", 1000},
                                 {"BadUtf8", 9}};
  EXPECT_EQ(env::read_proc_meminfo(root.path()), expected);

  TempDir empty;
  EXPECT_TRUE(env::read_proc_meminfo(empty.path()).empty());
  fs::create_directories(empty.path() / "proc" / "meminfo");  // exists but cannot be read
  EXPECT_TRUE(env::read_proc_meminfo(empty.path()).empty());
}

TEST(ProcPressure, NestsResourcesKindsAndFields) {
  TempDir root;
  root.write("proc/pressure/cpu",
             "some avg10=1.50 avg60=0.75 avg300=0.10 total=123456\n"
             "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  // The later avg10 wins (0.5), and junk, x=1=2 and y=abc are dropped without losing the rest of
  // the line. Neither "full" line has a usable field, so that kind is left out.
  root.write("proc/pressure/memory",
             "some avg10=0.25 junk avg10=0.50 x=1=2 y=abc\n"
             "full\n"
             "\n"
             "full nothing here\n");
  root.write("proc/pressure/io", "some\nfull a=b\n");  // no kind survives: resource left out
  const Json got = env::read_pressure_snapshot(root.path());
  const Json expected = Json::parse(R"({
    "cpu": {"some": {"avg10": 1.5, "avg60": 0.75, "avg300": 0.1, "total": 123456.0},
            "full": {"avg10": 0.0, "avg60": 0.0, "avg300": 0.0, "total": 0.0}},
    "memory": {"some": {"avg10": 0.5}}
  })");
  EXPECT_EQ(got, expected);
  // JSON equality treats 123456 and 123456.0 as equal, so the float type needs its own check.
  EXPECT_TRUE(got["cpu"]["full"]["total"].is_number_float());
  EXPECT_EQ(got.begin().key(), "cpu");

  // No io file: cpu and memory only; an unreadable file is skipped alone.
  TempDir partial;
  partial.write("proc/pressure/memory", "some avg10=2.00\n");
  partial.write("proc/pressure/cpu", "full avg10=1.00\n");
  // A directory in the file's place exists but cannot be read as text.
  fs::create_directories(partial.path() / "proc/pressure/io");
  const Json two = env::read_pressure_snapshot(partial.path());
  EXPECT_EQ(two, Json::parse(R"({"cpu": {"full": {"avg10": 1.0}}, "memory": {"some": {"avg10": 2.0}}})"));

  TempDir none;  // pressure absent
  EXPECT_EQ(env::read_pressure_snapshot(none.path()), Json::object());
}

TEST(OsMemory, PageSizeTimesPagesInGibibytes) {
  // 4096 * 4194304 is 2^34 bytes, which is 16 GiB; 393216 pages give 1.5. The third case has no
  // short decimal form and would show any rounding.
  EXPECT_EQ(env::memory_gb_from_pages(4096, 4194304), 16.0);
  EXPECT_EQ(env::memory_gb_from_pages(4096, 393216), 1.5);
  EXPECT_DOUBLE_EQ(*env::memory_gb_from_pages(4096, 1000001), 1000001.0 * 4096 / 1073741824.0);
  EXPECT_EQ(env::memory_gb_from_pages(std::nullopt, 10), std::nullopt);
  EXPECT_EQ(env::memory_gb_from_pages(4096, std::nullopt), std::nullopt);

  // This machine: the figure the system reports, unrounded.
  const auto real = env::os_memory_gb();
  ASSERT_TRUE(real.has_value());
  EXPECT_DOUBLE_EQ(*real, static_cast<double>(sysconf(_SC_PAGE_SIZE)) * sysconf(_SC_PHYS_PAGES) / 1073741824.0);
}

TEST(NetworkInterfaces, ReadsEachKeyOnlyWhenItParses) {
  TempDir root;
  auto iface = [&](const std::string& name, const std::string& file, const std::string& text) {
    root.write("sys/class/net/" + name + "/" + file, text);
  };
  iface("lo", "operstate", "unknown\n");
  // The name merely begins with "lo", yet it is skipped like the loopback itself.
  iface("lo0x", "mtu", "1500\n");
  iface("eth2", "operstate", "up\n");
  iface("eth2", "carrier", "1\n");
  iface("eth2", "mtu", "9000\n");
  iface("eth2", "speed", "100000\n");
  iface("eth2", "statistics/rx_errors", "3\n");
  iface("eth2", "statistics/tx_errors", "0\n");
  iface("eth2", "statistics/rx_dropped", "n/a\n");
  iface("eth2", "statistics/tx_dropped", "17\n");
  iface("eth10", "operstate", "down\n");
  // A negative speed is left out of the record, while the 0 of ib0 below is kept.
  iface("eth10", "speed", "-1\n");
  iface("eth10", "mtu", "1500\n");
  fs::create_directories(root.path() / "sys/class/net/eth10/carrier");  // cannot be read
  iface("ib0", "operstate", "\n");
  iface("ib0", "speed", "0\n");
  // The literal is split because a hex escape takes in all hex digits after it, so the 5 would
  // become part of the escape. The stray byte is dropped and 5 is read.
  iface("ib0", "statistics/rx_errors",
        "\xff"
        "5\n");
  root.write("sys/class/net/bonding_masters", "bond0\n");  // a plain file among the interfaces

  // Names sort as text, so eth10 comes before eth2. An entry with nothing readable still gets a
  // record with its name.
  const Json expected = Json::parse(R"([
    {"name": "bonding_masters"},
    {"name": "eth10", "operstate": "down", "mtu": 1500},
    {"name": "eth2", "operstate": "up", "carrier": 1, "mtu": 9000, "speed_mbps": 100000,
     "rx_errors": 3, "tx_errors": 0, "tx_dropped": 17},
    {"name": "ib0", "speed_mbps": 0, "rx_errors": 5}
  ])");
  EXPECT_EQ(env::network_interface_snapshot(root.path()), expected);

  TempDir loopback_only;
  loopback_only.write("sys/class/net/lo/mtu", "65536\n");
  EXPECT_EQ(env::network_interface_snapshot(loopback_only.path()), Json::array());
}

TEST(NetworkInterfaces, WithoutSysClassNetUsesTheInterfaceIndex) {
  TempDir root;  // no sys/class/net
  Json expected = Json::array();
  struct if_nameindex* list = if_nameindex();
  ASSERT_NE(list, nullptr);
  // The array ends with an entry whose name is null. Names are copied into the JSON before the
  // list is freed, and their order is the system's own.
  for (auto* it = list; it->if_name != nullptr; ++it) {
    if (std::string(it->if_name).rfind("lo", 0) != 0) expected.push_back(Json{{"name", it->if_name}});
  }
  if_freenameindex(list);
  EXPECT_EQ(env::network_interface_snapshot(root.path()), expected);
}

TEST(NetworkInterfaces, RealMachineSmoke) {
  const Json list = env::network_interface_snapshot();
  ASSERT_TRUE(list.is_array());
  std::string previous;
  for (const Json& record : list) {
    const std::string name = record.at("name");
    EXPECT_NE(name.rfind("lo", 0), 0u) << name;
    // Strictly ascending, so a repeated name fails too; the empty start value lets the first name
    // pass.
    EXPECT_LT(previous, name);
    previous = name;
    if (record.contains("speed_mbps")) {
      EXPECT_GE(record["speed_mbps"].get<std::int64_t>(), 0);
    }
  }
}

}  // namespace host_readings_test
