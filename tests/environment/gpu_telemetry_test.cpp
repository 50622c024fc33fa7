/*
 * Checks how reports from nvidia-smi, amd-smi and rocm-smi become GpuTelemetry records, and how
 * the detection call picks among the three tools. The parser tests hand a CSV string or parsed
 * JSON straight to a parser and compare whole records, so a field that should have stayed empty
 * fails a case just as a wrong number does. Many of them are tables whose expected record is a
 * small base record with a few fields changed. The detection tests register fake tools, activate
 * them, run the detection and then look at the resulting GPUs, the recorded command lines or the
 * time taken. The parser tables thus fix the meaning of a report, and the detection tables fix
 * which report is used.
 */
#include "environment/gpu_telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "amd_smi_samples.hpp"
#include "common/json.hpp"
#include "environment/process.hpp"
#include "gpu_print.hpp"
#include "gpu_samples.hpp"
#include "support/fake_tools.hpp"

namespace gpu_telemetry_test {

namespace env = corvane::environment;
namespace samples = corvane::gpu_samples;
using corvane::common::Json;
using corvane::common::parse_json;
using corvane::testing_support::FakeOutput;
using corvane::testing_support::FakeTools;
using env::GpuTelemetry;

namespace {

// The 64-bit type matters for the products below: 81559 * MiB is 85520809984, which does not fit
// in 32 bits.
constexpr std::int64_t MiB = 1024 * 1024;

// Base record for the AMD cases. Fields not set here keep their defaults, so comparing with it
// also asserts that the parser filled in nothing else. The default name is the one expected when a
// report gives no name.
GpuTelemetry amd(std::int64_t index, std::string name = "AMD GPU") {
  return GpuTelemetry{.index = index, .name = std::move(name), .vendor = "amd"};
}

// Takes the record by value and changes the copy, so a shared base such as `idle` or `six` stays
// as it was for the next case. The change is a callable that receives the copy by reference.
template <typename Change>
GpuTelemetry with(GpuTelemetry t, Change change) {
  change(t);
  return t;
}

// Reduces records to vendor and index, in their original order, for tests where it matters which
// GPUs were found and in what sequence but not what they read.
std::vector<std::pair<std::string, std::int64_t>> vendor_indexes(const std::vector<GpuTelemetry>& samples) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& s : samples) out.emplace_back(s.vendor, s.index);
  return out;
}

}  // namespace

// Compares the first and last GPU of the sample in full; the six between them are covered by the
// count alone.
TEST(NvidiaTelemetry, ReadsAnH100Node) {
  auto gpus = env::parse_nvidia_telemetry(samples::h100_telemetry_csv());
  ASSERT_EQ(gpus.size(), 8u);
  // Zero is not treated alike in all columns: 0 MiB of used memory becomes an empty field, while 0
  // % utilization and ECC counts of 0 stay as real zeros. Designated initializers must follow the
  // declaration order of the members, so a field added to this list has to go in its proper place.
  const GpuTelemetry idle{.index = 0,
                          .name = "NVIDIA H100 80GB HBM3",
                          .vendor = "nvidia",
                          .uuid = samples::kH100Uuid[0],
                          .temperature_c = 33.0,
                          .power_watts = 71.45,
                          .power_limit_watts = 700.0,
                          .sm_clock_mhz = 345.0,
                          .mem_clock_mhz = 2619.0,
                          .memory_used_bytes = std::nullopt,  // 0 MiB in use reads as no value
                          .memory_total_bytes = 81559 * MiB,
                          .gpu_utilization_pct = 0.0,
                          .mem_utilization_pct = 0.0,
                          .pcie_link_gen = 5,
                          .pcie_link_width = 16,
                          .fan_speed_pct = std::nullopt,  // "[N/A]" on SXM boards
                          .ecc_ce_volatile_total = 0,
                          .ecc_ue_volatile_total = 0,
                          .ecc_ce_aggregate_total = 0,
                          .ecc_ue_aggregate_total = 0};
  EXPECT_EQ(gpus[0], idle);
  // The busy GPU is described by its differences from the idle one. What is not listed, such as
  // the power limit, the memory clock and the PCIe link, must therefore be equal on both.
  EXPECT_EQ(gpus[7], with(idle, [](GpuTelemetry& t) {
              t.index = 7;
              t.uuid = samples::kH100Uuid[7];
              t.temperature_c = 67.0;
              t.power_watts = 611.87;
              t.sm_clock_mhz = 1980.0;
              t.memory_used_bytes = 74213 * MiB;
              t.gpu_utilization_pct = 97.0;
              t.mem_utilization_pct = 61.0;
              // The aggregate count is 3 while the volatile one stays 0 from `idle`, so a mix-up
              // of those two columns would show here.
              t.ecc_ce_aggregate_total = 3;
            }));
}

// Runs the same text through both conversions. The real reading takes the number as written, and
// the count cuts it towards zero: "4.9" gives 4.9 and 4, "-0.5" gives -0.5 and 0. Text with a
// unit, such as "12 W", is no value for either, which is why the query asks for output without
// units. Infinity, NaN and 1e30 are readings but not counts, since no 64-bit integer can hold
// them.
TEST(NvidiaTelemetry, ReadingConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // `real` is what the floating-point reading must give for `text` and `count` what the integer
  // reading must give; an empty optional means the text holds no value.
  struct Case {
    const char* text;
    std::optional<double> real;
    std::optional<std::int64_t> count;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"[N/A]", std::nullopt, std::nullopt},
      {"N/A", std::nullopt, std::nullopt},
      {"Unknown", std::nullopt, std::nullopt},
      {"n/a", std::nullopt, std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
      {"[Not Supported]", std::nullopt, std::nullopt},
      {"12 W", std::nullopt, std::nullopt},
      {"41", 41.0, 41},
      {" 7 ", 7.0, 7},
      {"4.9", 4.9, 4},
      {"-0.5", -0.5, 0},
      {"0", 0.0, 0},
      {"-3.5e2", -350.0, -350},
      {"inf", inf, std::nullopt},
      {"1e30", 1e30, std::nullopt},
      {"nan", nan, std::nullopt},
  };
  for (const auto& c : cases) {
    auto real = env::nvidia_reading(c.text);
    // NaN is unequal to itself, so comparing the optionals would fail even for a correct result.
    // This branch asks instead that a value is present and that it is NaN.
    if (c.real && std::isnan(*c.real)) {
      EXPECT_TRUE(real && std::isnan(*real)) << c.text;
    } else {
      EXPECT_EQ(real, c.real) << c.text;
    }
    EXPECT_EQ(env::nvidia_count(c.text), c.count) << c.text;
  }
}

