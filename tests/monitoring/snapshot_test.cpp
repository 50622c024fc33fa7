/*
 * Checks how nvidia-smi output becomes GPU snapshots, from single fields up to whole queries. The
 * first tests cover PCI addresses and numbers, the next ones rows parsed from text, and the later
 * ones run a scripted nvidia-smi. The last tests cover the combined start query, whose one output
 * has to serve both the inventory and the telemetry. Its inventory part is compared with the
 * inventory's own reader, and its snapshots are present only when the reading is complete.
 */
#include "monitoring/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "environment/gpu_inventory.hpp"
#include "support/fake_tools.hpp"

namespace snapshot_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::testing_support::FakeTools;

TEST(PciAddress, NormalisedForms) {
  // An eight-zero domain is dropped while a four-digit one stays, and a missing function is filled
  // in only when there is a domain: "0000:3B:00" gains ".0" but "3B:00" does not. Bytes that are
  // not valid text are removed. The literal holding them is split because a hex escape would
  // otherwise swallow the digits "00" that follow it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"00000000:3B:00.0", "3b:00.0"},
      {"0000:3B:00", "0000:3b:00.0"},
      {"0000:3b:00.0", "0000:3b:00.0"},
      {"3B:00", "3b:00"},
      {"00000000:AF:00.0\n", "af:00.0"},
      {"0000:3B:\xff\xfe"
       "00.0",
       "0000:3b:00.0"},
      {"[N/A]", "[n/a]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_pci_address(in), out) << in;
  // Null gives the empty string and a number its decimal text; only then do the same rules apply
  // as for text.
  EXPECT_EQ(normalize_pci_value(Json(nullptr)), "");
  EXPECT_EQ(normalize_pci_value(Json(7)), "7");
  EXPECT_EQ(normalize_pci_value(Json("0000:3B:00")), "0000:3b:00.0");
}

TEST(PciAddress, CanonicalKeyJoinsKernelAndInventoryForms) {
  // The kernel writes a four-digit domain without the function, the inventory an eight-digit
  // domain with it: both must meet on one key.
  for (const char* form : {"00000000:3B:00.0", "0000:3b:00", "0000:3B:00.0", "3b:00", " 3B:00.0 "}) {
    EXPECT_EQ(canonical_pci_key(form), "0000:3b:00.0") << form;
  }
  // Only missing parts are filled in. A domain or function that is present survives, even a
  // five-digit domain, so GPUs in different domains keep separate keys. Placeholders and empty
  // text gain no invented address.
  EXPECT_EQ(canonical_pci_key("0001:3b:00.1"), "0001:3b:00.1");
  EXPECT_EQ(canonical_pci_key("10000:3b:00.0"), "10000:3b:00.0");
  EXPECT_EQ(canonical_pci_key("[N/A]"), "[n/a]");
  EXPECT_EQ(canonical_pci_key(""), "");
}

TEST(ShellNumeric, Fields) {
  // The whole field must be a decimal number once spaces and enclosing brackets are gone: "[42]"
  // gives 42, while "45 %" and "0x1A" give nothing. An absent field and a blank one end alike.
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"[N/A]", std::nullopt},
      {"N/A", std::nullopt},
      {"n/a", std::nullopt},
      {"[Not Supported]", std::nullopt},
      {"45 %", std::nullopt},
      {"0x1A", std::nullopt},
      {"42", 42.0},
      {" 42 ", 42.0},
      {"[42]", 42.0},
      {"-5", -5.0},
      {"1e3", 1000.0},
      {"250.12", 250.12},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(shell_numeric(in ? std::optional<std::string_view>(*in) : std::nullopt), out) << in.value_or("null");
  }
  // Infinity is accepted as a number, so a value that is present is not necessarily finite.
  EXPECT_TRUE(std::isinf(*shell_numeric("inf")));
}

TEST(ShellSnapshot, ParsesRows) {
  auto snaps = parse_shell_gpu_snapshot("0, 00000000:3B:00.0, 45, 87, 512, 960, 250.12, 700.00, 0x4, 0, 0");
  ASSERT_EQ(snaps.size(), 1u);
  // Comparing the dumped text also fixes the key order and the number types: readings are floating
  // point (45.0), while the ECC counts are integers (0).
  EXPECT_EQ(corvane::common::dumps(snaps[0]),
            R"({"index": 0, "pci_bus_id": "3b:00.0", "temperature_c": 45.0, "util_gpu": 87.0, )"
            R"("memory_used_mb": 512.0, "memory_total_mb": 960.0, "power_draw_w": 250.12, "power_limit_w": 700.0, )"
            R"("throttle_reasons_text": "0x4", "ecc_corrected": 0, "ecc_uncorrected": 0, "nvlink_errors": {}})");

  auto unsupported = parse_shell_gpu_snapshot(
      "1, 00000000:3C:00.0, [N/A], [N/A], [N/A], [N/A], [N/A], [N/A], Not Active, [Not Supported], [Not Supported]");
  ASSERT_EQ(unsupported.size(), 1u);
  for (const char* key : {"temperature_c", "util_gpu", "memory_used_mb", "memory_total_mb", "power_draw_w",
                          "power_limit_w", "ecc_corrected", "ecc_uncorrected"}) {
    // Uses at(), which throws on an absent key. The plain index operator would insert a null and
    // pass even if the parser had left the key out.
    EXPECT_TRUE(unsupported[0].at(key).is_null()) << key;
  }
  EXPECT_EQ(unsupported[0]["index"], 1);
  EXPECT_EQ(unsupported[0]["throttle_reasons_text"], "Not Active");
}