// Columns are found by position. The first six are required, later ones may be missing from the
// end, and those past the nineteenth are ignored.
TEST(NvidiaTelemetry, LineShapes) {
  // The four ECC columns hold 1, 2, 3 and 4, so exchanging two of them would change the record.
  // The memory columns are in MiB: the 1 in the ninth column becomes 1048576 bytes.
  const std::string all19 =
      "2, NVIDIA H100 80GB HBM3, GPU-x, 40, 100.5, 700, 1410, 2619, 1, 81559, 12, 3, 4, 16, 30, 1, 2, 3, 4";
  const GpuTelemetry full{.index = 2,
                          .name = "NVIDIA H100 80GB HBM3",
                          .vendor = "nvidia",
                          .uuid = "GPU-x",
                          .temperature_c = 40.0,
                          .power_watts = 100.5,
                          .power_limit_watts = 700.0,
                          .sm_clock_mhz = 1410.0,
                          .mem_clock_mhz = 2619.0,
                          .memory_used_bytes = MiB,
                          .memory_total_bytes = 81559 * MiB,
                          .gpu_utilization_pct = 12.0,
                          .mem_utilization_pct = 3.0,
                          .pcie_link_gen = 4,
                          .pcie_link_width = 16,
                          .fan_speed_pct = 30.0,
                          .ecc_ce_volatile_total = 1,
                          .ecc_ue_volatile_total = 2,
                          .ecc_ce_aggregate_total = 3,
                          .ecc_ue_aggregate_total = 4};
  // What the shortest accepted line yields: index, name, uuid, temperature, power and power limit.
  // With one column fewer, the "five columns skipped" case expects no record at all.
  const GpuTelemetry six{.index = 2,
                         .name = "NVIDIA H100 80GB HBM3",
                         .vendor = "nvidia",
                         .uuid = "GPU-x",
                         .temperature_c = 40.0,
                         .power_watts = 100.5,
                         .power_limit_watts = 700.0};
  // `what` names the case in a failure message, because the output text itself can span several
  // lines.
  struct Case {
    const char* what;
    std::string output;
    std::vector<GpuTelemetry> expected;
  };
  // Some rows depend on the order of steps. Used memory of 0.5 MiB must give 524288 bytes, so
  // scaling comes before the cut to an integer. An empty uuid is no value, but "[N/A]" is kept as
  // text. A link width of -0.5 is cut to 0 and kept, whereas a memory total of 0 is dropped. The
  // index is stricter than other integers: "1.5" discards the line instead of becoming 1, while -1
  // is accepted. In the last row a lone carriage return also ends a line.
  const std::vector<Case> cases = {
      {"19 columns", all19, {full}},
      {"extra columns ignored", all19 + ", 99, x", {full}},
      {"spaces around values",
       "2 ,NVIDIA H100 80GB HBM3,GPU-x ,40,100.5 ,  700,1410,2619,1,81559,12,3,4,16,30,1,2,3,4",
       {full}},
      {"six columns", "2, NVIDIA H100 80GB HBM3, GPU-x, 40, 100.5, 700", {six}},
      {"nine columns",
       "2, NVIDIA H100 80GB HBM3, GPU-x, 40, 100.5, 700, 1410, 2619, 1",
       {with(six,
             [](GpuTelemetry& t) {
               // Nine columns end with used memory, so the total is absent and its field stays
               // empty, although the used amount is read.
               t.sm_clock_mhz = 1410.0;
               t.mem_clock_mhz = 2619.0;
               t.memory_used_bytes = MiB;
             })}},
      {"five columns skipped", "2, NVIDIA H100 80GB HBM3, GPU-x, 40, 100.5", {}},
      {"markers and empties",
       "2, , , [N/A], N/A, Unknown, , [Not Supported], [N/A], 0, , , [N/A], [N/A], [N/A], [N/A], [N/A], , ",
       {GpuTelemetry{.index = 2, .name = "", .vendor = "nvidia"}}},
      {"[N/A] uuid kept",
       "2, NVIDIA H100 80GB HBM3, [N/A], 40, 100.5, 700",
       {with(six, [](GpuTelemetry& t) { t.uuid = "[N/A]"; })}},
      {"memory conversions",
       "2, NVIDIA H100 80GB HBM3, GPU-x, 40, 100.5, 700, , , 0.5, 0",
       {with(six, [](GpuTelemetry& t) { t.memory_used_bytes = MiB / 2; })}},
      {"integer readings truncate",
       "2, N, , , , , , , , , , , 4.9, -0.5, , 0, 7.2",
       {GpuTelemetry{.index = 2,
                     .name = "N",
                     .vendor = "nvidia",
                     .pcie_link_gen = 4,
                     .pcie_link_width = 0,
                     .ecc_ce_volatile_total = 0,
                     .ecc_ue_volatile_total = 7}}},
      {"non-finite integer readings",
       "2, N, , , , , , , inf, nan, , , nan, inf",
       {GpuTelemetry{.index = 2, .name = "N", .vendor = "nvidia"}}},
      {"bad index lines skipped, order kept",
       "[N/A], a, , , , \n1.5, b, , , , \nindex, name, uuid, t, p, l\n\n \r\n3, c, , , , \r-1, d, , , , ",
       {GpuTelemetry{.index = 3, .name = "c", .vendor = "nvidia"},
        GpuTelemetry{.index = -1, .name = "d", .vendor = "nvidia"}}},
  };
  // Comparing the vectors as a whole also checks the number of records and their order, with no
  // separate size check needed before indexing.
  for (const auto& c : cases) {
    EXPECT_EQ(env::parse_nvidia_telemetry(c.output), c.expected) << c.what;
  }
}

// Reads the layout with plain numbers, where memory is already given in bytes and is not scaled.
TEST(AmdSmiMetric, ReadsAnMi300xNode) {
  auto gpus = env::parse_amd_smi_metric(parse_json(samples::mi300x_metric_json()));
  ASSERT_EQ(gpus.size(), 8u);
  // "edge" reads "N/A": the board has no edge sensor, and the hotspot is its temperature.
  EXPECT_EQ(gpus[2], (GpuTelemetry{.index = 2,
                                   .name = "AMD GPU",
                                   .vendor = "amd",
                                   .temperature_c = 78.0,
                                   .power_watts = 689.0,
                                   .power_limit_watts = 750.0,
                                   .sm_clock_mhz = 2100.0,
                                   .mem_clock_mhz = 1300.0,
                                   .memory_used_bytes = 150323855360,
                                   .memory_total_bytes = 205822885888,
                                   .gpu_utilization_pct = 98.0,
                                   .mem_utilization_pct = 41.0}));
  // A count of 0 is left empty by this parser, as the record of GPU 2 above shows by having no ECC
  // fields, so the nonzero count on GPU 5 is what proves that the value is read.
  EXPECT_EQ(gpus[5].ecc_ce_volatile_total, 4);
  EXPECT_EQ(vendor_indexes(gpus),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"amd", 0}, {"amd", 1}, {"amd", 2}, {"amd", 3}, {"amd", 4}, {"amd", 5}, {"amd", 6}, {"amd", 7}}));
}

// Covers which JSON values count as GPUs and where the index comes from. A lone object is one GPU,
// a scalar is none, and non-objects in a list are passed over. An index that cannot be used is
// replaced by the position in the list.
TEST(AmdSmiMetric, EntriesAndIndexes) {
  struct Case {
    const char* json;
    std::vector<std::int64_t> indexes;
  };
  // A numeric 0 in "gpu" counts as no index: it gives way to "gpu_id" 5 in one row, and to
  // position 1 in the row with indexes 1 and 0, which therefore yields 1 twice. The text "0" does
  // count, so an empty entry followed by it gives 0 and 0. Duplicates are kept. The number 2.9 is
  // cut to 2, but the text "1.5" is refused and replaced by the position. The value true reads as
  // 1.
  const std::vector<Case> cases = {
      {"[]", {}},
      {"\"amd-smi\"", {}},
      {"3", {}},
      {"null", {}},
      {"true", {}},
      {"{}", {0}},
      {"[\"x\", {\"gpu\": 3}]", {3}},
      {"[{\"gpu\": 0}, {\"gpu\": 1}]", {0, 1}},
      {"[{\"gpu\": 1}, {\"gpu\": 0}]", {1, 1}},
      {"[{\"gpu\": 0, \"gpu_id\": 5}]", {5}},
      {"[{\"gpu\": \"2\"}]", {2}},
      {"[{}, {\"gpu\": \"0\"}]", {0, 0}},
      {"[{}, {\"gpu\": \"1.5\"}]", {0, 1}},
      {"[{}, {\"gpu\": \"GPU1\"}]", {0, 1}},
      {"[{}, {\"gpu\": {\"id\": 4}}]", {0, 1}},
      {"[{}, {\"gpu\": NaN}]", {0, 1}},
      {"[{}, {\"gpu\": -Infinity}]", {0, 1}},
      {"[{\"gpu\": 2.9}]", {2}},
      {"[{\"gpu\": true}]", {1}},
  };
  // Collects the indexes in the order returned, so a row fails on a reordering as well as on a
  // wrong value.
  for (const auto& c : cases) {
    std::vector<std::int64_t> got;
    for (const auto& s : env::parse_amd_smi_metric(parse_json(c.json))) got.push_back(s.index);
    EXPECT_EQ(got, c.indexes) << c.json;
  }
}