TEST(ShellSnapshot, LineShapes) {
  // Ten fields are the least a row may have. Here the eleventh, the uncorrected ECC count, is
  // absent and reads as null, and the corrected count 3.7 is cut to 3.
  const std::string ten = "0, 00000000:3B:00.0, 45, 87, 512, 960, 250, 700, 0x0, 3.7";
  auto snaps = parse_shell_gpu_snapshot(ten + "\n\n" + "1, 3C:00.0, 1, 2, 3, 4, 5, 6, x, 0, 0, 99\n" +
                                        "2, 3D:00.0, 1, 2, 3, 4, 5, 6, x\n" +          // nine fields: skipped
                                        "GPU, 3E:00.0, 1, 2, 3, 4, 5, 6, x, 0, 0\n");  // no index: skipped
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["ecc_corrected"], 3);
  EXPECT_TRUE(snaps[0]["ecc_uncorrected"].is_null());
  EXPECT_EQ(snaps[1]["index"], 1);
  // The twelfth field, 99, is ignored and adds no key: eleven keys come from the fields and one is
  // the empty nvlink_errors.
  EXPECT_EQ(snaps[1].size(), 12u);
  EXPECT_FALSE(snaps[1].contains("throttle_reasons"));
}

TEST(ShellSnapshot, RunsTheToolAndRetriesTheOlderFieldName) {
  FakeTools tools;
  // The script answers by the field names in its arguments: the newer name fails with exit code 2
  // and the older one prints two rows. Two snapshots can therefore only come from a second query.
  tools.add("nvidia-smi", R"(
case "$*" in
  *clocks_event_reasons*) echo "Field \"clocks_event_reasons.active\" is not a valid field to query." >&2; exit 2 ;;
  *clocks_throttle_reasons*) printf '0, 00000000:3B:00.0, 45, 87, 512, 960, 250, 700, 0x4, 0, 0\n1, 00000000:3C:00.0, 46, 88, 512, 960, 251, 700, 0x0, 0, 0\n' ;;
esac)");
  auto env = tools.activate();
  auto snaps = build_shell_gpu_snapshot();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1]["pci_bus_id"], "3c:00.0");

  // The row itself is well formed, so the empty result comes from exit code 3: output of a failed
  // query is not used.
  tools.add("nvidia-smi", "echo '0, 3B:00.0, 45, 87, 512, 960, 250, 700, 0x4, 0, 0'; exit 3");
  EXPECT_TRUE(build_shell_gpu_snapshot().empty());
  tools.add("nvidia-smi", "exit 0");
  EXPECT_TRUE(build_shell_gpu_snapshot().empty());
}