// Readings given as bare numbers or numeric text, without unit objects. Each input is a single
// JSON object, which the parser takes as GPU 0.
TEST(AmdSmiMetric, Readings) {
  struct Case {
    const char* json;
    GpuTelemetry expected;
  };
  // Where a quantity has several keys, a 0 passes the choice on like a missing value: edge 0 with
  // junction 45 gives 45. Where no other key remains, 0 leaves the field empty. A section of the
  // wrong kind, such as a list for "temperature" or text for "power", gives no readings but does
  // no harm to the rest of the record. The uuid is trimmed and a blank one dropped, while the name
  // keeps its spaces and may be empty.
  const std::vector<Case> cases = {
      {R"j({})j", amd(0)},
      {R"j({"name": ""})j", amd(0, "")},
      {R"j({"name": " MI300X "})j", amd(0, " MI300X ")},
      {R"j({"uuid": " 5fff74a1-0000-1000-80fa-18f68e602b8a "})j",
       with(amd(0), [](GpuTelemetry& t) { t.uuid = "5fff74a1-0000-1000-80fa-18f68e602b8a"; })},
      {R"j({"uuid": "   "})j", amd(0)},
      {R"j({"uuid": ""})j", amd(0)},
      {R"j({"temperature": {"edge": 0, "junction": 45}})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 45.0; })},
      // A sensor the board does not have ("N/A") leaves the temperature to the next one.
      {R"j({"temperature": {"edge": "N/A", "junction": 45}})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 45.0; })},
      {R"j({"temperature": {"edge": "51.5"}})j", with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 51.5; })},
      {R"j({"temperature": {"edge": {"value": 45, "unit": "C"}}})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 45.0; })},
      {R"j({"temperature": [45]})j", amd(0)},
      {R"j({"power": "750 W"})j", amd(0)},
      {R"j({"power": {"socket_power": 0, "average": 120.5, "cap": "750"}})j", with(amd(0),
                                                                                   [](GpuTelemetry& t) {
                                                                                     // Socket power of 0 gives way to the average of
                                                                                     // 120.5. The cap arrives as the text "750", which
                                                                                     // reads like the number.
                                                                                     t.power_watts = 120.5;
                                                                                     t.power_limit_watts = 750.0;
                                                                                   })},
      {R"j({"clock": {"sm": 1500, "mem": true}})j", with(amd(0),
                                                         [](GpuTelemetry& t) {
                                                           t.sm_clock_mhz = 1500.0;
                                                           // A JSON true counts as the number 1 here, unlike in
                                                           // the rocm-smi readings, where it is no value.
                                                           t.mem_clock_mhz = 1.0;
                                                         })},
      {R"j({"usage": {"gfx_activity": "37", "umc_activity": 0, "memory_activity": 12}})j",
       with(amd(0),
            [](GpuTelemetry& t) {
              // The umc activity of 0 is passed over, so memory utilization comes from the second
              // key and becomes 12.
              t.gpu_utilization_pct = 37.0;
              t.mem_utilization_pct = 12.0;
            })},
      {R"j({"mem_usage": {"used_vram": 512, "total_vram": 768}})j", with(amd(0),
                                                                         [](GpuTelemetry& t) {
                                                                           // Bare memory numbers are bytes, so 512 stays 512;
                                                                           // scaling applies to values that name a larger unit.
                                                                           t.memory_used_bytes = 512;
                                                                           t.memory_total_bytes = 768;
                                                                         })},
      {R"j({"mem_usage": {"used_vram": 0, "total_vram": "640"}})j",
       with(amd(0), [](GpuTelemetry& t) { t.memory_total_bytes = 640; })},
      {R"j({"mem_usage": {"used_vram": 100.7, "total_vram": {}}})j",
       with(amd(0), [](GpuTelemetry& t) { t.memory_used_bytes = 100; })},
      {R"j({"mem_usage": {"used_vram": null, "total_vram": ""}})j", amd(0)},
      {R"j({"mem_usage": "512"})j", amd(0)},
      {R"j({"ecc": {"correctable": 0, "uncorrectable": 2}})j",
       with(amd(0), [](GpuTelemetry& t) { t.ecc_ue_volatile_total = 2; })},
      {R"j({"ecc": {"correctable": " -3 ", "uncorrectable": false}})j",
       with(amd(0), [](GpuTelemetry& t) { t.ecc_ce_volatile_total = -3; })},
  };
  for (const auto& c : cases) {
    auto gpus = env::parse_amd_smi_metric(parse_json(c.json));
    // Must stop the test on failure, not merely record it, because the next check reads element 0.
    ASSERT_EQ(gpus.size(), 1u) << c.json;
    EXPECT_EQ(gpus[0], c.expected) << c.json;
  }
}

// Memory and ECC counts are stricter than other readings: one that is present but unreadable makes
// the whole call throw instead of leaving a field empty. This holds even when another GPU in the
// list is fine, as in the row where the bad count sits in the second entry.
TEST(AmdSmiMetric, CountsThatFailTheCall) {
  // `wrong_kind` tells which of the two exception types the row expects.
  struct Case {
    const char* json;
    bool wrong_kind;
  };
  // A malformed value is one that cannot become an integer: "283 MB", "1.5", NaN, infinity, or
  // 1e30, which exceeds the 64-bit range. A wrong kind is a list, or a nonempty object without
  // "value", in the count's place. The two meet in {"value": [1]}: the object has the expected
  // form, so its unreadable content makes it malformed. Rows use bare NaN and Infinity, which
  // strict JSON lacks, so parse_json has to accept them.
  const std::vector<Case> cases = {
      {R"j([{"mem_usage": {"used_vram": "283 MB"}}])j", false},
      {R"j([{"mem_usage": {"used_vram": {"value": "lots", "unit": "MB"}}}])j", false},
      {R"j([{"ecc": {"total_correctable_count": {"value": [1]}}}])j", false},
      {R"j([{"mem_usage": {"total_vram": "192 GB"}}])j", false},
      {R"j([{"ecc": {"correctable": "1.5"}}])j", false},
      {R"j([{"ecc": {"uncorrectable": NaN}}])j", false},
      {R"j([{"ecc": {"uncorrectable": Infinity}}])j", false},
      {R"j([{"mem_usage": {"total_vram": 1e30}}])j", false},
      {R"j([{"gpu": 0}, {"mem_usage": {"used_vram": {"used": 283, "unit": "MB"}}}])j", true},
      {R"j([{"ecc": {"correctable": [0]}}])j", true},
      {R"j({"gpu_data": [{"ecc": {"total_uncorrectable_count": {"umc": 1}}}]})j", true},
  };
  for (const auto& c : cases) {
    // Parsed outside the expectation, so that an error from reading the JSON text cannot be taken
    // for the exception under test.
    const Json doc = parse_json(c.json);
    if (c.wrong_kind) {
      EXPECT_THROW(env::parse_amd_smi_metric(doc), env::AmdSmiWrongKind) << c.json;
    } else {
      EXPECT_THROW(env::parse_amd_smi_metric(doc), env::AmdSmiMalformedValue) << c.json;
    }
  }
  // The layout of ROCm 6.1 and later, with its units, is read.
  EXPECT_NO_THROW(env::parse_amd_smi_metric(parse_json(samples::mi300x_metric_json_with_units())));
}

// Readings in the {"value": v, "unit": u} form of ROCm 6.1 and later, converted from the unit
// given; a unit of another quantity, or one not known, is no value (never a wrong number), and
// so is "N/A", counts included.
TEST(AmdSmiMetric, ReadingsInTheirUnits) {
  // The input is one GPU's object, and `expected` is its complete record, so a rejected unit shows
  // up as a record with no readings.
  struct Case {
    const char* json;
    GpuTelemetry expected;
  };
  // These four helpers each give the base AMD record with a single field set. A row using one
  // therefore also asserts that no other field was filled.
  const auto temperature = [](double c) { return with(amd(0), [c](GpuTelemetry& t) { t.temperature_c = c; }); };
  const auto power = [](double w) { return with(amd(0), [w](GpuTelemetry& t) { t.power_watts = w; }); };
  const auto clock = [](double mhz) { return with(amd(0), [mhz](GpuTelemetry& t) { t.sm_clock_mhz = mhz; }); };
  const auto used = [](std::int64_t b) { return with(amd(0), [b](GpuTelemetry& t) { t.memory_used_bytes = b; }); };
  // Memory units step by 1024: 2 GB is 2048 MiB and 1.5 KB is 1536 bytes. Power and clock units
  // step by 1000: 141500 mW is 141.5 W and 2.1 GHz is 2100 MHz. A temperature object without a
  // unit gives nothing, yet an ECC count needs none, and a unit such as "errors" makes that count
  // no value. Key order decides, not size: an edge of 40 wins over a hotspot of 91, which is used
  // when the edge is 0 or "N/A".
  const std::vector<Case> cases = {
      {R"j({"temperature": {"edge": {"value": 36, "unit": "C"}}})j", temperature(36.0)},
      {R"j({"temperature": {"edge": {"value": 36.5, "unit": " C "}}})j", temperature(36.5)},
      {R"j({"temperature": {"edge": {"value": "36", "unit": "C"}}})j", temperature(36.0)},
      {R"j({"temperature": {"edge": {"value": 36, "unit": "°C"}}})j", temperature(36.0)},
      {R"j({"temperature": {"edge": {"value": 309, "unit": "K"}}})j", amd(0)},
      {R"j({"temperature": {"edge": {"value": 36, "unit": "W"}}})j", amd(0)},
      {R"j({"temperature": {"edge": {"value": 36}}})j", amd(0)},
      {R"j({"temperature": {"edge": {"value": "N/A", "unit": "C"}}})j", amd(0)},
      {R"j({"temperature": {"edge": "N/A", "hotspot": {"value": 91, "unit": "C"}, "mem": {"value": 99, "unit": "C"}}})j",
       temperature(91.0)},
      {R"j({"temperature": {"edge": {"value": 0, "unit": "C"}, "hotspot": {"value": 91, "unit": "C"}}})j",
       temperature(91.0)},
      {R"j({"temperature": {"edge": {"value": 40, "unit": "C"}, "hotspot": {"value": 91, "unit": "C"}}})j",
       temperature(40.0)},
      {R"j({"power": {"socket_power": {"value": 141, "unit": "W"}}})j", power(141.0)},
      {R"j({"power": {"socket_power": {"value": 141500, "unit": "mW"}}})j", power(141.5)},
      {R"j({"power": {"socket_power": {"value": 764, "unit": "mV"}}})j", amd(0)},
      {R"j({"power": {"socket_power": "N/A", "average": {"value": 23, "unit": "W"}}})j", power(23.0)},
      {R"j({"power": {"cap": {"value": 750, "unit": "W"}}})j",
       with(amd(0), [](GpuTelemetry& t) { t.power_limit_watts = 750.0; })},
      {R"j({"clock": {"gfx": {"value": 2100, "unit": "MHz"}}})j", clock(2100.0)},
      {R"j({"clock": {"gfx": {"value": 2.1, "unit": "GHz"}}})j", clock(2100.0)},
      {R"j({"clock": {"gfx_0": {"clk": {"value": 132, "unit": "MHz"}, "max_clk": {"value": 2100, "unit": "MHz"}}}})j",
       clock(132.0)},
      {R"j({"clock": {"gfx_0": {"clk": {"value": 132, "unit": "GT/s"}}}})j", amd(0)},
      {R"j({"clock": {"mem_0": {"clk": {"value": 1300, "unit": "MHz"}}}})j",
       with(amd(0), [](GpuTelemetry& t) { t.mem_clock_mhz = 1300.0; })},
      {R"j({"usage": {"gfx_activity": {"value": 98, "unit": "%"}, "umc_activity": "N/A", "memory_activity": 12}})j",
       with(amd(0),
            [](GpuTelemetry& t) {
              // One report may mix forms: the graphics activity is an object with a percent unit,
              // and the memory activity falls from "N/A" to a bare 12.
              t.gpu_utilization_pct = 98.0;
              t.mem_utilization_pct = 12.0;
            })},
      {R"j({"mem_usage": {"used_vram": {"value": 283, "unit": "MB"}}})j", used(283 * MiB)},
      {R"j({"mem_usage": {"used_vram": {"value": 2, "unit": "GB"}}})j", used(2048 * MiB)},
      {R"j({"mem_usage": {"used_vram": {"value": 1.5, "unit": "KB"}}})j", used(1536)},
      {R"j({"mem_usage": {"used_vram": {"value": 296747008, "unit": "B"}}})j", used(296747008)},
      {R"j({"mem_usage": {"used_vram": {"value": 283, "unit": "MHz"}}})j", amd(0)},
      {R"j({"mem_usage": {"used_vram": {"value": 0, "unit": "MB"}}})j", amd(0)},
      {R"j({"mem_usage": {"used_vram": {"value": "N/A", "unit": "MB"}, "total_vram": "N/A"}})j", amd(0)},
      {R"j({"ecc": {"total_correctable_count": 3, "total_uncorrectable_count": 1}})j", with(amd(0),
                                                                                            [](GpuTelemetry& t) {
                                                                                              // Counts under the "total_" names are accepted as
                                                                                              // bare numbers too. The row after this one shows the
                                                                                              // precedence: "correctable" 2 wins over a total of
                                                                                              // 3.
                                                                                              t.ecc_ce_volatile_total =
                                                                                                  3;
                                                                                              t.ecc_ue_volatile_total =
                                                                                                  1;
                                                                                            })},
      {R"j({"ecc": {"correctable": 2, "total_correctable_count": 3}})j",
       with(amd(0), [](GpuTelemetry& t) { t.ecc_ce_volatile_total = 2; })},
      {R"j({"ecc": {"total_correctable_count": "N/A", "total_uncorrectable_count": {"value": 2}}})j",
       with(amd(0), [](GpuTelemetry& t) { t.ecc_ue_volatile_total = 2; })},
      {R"j({"ecc": {"total_uncorrectable_count": {"value": 2, "unit": "errors"}}})j", amd(0)},
  };
  for (const auto& c : cases) {
    // Declared before the assertion because the assignment runs inside the macro's own block; the
    // checks that follow need the result in this scope.
    std::vector<GpuTelemetry> gpus;
    ASSERT_NO_THROW(gpus = env::parse_amd_smi_metric(parse_json(c.json))) << c.json;
    ASSERT_EQ(gpus.size(), 1u) << c.json;
    EXPECT_EQ(gpus[0], c.expected) << c.json;
  }
}

// The whole reports of current releases: a data-centre node in both layouts (the list as such
// and amd-smi 25's {"gpu_data": [...]}), and a workstation board without ECC.
TEST(AmdSmiMetric, CurrentReleasesReports) {
  namespace amd = corvane::amd_smi_samples;
  // One temperature per GPU, in index order. The 78 at position 2 reappears in the full record
  // compared below.
  const std::vector<double> hotspot = {36, 37, 78, 38, 36, 39, 40, 96};
  // Inside this test `amd` names the sample namespace and hides the helper function of the same
  // name, so expected records have to be written out in full.
  const auto bare = env::parse_amd_smi_metric(parse_json(amd::mi300x_metric(amd::Layout::bare_list, hotspot)));
  const auto wrapped = env::parse_amd_smi_metric(parse_json(amd::mi300x_metric(amd::Layout::gpu_data, hotspot)));
  // Once the two results are known to be equal, the checks on `wrapped` speak for the bare list as
  // well.
  EXPECT_EQ(wrapped, bare);
  // Guards the indexing that follows, both into the records and into the eight temperatures.
  ASSERT_EQ(wrapped.size(), 8u);
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    EXPECT_EQ(wrapped[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(wrapped[i].temperature_c, hotspot[i]) << i;
  }
  // Used memory of 143360 MiB is the 150323855360 bytes that the plain layout states directly for
  // the same GPU. No power limit is expected here, in contrast to that layout.
  EXPECT_EQ(wrapped[2], (GpuTelemetry{.index = 2,
                                      .name = "AMD GPU",
                                      .vendor = "amd",
                                      .temperature_c = 78.0,
                                      .power_watts = 689.0,
                                      .sm_clock_mhz = 2100.0,
                                      .mem_clock_mhz = 1300.0,
                                      .memory_used_bytes = 143360 * MiB,
                                      .memory_total_bytes = 196592 * MiB,
                                      .gpu_utilization_pct = 98.0,
                                      .mem_utilization_pct = 41.0}));
  EXPECT_EQ(wrapped[5].ecc_ce_volatile_total, 4);

  // Both layouts must give the same single record. The ECC fields are left out of it, so they have
  // to be empty.
  for (const auto layout : {amd::Layout::bare_list, amd::Layout::gpu_data}) {
    EXPECT_EQ(env::parse_amd_smi_metric(parse_json(amd::radeon_metric(layout, 36))),
              (std::vector<GpuTelemetry>{{.index = 0,
                                          .name = "AMD GPU",
                                          .vendor = "amd",
                                          .temperature_c = 36.0,
                                          .power_watts = 23.0,
                                          .sm_clock_mhz = 27.0,
                                          .mem_clock_mhz = 96.0,
                                          .memory_used_bytes = 431 * MiB,
                                          .memory_total_bytes = 24560 * MiB,
                                          .gpu_utilization_pct = 3.0,
                                          .mem_utilization_pct = 1.0}}));
  }
  // The list inside the wrapper, never the wrapper as one GPU; a wrapper of another form, none.
  EXPECT_TRUE(env::parse_amd_smi_metric(parse_json(R"j({"gpu_data": []})j")).empty());
  // Without a special rule for "gpu_data" this object would pass as one GPU, since a lone object,
  // even {}, otherwise yields a record with index 0.
  EXPECT_TRUE(env::parse_amd_smi_metric(parse_json(amd::keyed_by_number(amd::radeon_metric(amd::Layout::gpu_data, 36))))
                  .empty());
}

// Tests the reading of a single label, which must find a number in text that may carry a unit.
TEST(RocmSmiTelemetry, Readings) {
  struct Case {
    const char* value;  // JSON value of the label, or nullptr for a missing label
    std::optional<double> expected;
  };
  // A unit of C, W or % is tolerated, attached or after a space: "45C" gives 45 and " 142.0 W "
  // gives 142. A number may also follow a word, as in "level 3". With "Mhz" attached there is no
  // reading, with or without brackets. Zero is returned as 0.0 here; passing over it is left to
  // the code that chooses between labels. Booleans and lists give nothing.
  const std::vector<Case> cases = {
      {"45.0", 45.0},
      {"\"45.0\"", 45.0},
      {"\" 142.0 W \"", 142.0},
      {"\"45C\"", 45.0},
      {"\"45.5%W\"", 45.5},
      {"\"level 3\"", 3.0},
      {"\"3: 1300Mhz *\"", std::nullopt},
      {"\"0\"", 0.0},
      {"\"N/A\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"null", std::nullopt},
      {nullptr, std::nullopt},
      {"\"(1300Mhz)\"", std::nullopt},
      {"\"1300Mhz\"", std::nullopt},
      {"\"45 C\"", 45.0},
      {"true", std::nullopt},
      {"[45]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The null test has to come first, because appending a null pointer to a std::string is
    // undefined. A null entry becomes an empty card, which is different from the row whose JSON
    // value is null.
    const Json card = parse_json(c.value ? std::string("{\"k\": ") + c.value + "}" : std::string("{}"));
    EXPECT_EQ(env::rocm_reading(card, "k"), c.expected) << (c.value ? c.value : "missing");
  }
}

TEST(RocmSmiTelemetry, ReadsAnMi300xNode) {
  // For GPU 2 this sample holds the same memory amounts as the amd-smi one but a memory
  // utilization of 73 instead of 41, so results of the two parsers are not interchangeable field
  // by field.
  auto gpus = env::parse_rocm_smi_telemetry(parse_json(samples::mi300x_rocm_json()));
  ASSERT_EQ(gpus.size(), 8u);
  // Clocks are printed as "(2100Mhz)", which gives no reading.
  EXPECT_EQ(gpus[2], (GpuTelemetry{.index = 2,
                                   .name = "AMD Instinct MI300X OAM",
                                   .vendor = "amd",
                                   .uuid = samples::kMi300xSerial[2],
                                   .temperature_c = 78.0,
                                   .power_watts = 689.0,
                                   .memory_used_bytes = 150323855360,
                                   .memory_total_bytes = 205822885888,
                                   .gpu_utilization_pct = 98.0,
                                   .mem_utilization_pct = 73.0,
                                   .pcie_link_gen = 5,
                                   .pcie_link_width = 16,
                                   .ecc_ce_volatile_total = 0,
                                   .ecc_ue_volatile_total = 0}));
  // In contrast to amd-smi, zero counts are kept here: GPU 2 above has 0 in both volatile fields,
  // and GPU 5 has 4.
  EXPECT_EQ(gpus[5].ecc_ce_volatile_total, 4);
}

// The order is that of the key text, so card10 comes before card2, while the index is the number
// taken from the key. A caller cannot assume that a record's position equals its index.
TEST(RocmSmiTelemetry, CardKeysAreSortedAsText) {
  // Of these entries, "system", "Card3", "card" and "cardX" do not have the form of lower-case
  // "card" plus digits, and "card4" holds text instead of an object. None of the five may produce
  // a record.
  const char* report = R"j({"card2": {}, "system": {"Driver version": "6.8.5"}, "card10": {}, "card0": {},
                          "Card3": {}, "card": {}, "cardX": {}, "card4": "text", "card1": {}})j";
  EXPECT_EQ(vendor_indexes(env::parse_rocm_smi_telemetry(parse_json(report))),
            (std::vector<std::pair<std::string, std::int64_t>>{{"amd", 0}, {"amd", 1}, {"amd", 10}, {"amd", 2}}));
  // A list is refused even when it contains a proper card object; cards are looked up as keys of
  // the top-level object.
  for (const char* doc : {"[]", "[{\"card0\": {}}]", "\"card0\"", "7", "{}"}) {
    EXPECT_TRUE(env::parse_rocm_smi_telemetry(parse_json(doc)).empty()) << doc;
  }
}

// Several labels can supply the same field, depending on the release. The rows fix which label
// wins, when a value is passed over for the next label, and how text is converted.
TEST(RocmSmiTelemetry, ChainsAndConversions) {
  struct Case {
    const char* card;
    GpuTelemetry expected;
  };
  // For temperature and correctable errors, a zero is passed over until the last label, whose zero
  // is kept: "Temperature (C)" of 0 gives 0.0, but an edge of 0 alone gives nothing. Used memory
  // of "0" is dropped, yet "0.5" passes and is then cut to 0. The uuid goes by presence: a "Unique
  // ID" that is empty or null still blocks "GPU ID". An empty "Card Series" yields to "Card
  // model", but one of spaces is chosen and trimmed to nothing.
  const std::vector<Case> cases = {
      {R"j({"Temperature (Sensor edge) (C)": "0.0", "Temperature (Sensor junction) (C)": "55.0"})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 55.0; })},
      {R"j({"Temperature (Sensor edge) (C)": "0"})j", amd(0)},
      // Older releases spell the unit in lower case.
      {R"j({"Temperature (Sensor edge) (c)": "77.0", "Temperature (Sensor junction) (c)": "103.0"})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 77.0; })},
      {R"j({"Temperature (Sensor edge) (c)": "0.0", "Temperature (Sensor junction) (c)": "61.0"})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 61.0; })},
      {R"j({"Temperature (Sensor edge) (C)": "0", "Temperature (C)": "0"})j",
       with(amd(0), [](GpuTelemetry& t) { t.temperature_c = 0.0; })},
      {R"j({"GPU Memory ECC Error Count Correctable": "0"})j", amd(0)},
      {R"j({"GPU Memory ECC Error Count Correctable": "0", "Correctable ECC Errors": "0"})j",
       with(amd(0), [](GpuTelemetry& t) { t.ecc_ce_volatile_total = 0; })},
      {R"j({"GPU Memory ECC Error Count Correctable": "3", "Correctable ECC Errors": "9",
           "GPU Memory ECC Error Count Uncorrectable": "1"})j",
       with(amd(0),
            [](GpuTelemetry& t) {
              // The first label's 3 is nonzero, so the 9 under the second label is not consulted;
              // the counts are neither added nor compared.
              t.ecc_ce_volatile_total = 3;
              t.ecc_ue_volatile_total = 1;
            })},
      {R"j({"VRAM Total Used Memory (B)": "0", "VRAM Total Memory (B)": "1024"})j",
       with(amd(0), [](GpuTelemetry& t) { t.memory_total_bytes = 1024; })},
      {R"j({"VRAM Total Used Memory (B)": "0.5", "VRAM Total Memory (B)": "nan"})j",
       with(amd(0), [](GpuTelemetry& t) { t.memory_used_bytes = 0; })},
      {R"j({"PCIe Gen": "4", "PCIe Lanes": "16"})j", with(amd(0),
                                                          [](GpuTelemetry& t) {
                                                            // Link values come as text and are stored as
                                                            // integers. The next row shows that a 0 for either
                                                            // is no value.
                                                            t.pcie_link_gen = 4;
                                                            t.pcie_link_width = 16;
                                                          })},
      {R"j({"pcie_bandwidth": "0", "PCIe Gen": "0", "PCIe Lanes": "0"})j", amd(0)},
      {R"j({"Card Series": "", "Card model": " 0x74a1 "})j", amd(0, "0x74a1")},
      {R"j({"Card Series": "  "})j", amd(0, "")},
      {R"j({"Unique ID": "", "GPU ID": "0x74a1"})j", amd(0)},
      {R"j({"Unique ID": null, "GPU ID": "0x74a1"})j", amd(0)},
      {R"j({"GPU ID": " 0x74a1 "})j", with(amd(0), [](GpuTelemetry& t) { t.uuid = "0x74a1"; })},
      {R"j({"Fan speed (%)": "35%", "Power (W)": "300.0", "Average Graphics Package Power (W)": "0.0"})j",
       with(amd(0),
            [](GpuTelemetry& t) {
              // The average power of 0.0 gives way to "Power (W)", although that label comes first
              // in the JSON; the order of the report does not matter. The percent sign is removed
              // from the fan speed.
              t.fan_speed_pct = 35.0;
              t.power_watts = 300.0;
            })},
      {R"j({"sclk clock speed:": "(1980Mhz)", "GPU Clock Level": "1980 MHz", "mclk clock speed:": "1300",
           "Memory Utilization (%)": "12", "GPU Utilization (%)": "7"})j",
       with(amd(0),
            [](GpuTelemetry& t) {
              // The bracketed clock gives no reading, so the second label is used. Its "1980 MHz"
              // is readable because the unit stands apart from the number.
              t.sm_clock_mhz = 1980.0;
              t.mem_clock_mhz = 1300.0;
              t.gpu_utilization_pct = 7.0;
              t.mem_utilization_pct = 12.0;
            })},
  };
  // The row's card is placed under "card0", which gives the record the index 0 that the base
  // record expects.
  for (const auto& c : cases) {
    auto gpus = env::parse_rocm_smi_telemetry(parse_json(std::string("{\"card0\": ") + c.card + "}"));
    ASSERT_EQ(gpus.size(), 1u) << c.card;
    EXPECT_EQ(gpus[0], c.expected) << c.card;
    EXPECT_FALSE(gpus[0].power_limit_watts);
  }
}

namespace {

// One tool to register for a case: its command name, what it prints and how it exits, and the
// `before` text handed to the recorder. The rows below leave `before` out, so it is empty.
struct Fake {
  std::string name;
  FakeOutput output;
  std::string before;
};

using Calls = std::map<std::string, std::vector<std::vector<std::string>>>;

// The arguments as the tool must receive them. The query is taken from the constant in use, so
// these lists check how it is passed on; its content is fixed by the test that follows.
const std::vector<std::string> kNvidiaArgs = {"--query-gpu=" + std::string(env::kNvidiaTelemetryQuery),
                                              "--format=csv,noheader,nounits"};
const std::vector<std::string> kAmdArgs = {"metric", "--json"};
const std::vector<std::string> kRocmArgs = {"--showallinfo", "--json"};

}  // namespace

// The parser reads columns by position, so the order of these names is part of its contract. The
// text is spelled out here so that moving or inserting a field in the constant fails this test,
// and the parser's columns can be changed along with it.
TEST(DetectGpuTelemetry, QueryNamesTheNineteenFieldsInColumnOrder) {
  EXPECT_EQ(env::kNvidiaTelemetryQuery,
            "index,name,uuid,temperature.gpu,power.draw,power.limit,clocks.current.sm,clocks.current.memory,"
            "memory.used,memory.total,utilization.gpu,utilization.memory,pcie.link.gen.current,"
            "pcie.link.width.current,fan.speed,ecc.errors.corrected.volatile.total,"
            "ecc.errors.uncorrected.volatile.total,ecc.errors.corrected.aggregate.total,"
            "ecc.errors.uncorrected.aggregate.total");
}

// NVIDIA results come first, followed by those of one AMD tool. amd-smi is preferred; rocm-smi is
// asked when amd-smi is missing, fails, prints something that is not JSON, or gives a report that
// cannot be used. No failure may escape the detection call: the result is then simply shorter or
// empty.
TEST(DetectGpuTelemetry, VendorToolChains) {
  const std::string two_nvidia =
      "0, NVIDIA H100 80GB HBM3, GPU-a, 33, 71.4, 700.00\n"
      "1, NVIDIA H100 80GB HBM3, GPU-b, 34, 70.9, 700.00\n";
  const std::string one_amd = R"j([{"gpu": 0, "mem_usage": {"used_vram": 512}}])j";
  // These reports probe the limit between a missing reading and a failed one. Text with a unit and
  // a list both make the amd-smi parser throw, which sends detection to rocm-smi. "N/A" is an
  // ordinary empty reading, so that report stands.
  const std::string text_vram = R"j([{"gpu": 0, "mem_usage": {"used_vram": "283 MB"}}])j";
  const std::string na_vram = R"j([{"gpu": 0, "mem_usage": {"used_vram": "N/A"}}])j";
  const std::string list_vram = R"j({"gpu_data": [{"gpu": 0, "mem_usage": {"used_vram": [283, "MB"]}}]})j";
  const std::string two_wrapped = R"j({"gpu_data": [{"gpu": 0}, {"gpu": 1}]})j";
  // `calls` is checked for the tools it names and for no others. An empty list for a tool means it
  // must not have been run; leaving the tool out means its calls are not looked at.
  struct Case {
    const char* what;
    std::vector<Fake> fakes;
    std::vector<std::pair<std::string, std::int64_t>> expected;
    Calls calls;
  };
  // Several fallback rows give the two AMD tools different GPU counts, so the result shows whose
  // report was used: one GPU from amd-smi, two from rocm-smi. Where both would give one GPU, the
  // recorded calls tell them apart. An empty list from amd-smi is a valid answer and ends the
  // search, although rocm-smi would have reported two. A nonzero exit status discards the output,
  // even when it would parse.
  const std::vector<Case> cases = {
      {"no tools", {}, {}, {}},
      {"H100 node",
       {{"nvidia-smi", {.out = samples::h100_telemetry_csv()}}},
       {{"nvidia", 0},
        {"nvidia", 1},
        {"nvidia", 2},
        {"nvidia", 3},
        {"nvidia", 4},
        {"nvidia", 5},
        {"nvidia", 6},
        {"nvidia", 7}},
       {{"nvidia-smi", {kNvidiaArgs}}}},
      {"failing nvidia-smi ignores its output", {{"nvidia-smi", {.out = two_nvidia, .exit_code = 6}}}, {}, {}},
      {"blank nvidia-smi output", {{"nvidia-smi", {.out = " \n\n \n"}}}, {}, {}},
      {"NVIDIA before AMD",
       {{"nvidia-smi", {.out = two_nvidia}}, {"amd-smi", {.out = one_amd}}},
       {{"nvidia", 0}, {"nvidia", 1}, {"amd", 0}},
       {{"nvidia-smi", {kNvidiaArgs}}, {"amd-smi", {kAmdArgs}}}},
      {"only rocm-smi",
       {{"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"rocm-smi", {kRocmArgs}}}},
      {"amd-smi empty array is final",
       {{"amd-smi", {.out = "[]"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {}}}},
      {"amd-smi failing falls back",
       {{"amd-smi", {.out = one_amd, .exit_code = 1}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"rocm-smi", {kRocmArgs}}}},
      {"amd-smi invalid JSON falls back",
       {{"amd-smi", {.out = "ERROR: no GPUs"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(1)}}},
       {{"amd", 0}},
       {{"rocm-smi", {kRocmArgs}}}},
      {"amd-smi invalid JSON without rocm-smi", {{"amd-smi", {.out = "{"}}}, {}, {{"amd-smi", {kAmdArgs}}}},
      {"amd-smi malformed count falls back",
       {{"amd-smi", {.out = text_vram}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(1)}}},
       {{"amd", 0}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmArgs}}}},
      {"amd-smi malformed count without rocm-smi", {{"amd-smi", {.out = text_vram}}}, {}, {}},
      {"amd-smi count of a kind it cannot read falls back",
       {{"amd-smi", {.out = list_vram}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmArgs}}}},
      {"amd-smi N/A count is no reading",
       {{"amd-smi", {.out = na_vram}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(1)}}},
       {{"amd", 0}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {}}}},
      {"amd-smi 25 wraps its list",
       {{"amd-smi", {.out = two_wrapped}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(1)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {}}}},
      {"amd-smi report of an unknown form falls back",
       {{"amd-smi", {.out = R"j({"gpu_data": {"0": {"gpu": 0}}})j"}},
        {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmArgs}}}},
      {"amd-smi text report falls back",
       {{"amd-smi", {.out = "\"AMDSMI_STATUS_BUSY\""}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(1)}}},
       {{"amd", 0}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmArgs}}}},
      {"amd-smi cut short falls back",
       {{"amd-smi",
         {.out = corvane::amd_smi_samples::cut_short(corvane::amd_smi_samples::mi300x_metric(
              corvane::amd_smi_samples::Layout::gpu_data, std::vector<double>(8, 36.0))),
          .err = corvane::amd_smi_samples::kCutShortError,
          .exit_code = 1}},
        {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmArgs}}}},
      {"rocm-smi failing", {{"rocm-smi", {.out = samples::mi300x_rocm_json(1), .exit_code = 2}}}, {}, {}},
      {"rocm-smi invalid JSON", {{"rocm-smi", {.out = "{\"card0\": {"}}}, {}, {{"rocm-smi", {kRocmArgs}}}},
      {"rocm-smi array", {{"rocm-smi", {.out = "[]"}}}, {}, {}},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so tools and recorded calls of one case cannot show up in the
    // next.
    FakeTools tools;
    for (const auto& fake : c.fakes) tools.add_recorder(fake.name, fake.output, fake.before, false);
    // Held in a named variable so that it lives through the detection call; an unnamed result
    // would be destroyed at the end of this statement. The tools are registered before it is
    // created.
    auto scope = tools.activate();
    std::vector<GpuTelemetry> got;
    // The absence of exceptions is part of what is tested: the amd-smi parser throws on unreadable
    // counts, and detection has to turn that into a fallback.
    EXPECT_NO_THROW(got = env::detect_gpu_telemetry()) << c.what;
    EXPECT_EQ(vendor_indexes(got), c.expected) << c.what;
    for (const auto& [tool, expected_calls] : c.calls) {
      // Comparing the complete list of argument lists checks the number of runs as well as their
      // arguments, so a tool that is asked twice fails the row.
      std::vector<std::vector<std::string>> args;
      for (const auto& call : tools.calls(tool)) args.push_back(call.args);
      EXPECT_EQ(args, expected_calls) << c.what << ": " << tool;
    }
  }
}

// The layout of ROCm 6.1 and later, whose counts are {"value": v, "unit": u} objects, is read
// from amd-smi itself: rocm-smi is not asked, and nothing escapes the call.
TEST(DetectGpuTelemetry, UnitLayoutIsReadFromAmdSmi) {
  FakeTools tools;
  // All three tools are present, so the size tells the source: eight NVIDIA records and one from
  // amd-smi make nine, whereas a fallback to rocm-smi would make ten.
  tools.add_recorder("nvidia-smi", {.out = samples::h100_telemetry_csv()}, "", false);
  tools.add_recorder("amd-smi", {.out = samples::mi300x_metric_json_with_units()}, "", false);
  tools.add_recorder("rocm-smi", {.out = samples::mi300x_rocm_json(2)}, "", false);
  auto scope = tools.activate();
  std::vector<GpuTelemetry> got;
  ASSERT_NO_THROW(got = env::detect_gpu_telemetry());
  ASSERT_EQ(got.size(), 9u);
  // The AMD record follows the eight NVIDIA ones but keeps its own index 0, since indexes are
  // counted per vendor. Utilization of 0 is kept as a reading.
  EXPECT_EQ(got[8], (GpuTelemetry{.index = 0,
                                  .name = "AMD GPU",
                                  .vendor = "amd",
                                  .temperature_c = 42.0,
                                  .power_watts = 141.0,
                                  .sm_clock_mhz = 132.0,
                                  .memory_used_bytes = 283 * MiB,
                                  .memory_total_bytes = 196592 * MiB,
                                  .gpu_utilization_pct = 0.0}));
  EXPECT_TRUE(tools.calls("rocm-smi").empty());
}