// A host without nvidia-smi gets no shell started for it; one with it is asked through the shell.
TEST(ShellSnapshot, NoShellIsStartedForAToolThatIsNotThere) {
  FakeTools tools;
  const auto started = tools.root() / "shells";
  // The shell the snapshot would start: it notes each start and says the tool is not found.
  tools.add_python("bash", "import sys\nopen(" + nlohmann::json(started.string()).dump() +
                               ", 'a').write('started\\n')\nsys.exit(127)\n");
  tools.only_fakes_on_path();
  auto env = tools.activate();
  // Reopens the log on each call to see later starts. Before the first start there is no file, and
  // the failed stream reads as an empty string.
  const auto starts = [&] {
    std::ifstream in(started);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(build_shell_gpu_snapshot().empty());
  EXPECT_EQ(starts(), "");
  tools.add("nvidia-smi", "exit 0");
  EXPECT_TRUE(build_shell_gpu_snapshot().empty());
  // Exactly one start: when the shell reports 127, the query is not repeated with the older field
  // name.
  EXPECT_EQ(starts(), "started\n");
}

// One GPU's answers to every field of the two queries a run starts with.
std::map<std::string, std::string> start_gpu(int index, const std::string& name, const std::string& temperature,
                                             const std::string& reasons) {
  // GPU 1 carries the values the tool could not read. Both clock reason names give the same
  // answer, so the result does not depend on which one was accepted.
  return {{"index", std::to_string(index)},
          {"name", name},
          {"temperature.gpu", temperature},
          {"driver_version", "550.54.15"},
          {"pci.bus_id", "00000000:" + std::to_string(18 + index) + ":00.0"},
          {"uuid", "GPU-5fd1a3c2-000" + std::to_string(index)},
          {"utilization.gpu", "97"},
          {"memory.used", "61234"},
          {"memory.total", "81559"},
          {"power.draw", index == 1 ? "[N/A]" : "512.31"},
          {"power.limit", "700.00"},
          {"clocks_event_reasons.active", reasons},
          {"clocks_throttle_reasons.active", reasons},
          {"ecc.errors.corrected.volatile.total", "3"},
          {"ecc.errors.uncorrected.volatile.total", index == 1 ? "[Unknown Error]" : "0"}};
}

// The one query a run starts with reads as the inventory's and the telemetry's own queries read
// the same tool: a name with commas, values the tool could not read, an older driver that
// refuses the newer clock reasons' name. A tool that takes the inventory's fields only leaves the
// reading to the telemetry.
TEST(StartReading, ReadsAsTheInventoryAndTheShellQueryDo) {
  const std::vector<std::map<std::string, std::string>> gpus = {
      start_gpu(0, "NVIDIA H100 80GB HBM3", "41", "0x0000000000000000"),
      start_gpu(1, "NVIDIA A100-SXM4-80GB, rev. 2", "[N/A]", "0x0000000000000004"),
      start_gpu(2, "Tesla, V100, 32GB", "95", "Not Active")};
  struct Case {
    std::vector<std::string> refused;
    bool whole_reading;
  };
  // Refusing the newer reasons name still yields a whole reading, through the older name. The
  // refused ECC field has no such substitute, so the snapshots are absent while the inventory is
  // still filled.
  for (const Case& c : {Case{{}, true}, Case{{"clocks_event_reasons.active"}, true},
                        Case{{"ecc.errors.uncorrected.volatile.total"}, false}}) {
    SCOPED_TRACE(c.refused.empty() ? "every field" : c.refused.front());
    FakeTools tools;
    tools.add("nvidia-smi", corvane::testing_support::nvidia_smi_query_fake(gpus, c.refused));
    auto env = tools.activate();
    const StartReading start = read_start_reading();
    EXPECT_EQ(start.gpus, corvane::environment::detect_gpu_inventory());
    ASSERT_EQ(start.gpus.size(), 3U);
    EXPECT_EQ(start.gpus[0].temperature_c, 41.0);
    ASSERT_EQ(start.snapshots.has_value(), c.whole_reading);
    if (c.whole_reading) {
      EXPECT_EQ(Json(*start.snapshots), Json(build_shell_gpu_snapshot()));
    }
  }
}

// Only a whole reading of every GPU row stands for the telemetry's own query; lines that are
// no GPU's row are skipped as both readers skip them.
TEST(StartReading, ARowShortOfFieldsLeavesTheReadingToTheTelemetry) {
  // Fourteen fields: the first six are those of the inventory and the other eight belong to the
  // telemetry.
  const std::string whole = "0, H100, 41, 550, 00000000:3B:00.0, GPU-a, 97, 512, 81920, 70, 700, 0x0, 0, 0";
  // One short row discards the snapshots of every GPU, including the complete first row. Output
  // without any GPU row gives no snapshots at all, as opposed to an empty list.
  const std::pair<std::string, bool> cases[] = {
      {whole + "\n", true},
      {"WARNING: infoROM is corrupted at gpu 0000:3B:00.0\n" + whole + "\n\n", true},
      {whole + "\n1, H100, 40, 550, 00000000:3C:00.0, GPU-b\n", false},
      {"0, H100, 41, 550, 00000000:3B:00.0, GPU-a\n", false},
      {"No devices were found\n", false},
  };
  for (const auto& [output, whole_reading] : cases) {
    SCOPED_TRACE(output);
    const StartReading start = parse_start_reading(output);
    EXPECT_EQ(start.gpus, corvane::environment::parse_nvidia_inventory(output));
    ASSERT_EQ(start.snapshots.has_value(), whole_reading);
    if (whole_reading) {
      ASSERT_EQ(start.snapshots->size(), 1U);
      EXPECT_EQ((*start.snapshots)[0]["pci_bus_id"], "3b:00.0");
      // Memory total is the ninth field here but the sixth in the shell query, so this catches
      // columns read at the wrong offset.
      EXPECT_EQ((*start.snapshots)[0]["memory_total_mb"], 81920.0);
    }
  }
}

}  // namespace snapshot_test