// Detection must pass the parser's records through unchanged, so its result is compared with a
// direct parse of the same sample. The rocm-smi sample differs in names and uuids, so using it
// would be noticed.
TEST(DetectGpuTelemetry, Mi300xThroughAmdSmi) {
  FakeTools tools;
  tools.add_canned("amd-smi", {.out = samples::mi300x_metric_json()});
  tools.add_canned("rocm-smi", {.out = samples::mi300x_rocm_json()});
  auto scope = tools.activate();
  EXPECT_EQ(env::detect_gpu_telemetry(), env::parse_amd_smi_metric(parse_json(samples::mi300x_metric_json())));
}

// Uses real time and so takes about ten seconds to run.
TEST(DetectGpuTelemetry, HungToolIsGivenUpAfterTenSeconds) {
  FakeTools tools;
  // With exec the sleep replaces the shell, so stopping the started process stops the sleep itself
  // and leaves no child behind.
  tools.add("nvidia-smi", "exec sleep 60");
  tools.add_canned("rocm-smi", {.out = samples::mi300x_rocm_json(1)});
  auto scope = tools.activate();
  // A steady clock does not jump when the system time is set, which would otherwise distort the
  // measured span.
  const auto start = std::chrono::steady_clock::now();
  auto got = env::detect_gpu_telemetry();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Giving up on nvidia-smi must not end the detection: the AMD tools are still tried, and the
  // card from rocm-smi is returned.
  EXPECT_EQ(vendor_indexes(got), (std::vector<std::pair<std::string, std::int64_t>>{{"amd", 0}}));
  // The lower bound shows that the slow tool was really given its ten seconds, with half a second
  // of tolerance. The upper bound leaves room for a busy machine yet stays far below the 60
  // seconds the tool would sleep.
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 14.0);
}

// Runs without fake tools, against whatever the machine has installed.
TEST(DetectGpuTelemetry, EmptyOnThisHost) {
  for (const char* tool : {"nvidia-smi", "amd-smi", "rocm-smi"}) {
    // With one of the tools present the result would depend on the hardware, so the test is
    // skipped. GTEST_SKIP returns from the test body, and the expectation below is then not
    // reached.
    if (env::command_exists(tool)) GTEST_SKIP() << tool << " is installed on this host";
  }
  EXPECT_TRUE(env::detect_gpu_telemetry().empty());
}

}  // namespace gpu_telemetry_test
