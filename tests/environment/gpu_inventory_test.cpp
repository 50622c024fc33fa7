/*
 * Checks how GPUs are listed from the reports of nvidia-smi, amd-smi and rocm-smi. The first tests
 * hand report texts straight to the three parsers and compare the resulting GpuInfo records,
 * including which fields stay unset. The later ones put fake tools in place and run the whole
 * detection, checking the GPUs found, the command lines used, and when one AMD tool takes over
 * from the other. The last group also covers temperatures, which amd-smi gives in a second report,
 * and the problem texts returned when no tool could help.
 */
#include "environment/gpu_inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "amd_smi_samples.hpp"
#include "common/json.hpp"
#include "environment/process.hpp"
#include "gpu_print.hpp"
#include "gpu_samples.hpp"
#include "support/fake_tools.hpp"

namespace gpu_inventory_test {

namespace env = corvane::environment;
namespace samples = corvane::gpu_samples;
using corvane::common::parse_json;
using corvane::testing_support::AnsweringFake;
using corvane::testing_support::AnsweringFakeOptions;
using corvane::testing_support::FakeOutput;
using corvane::testing_support::FakeTools;
using env::GpuInfo;

namespace {

// Leaves the remaining fields at their defaults, so comparing with it also proves that the parser
// did not fill in anything else.
GpuInfo amd(std::int64_t index, std::string name) {
  return GpuInfo{.index = index, .name = std::move(name), .vendor = "amd"};
}

// Reduces the records to what the ordering tests need, keeping their order, so that a mismatch in
// sequence shows as well as a missing GPU.
std::vector<std::pair<std::string, std::int64_t>> vendor_indexes(const std::vector<GpuInfo>& gpus) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& g : gpus) out.emplace_back(g.vendor, g.index);
  return out;
}

}  // namespace

// The first GPU is compared in full; for the others the index, bus and uuid show that rows and
// columns were not mixed up.
TEST(NvidiaInventory, ReadsAnH100Node) {
  auto gpus = env::parse_nvidia_inventory(samples::h100_inventory_csv());
  ASSERT_EQ(gpus.size(), 8u);
  EXPECT_EQ(gpus[0], (GpuInfo{.index = 0,
                              .name = "NVIDIA H100 80GB HBM3",
                              .temperature_c = 31.0,
                              .driver_version = "535.129.03",
                              .pci_bus_id = "00000000:18:00.0",
                              .vendor = "nvidia",
                              .uuid = "GPU-8f0c2a1e-5b7d-4c3e-9a61-2f4d7e0b1c93"}));
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    EXPECT_EQ(gpus[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(gpus[i].pci_bus_id, samples::kH100Bus[i]);
    EXPECT_EQ(gpus[i].uuid, samples::kH100Uuid[i]);
  }
}

// A row needs at least five columns and a whole-number index, or it is dropped without affecting
// its neighbours. Columns are trimmed and taken by position, a sixth is optional, and further ones
// are ignored.
TEST(NvidiaInventory, LineShapes) {
  // The vendor is not set here, so the comparisons rely on the default of GpuInfo being the vendor
  // that the parser reports.
  const GpuInfo full{.index = 0,
                     .name = "NVIDIA A100-SXM4-80GB",
                     .temperature_c = 41.0,
                     .driver_version = "535.104.05",
                     .pci_bus_id = "00000000:07:00.0",
                     .uuid = "GPU-abc"};
  // Builds the expected list from a copy of the full record with one change, so each case states
  // only how it differs from the normal row.
  auto with = [&full](auto change) {
    GpuInfo g = full;
    change(g);
    return std::vector<GpuInfo>{g};
  };
  struct Case {
    const char* what;
    std::string output;
    std::vector<GpuInfo> expected;
  };
  // Rows may end in \n, \r\n or a lone \r. In the mixed case, row 1 has only four columns and is
  // skipped, and the others stay in printed order: 3, 0, 5. An empty name stays an empty string,
  // whereas an empty driver or bus becomes unset; [N/A] unsets a temperature but is kept as text
  // for a uuid.
  const std::vector<Case> cases = {
      {"six columns", "0, NVIDIA A100-SXM4-80GB, 41, 535.104.05, 00000000:07:00.0, GPU-abc", {full}},
      {"padded columns", "  0 ,\tNVIDIA A100-SXM4-80GB  , 41 ,535.104.05,   00000000:07:00.0 ,GPU-abc  ", {full}},
      {"five columns", "0, NVIDIA A100-SXM4-80GB, 41, 535.104.05, 00000000:07:00.0",
       with([](GpuInfo& g) { g.uuid.reset(); })},
      {"empty sixth column", "0, NVIDIA A100-SXM4-80GB, 41, 535.104.05, 00000000:07:00.0,",
       with([](GpuInfo& g) { g.uuid.reset(); })},
      {"extra columns ignored", "0, NVIDIA A100-SXM4-80GB, 41, 535.104.05, 00000000:07:00.0, GPU-abc, x, y", {full}},
      {"empty temperature", "0, NVIDIA A100-SXM4-80GB, , 535.104.05, 00000000:07:00.0, GPU-abc",
       with([](GpuInfo& g) { g.temperature_c.reset(); })},
      {"fractional temperature", "0, NVIDIA A100-SXM4-80GB, 41.5, 535.104.05, 00000000:07:00.0, GPU-abc",
       with([](GpuInfo& g) { g.temperature_c = 41.5; })},
      {"[N/A] temperature", "0, NVIDIA A100-SXM4-80GB, [N/A], 535.104.05, 00000000:07:00.0, GPU-abc",
       with([](GpuInfo& g) { g.temperature_c.reset(); })},
      {"[Not Supported] temperature",
       "0, NVIDIA A100-SXM4-80GB, [Not Supported], 535.104.05, 00000000:07:00.0, GPU-abc",
       with([](GpuInfo& g) { g.temperature_c.reset(); })},
      {"empty driver and bus", "0, NVIDIA A100-SXM4-80GB, 41, , , GPU-abc", with([](GpuInfo& g) {
         g.driver_version.reset();
         g.pci_bus_id.reset();
       })},
      {"empty name", "0, , 41, 535.104.05, 00000000:07:00.0, GPU-abc", with([](GpuInfo& g) { g.name = ""; })},
      {"[N/A] uuid is kept", "0, NVIDIA A100-SXM4-80GB, 41, 535.104.05, 00000000:07:00.0, [N/A]",
       with([](GpuInfo& g) { g.uuid = "[N/A]"; })},
      {"short and blank lines skipped, order kept",
       "3, a, 30, d, p\r\n1, b, 31, d\n\n   \n0, c, 32, d, p\r5, e, 33, d, p",
       {GpuInfo{.index = 3, .name = "a", .temperature_c = 30.0, .driver_version = "d", .pci_bus_id = "p"},
        GpuInfo{.index = 0, .name = "c", .temperature_c = 32.0, .driver_version = "d", .pci_bus_id = "p"},
        GpuInfo{.index = 5, .name = "e", .temperature_c = 33.0, .driver_version = "d", .pci_bus_id = "p"}}},
      {"index that is no whole number skipped",
       "[N/A], a, 30, d, p\n1.5, b, 30, d, p\n2, c, 30, d, p",
       {GpuInfo{.index = 2, .name = "c", .temperature_c = 30.0, .driver_version = "d", .pci_bus_id = "p"}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env::parse_nvidia_inventory(c.output), c.expected) << c.what;
  }
}

// Reads the bare-list form, with one object for each GPU.
TEST(AmdSmiStatic, ReadsAnMi300xNode) {
  auto gpus = env::parse_amd_smi_static(parse_json(samples::mi300x_static_json()));
  ASSERT_EQ(gpus.size(), 8u);
  // The driver object's "name" is what lands in driver_version.
  EXPECT_EQ(gpus[0], (GpuInfo{.index = 0,
                              .name = "AMD Instinct MI300X",
                              .driver_version = "amdgpu",
                              .pci_bus_id = "0000:05:00.0",
                              .vendor = "amd",
                              .uuid = "0x18f68e602b8a790f"}));
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    EXPECT_EQ(gpus[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(gpus[i].pci_bus_id, samples::kMi300xBus[i]);
    // The static report carries no temperature; detection adds it from a separate amd-smi call.
    EXPECT_FALSE(gpus[i].temperature_c);
  }
}

// The index comes from a non-zero gpu or gpu_id, then from index, where zero does count, and
// otherwise from the number of GPUs already read. Thus a second entry with gpu 0 gets 1, while a
// second entry with index 0 gets 0. No case has gpu and gpu_id both non-zero, so their order is
// not fixed here.
TEST(AmdSmiStatic, DocumentShapesAndIndexes) {
  struct Case {
    const char* json;
    std::vector<std::int64_t> indexes;
  };
  // Numbers are cut to whole ones, so 2.9 gives 2, but a text must hold a whole number: "1.5"
  // falls back to the running count. Values that cannot be an index, such as NaN, 1e300, a list or
  // an object, do the same. An object with an error and no GPU key gives no GPU, but one that also
  // has a gpu key is still a GPU.
  const std::vector<Case> cases = {
      {"[]", {}},
      {"\"amd-smi\"", {}},
      {"42", {}},
      {"null", {}},
      {"{\"gpu\": 3}", {3}},  // one entry given as an object
      {"[{\"gpu\": 0}, {\"gpu\": 1}, {\"gpu\": 2}]", {0, 1, 2}},
      {"[{\"gpu\": 2}, {\"gpu\": 0}]", {2, 1}},  // gpu 0 is not set: the running count
      {"[5, {}]", {0}},                          // non-objects give nothing and do not count
      {"[{}, {}, \"x\", {}]", {0, 1, 2}},
      {"[{\"gpu\": \"1\"}]", {1}},
      {"[{\"gpu\": \" 4 \"}]", {4}},
      {"[{\"gpu\": \"one\"}]", {0}},
      {"[{}, {\"gpu\": \"1.5\"}]", {0, 1}},
      {"[{\"gpu\": 2.9}]", {2}},
      {"[{\"gpu\": 0, \"gpu_id\": 4}]", {4}},
      {"[{\"gpu_id\": 6, \"index\": 9}]", {6}},
      {"[{\"gpu\": 0, \"gpu_id\": 0, \"index\": 7}]", {7}},
      {"[{}, {\"index\": 0}]", {0, 0}},
      {"[{}, {\"index\": null}]", {0, 1}},
      {"[{}, {\"gpu\": [1]}]", {0, 1}},
      {"[{}, {\"gpu\": {\"id\": 1}}]", {0, 1}},
      {"[{}, {\"gpu\": NaN}]", {0, 1}},
      {"[{}, {\"gpu\": 1e300}]", {0, 1}},
      {"[{\"gpu\": true}]", {1}},
      // An answer that lists no GPU means none (amd-smi on a host without GPUs, exit status 0).
      {"{}", {}},
      {"{\"error\": \"No AMD GPUs found\"}", {}},
      {"[{\"error\": \"No AMD GPUs found\"}]", {}},
      {"[{\"error\": \"AMDSMI_STATUS_NOT_SUPPORTED\", \"gpu\": 0}]", {0}},  // an error of one GPU's field
      // amd-smi 25 and later wrap the list: the GPUs are the list's entries, never the wrapper.
      {"{\"gpu_data\": [{\"gpu\": 0}, {\"gpu\": 1}, {\"gpu\": 2}]}", {0, 1, 2}},
      {"{\"gpu_data\": [5, {\"gpu\": 3}]}", {3}},
      {"{\"gpu_data\": []}", {}},
      {"{\"gpu_data\": {\"0\": {\"gpu\": 0}}}", {}},
      {"{\"gpu_data\": null}", {}},
  };
  // Only the order and the indexes are compared, which also catches an entry too many or too few.
  for (const auto& c : cases) {
    std::vector<std::int64_t> got;
    for (const auto& g : env::parse_amd_smi_static(parse_json(c.json))) {
      EXPECT_EQ(g.vendor, "amd");
      got.push_back(g.index);
    }
    EXPECT_EQ(got, c.indexes) << c.json;
  }
}

// Each of these fields has several possible keys, and the first non-empty one is taken. The choice
// is made before trimming: a market name of two blanks is chosen and then becomes an empty name,
// and the default "AMD GPU" does not apply.
TEST(AmdSmiStatic, NameDriverBusAndSerial) {
  struct Case {
    const char* json;
    GpuInfo expected;
  };
  auto g = [](std::string name) { return amd(0, std::move(name)); };
  // Takes the record by value, so a change for one row cannot reach another.
  auto with = [](GpuInfo gpu, auto change) {
    change(gpu);
    return gpu;
  };
  // Blank text ends differently from field to field: a blank driver name or serial leaves the
  // field unset, but a blank bus becomes an empty string. The driver version key is not used here,
  // so a driver object without a name gives no driver at all. Numbers are accepted as names and
  // serials and turned into text, as 300 into "300".
  const std::vector<Case> cases = {
      {R"j({"asic": {"market_name": "", "vendor_name": "AMD"}})j", g("AMD")},
      {R"j({"asic": {"asic_family": " MI300 "}})j", g("MI300")},
      {R"j({"asic": {"device_id": "0x74a1"}})j", g("AMD GPU")},
      {R"j({"asic": {}, "name": " MI210 "})j", g("MI210")},
      {R"j({"asic": {"market_name": "  "}})j", g("")},
      {R"j({"market_name": "AMD Instinct MI250X", "asic_serial": "0x1"})j", g("AMD Instinct MI250X")},
      {R"j({"asic": {"market_name": 300}})j", g("300")},
      {R"j({"driver": {"name": "amdgpu", "version": "6.8.5"}})j",
       with(g("AMD GPU"), [](GpuInfo& x) { x.driver_version = "amdgpu"; })},
      {R"j({"driver": {"name": "  "}})j", g("AMD GPU")},
      {R"j({"driver": {"version": "6.8.5"}})j", g("AMD GPU")},
      {R"j({"driver": "amdgpu"})j", g("AMD GPU")},
      {R"j({"driver": {"name": null}})j", g("AMD GPU")},
      {R"j({"bus": {"bdf": "", "pci": "0000:0c:00.0"}})j",
       with(g("AMD GPU"), [](GpuInfo& x) { x.pci_bus_id = "0000:0c:00.0"; })},
      {R"j({"pci_bus_id": " 0000:0d:00.0 "})j", with(g("AMD GPU"), [](GpuInfo& x) { x.pci_bus_id = "0000:0d:00.0"; })},
      {R"j({"bdf": "0000:0e:00.0", "bus": "x"})j",
       with(g("AMD GPU"), [](GpuInfo& x) { x.pci_bus_id = "0000:0e:00.0"; })},
      {R"j({"bus": {"bdf": "   "}})j", with(g("AMD GPU"), [](GpuInfo& x) { x.pci_bus_id = ""; })},
      {R"j({"bus": {"bdf": ""}, "pci_bus_id": ""})j", g("AMD GPU")},
      {R"j({"asic": {"asic_serial": " 0xAB "}})j", with(g("AMD GPU"), [](GpuInfo& x) { x.uuid = "0xAB"; })},
      {R"j({"asic": {"asic_serial": "  "}})j", g("AMD GPU")},
      {R"j({"asic": {"asic_serial": 1234}})j", with(g("AMD GPU"), [](GpuInfo& x) { x.uuid = "1234"; })},
  };
  for (const auto& c : cases) {
    auto gpus = env::parse_amd_smi_static(parse_json(c.json));
    // Fatal, because the next line reads the first record.
    ASSERT_EQ(gpus.size(), 1u) << c.json;
    EXPECT_EQ(gpus[0], c.expected) << c.json;
  }
}

// The static reports of current releases: eight MI300X in both layouts, and a workstation
// board. The driver is named by the driver object's "name".
TEST(AmdSmiStatic, CurrentReleasesReports) {
  namespace amd = corvane::amd_smi_samples;
  // The same eight GPUs are read from a plain list and from one wrapped in gpu_data, and must give
  // equal records. A difference would mean that the wrapper had leaked into the result.
  const auto bare = env::parse_amd_smi_static(parse_json(amd::mi300x_static(amd::Layout::bare_list)));
  const auto wrapped = env::parse_amd_smi_static(parse_json(amd::mi300x_static(amd::Layout::gpu_data)));
  EXPECT_EQ(wrapped, bare);
  ASSERT_EQ(wrapped.size(), 8u);
  // Equality alone would also hold if both layouts were misread in the same way, so each record is
  // checked against the sample tables too.
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    EXPECT_EQ(wrapped[i], (GpuInfo{.index = static_cast<std::int64_t>(i),
                                   .name = "AMD Instinct MI300X",
                                   .driver_version = "amdgpu",
                                   .pci_bus_id = samples::kMi300xBus[i],
                                   .vendor = "amd",
                                   .uuid = samples::kMi300xSerial[i]}));
  }
  // A report with a single board must work in both layouts as well.
  for (const auto layout : {amd::Layout::bare_list, amd::Layout::gpu_data}) {
    EXPECT_EQ(env::parse_amd_smi_static(parse_json(amd::radeon_static(layout))),
              (std::vector<GpuInfo>{{.index = 0,
                                     .name = "Radeon RX 7900 XTX",
                                     .driver_version = "amdgpu",
                                     .pci_bus_id = "0000:03:00.0",
                                     .vendor = "amd",
                                     .uuid = "0x66b3c1d46f5a3a5e"}}));
  }
}

// Unlike the amd-smi static report, this one holds temperatures, and the driver field gets a
// version number instead of a driver name.
TEST(RocmSmiInventory, ReadsAnMi300xNode) {
  auto gpus = env::parse_rocm_smi_inventory(parse_json(samples::mi300x_rocm_json()));
  ASSERT_EQ(gpus.size(), 8u);
  // The edge sensor reads "N/A": the board has none, and the junction reading is its temperature.
  EXPECT_EQ(gpus[0], (GpuInfo{.index = 0,
                              .name = "AMD Instinct MI300X OAM",
                              .temperature_c = 42.0,
                              .driver_version = "6.8.5",
                              .pci_bus_id = "0000:05:00.0",
                              .vendor = "amd",
                              .uuid = "0x74a1"}));
}

// Keys must be lower-case "card" followed by a whole number and must hold an object, so Card3,
// card, cardX and card4 are left out here. The rest are ordered as text, where "card10" comes
// before "card2" and the minus sign before the digits, giving -5, 0, 1, 10, 2.
TEST(RocmSmiInventory, CardKeysAreSortedAsText) {
  const char* report = R"j({"card2": {}, "system": {"Driver version": "6.8.5"}, "card10": {}, "card0": {},
                          "Card3": {}, "card": {}, "cardX": {}, "card4": "text", "card1": {}, "card-5": {}})j";
  auto gpus = env::parse_rocm_smi_inventory(parse_json(report));
  EXPECT_EQ(vendor_indexes(gpus), (std::vector<std::pair<std::string, std::int64_t>>{
                                      {"amd", -5}, {"amd", 0}, {"amd", 1}, {"amd", 10}, {"amd", 2}}));
  // Cards are looked for only at the top level of an object: a list that contains a card object
  // gives nothing.
  for (const char* doc : {"[]", "[{\"card0\": {}}]", "\"card0\"", "null", "{}"}) {
    EXPECT_TRUE(env::parse_rocm_smi_inventory(parse_json(doc)).empty()) << doc;
  }
}

// Fields are chosen from their alternative keys as for amd-smi, so an empty text passes to the
// next key and a blank one does not. Temperatures are tried as edge, then junction, then the plain
// key, with the unit in either letter case.
TEST(RocmSmiInventory, CardFields) {
  struct Case {
    const char* card;
    GpuInfo expected;
  };
  auto g = [](std::string name) { return amd(0, std::move(name)); };
  // Sets the temperature to the given value or to none, so a row can also demand that no
  // temperature is found.
  auto temp = [&g](std::optional<double> t) {
    GpuInfo x = g("AMD GPU");
    x.temperature_c = t;
    return x;
  };
  auto with = [](GpuInfo gpu, auto change) {
    change(gpu);
    return gpu;
  };
  // A numeric zero at the edge sensor is treated as absent, so the junction's 60 is used, while
  // the text "0" is a real reading of 0. On the plain key, the last one tried, a numeric zero is
  // kept. Text must be a number and nothing more: " 51.5 " is read, but "45.0C" gives no
  // temperature.
  const std::vector<Case> cases = {
      {R"j({})j", g("AMD GPU")},
      {R"j({"Card Series": "", "Card model": " 0x74a1 "})j", g("0x74a1")},
      {R"j({"Device Name": "Aqua Vanjaram"})j", g("Aqua Vanjaram")},
      {R"j({"Card Series": "  ", "Card model": "x"})j", g("")},
      {R"j({"Temperature (Sensor edge) (C)": "N/A", "Temperature (Sensor junction) (C)": "45.0"})j", temp(45.0)},
      {R"j({"Temperature (Sensor edge) (C)": "N/A", "Temperature (Sensor junction) (C)": "N/A",
           "Temperature (C)": "50.0"})j",
       temp(50.0)},
      {R"j({"Temperature (Sensor edge) (C)": "N/A", "Temperature (Sensor junction) (C)": "N/A"})j", temp(std::nullopt)},
      {R"j({"Temperature (Sensor edge) (C)": 0, "Temperature (Sensor junction) (C)": "60"})j", temp(60.0)},
      {R"j({"Temperature (Sensor edge) (C)": "0", "Temperature (Sensor junction) (C)": "60"})j", temp(0.0)},
      {R"j({"Temperature (Sensor edge) (C)": 40})j", temp(40.0)},
      // Older releases spell the unit in lower case.
      {R"j({"Temperature (Sensor edge) (c)": "77.0", "Temperature (Sensor junction) (c)": "103.0"})j", temp(77.0)},
      {R"j({"Temperature (Sensor junction) (c)": "103.0"})j", temp(103.0)},
      {R"j({"Temperature (c)": "48.0"})j", temp(48.0)},
      {R"j({"Temperature (C)": " 51.5 "})j", temp(51.5)},
      {R"j({"Temperature (C)": 0})j", temp(0.0)},
      {R"j({"Temperature (C)": "45.0C"})j", temp(std::nullopt)},
      {R"j({"Temperature (C)": null})j", temp(std::nullopt)},
      {R"j({"Temperature (C)": [45]})j", temp(std::nullopt)},
      {R"j({"PCI Bus": "", "pci_bus": " 0000:0c:00.0 "})j",
       with(g("AMD GPU"), [](GpuInfo& x) { x.pci_bus_id = "0000:0c:00.0"; })},
      {R"j({"PCI Bus": "   "})j", with(g("AMD GPU"), [](GpuInfo& x) { x.pci_bus_id = ""; })},
      {R"j({"GPU ID": "", "Unique ID": "0x18f68e602b8a790f"})j",
       with(g("AMD GPU"), [](GpuInfo& x) { x.uuid = "0x18f68e602b8a790f"; })},
      {R"j({"Driver version": "", "KFD version": " 1.14 "})j",
       with(g("AMD GPU"), [](GpuInfo& x) { x.driver_version = "1.14"; })},
  };
  for (const auto& c : cases) {
    // Every row is a card body, wrapped here as card0, which is why each expected index is 0.
    auto gpus = env::parse_rocm_smi_inventory(parse_json(std::string("{\"card0\": ") + c.card + "}"));
    ASSERT_EQ(gpus.size(), 1u) << c.card;
    EXPECT_EQ(gpus[0], c.expected) << c.card;
  }
}

namespace {

// One fake tool: canned output, and bash run before it (to vary by argument).
struct Fake {
  // The name must be the one that detection looks up, since the fake is found by it.
  std::string name;
  FakeOutput output;
  // An exit in this text ends the fake before its canned output is printed.
  std::string before;
};

// Two cards with names but no temperature, bus or driver: enough to list the GPUs when the fuller
// report cannot be had.
const std::string kRocmProductName =
    R"j({"card0": {"Card Series": "AMD Instinct MI300X OAM", "Card model": "0x74a1", "Card Vendor": "Advanced Micro Devices, Inc. [AMD/ATI]", "Card SKU": "M3000100", "GFX Version": "gfx942"}, "card1": {"Card Series": "AMD Instinct MI300X OAM", "Card model": "0x74a1", "Card Vendor": "Advanced Micro Devices, Inc. [AMD/ATI]", "Card SKU": "M3000100", "GFX Version": "gfx942"}})j";

using Calls = std::map<std::string, std::vector<std::vector<std::string>>>;
// The order of the queried columns is the order in which the parser reads them, so the two must
// change together. Without units and header, every row is plain data.
const std::vector<std::string> kNvidiaArgs = {"--query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id,uuid",
                                              "--format=csv,noheader,nounits"};
// Lists the GPUs; it is the first question put to amd-smi.
const std::vector<std::string> kAmdArgs = {"static", "--json"};
// Asked only after the static report has given at least one GPU.
const std::vector<std::string> kAmdTemperatureArgs = {"metric", "--temperature", "--json"};
// The first question to rocm-smi, as its report holds every field at once.
const std::vector<std::string> kRocmAll = {"--showallinfo", "--json"};
// Tried only when the fuller report fails, not when that report succeeds but cannot be read.
const std::vector<std::string> kRocmProduct = {"--showproductname", "--json"};

}  // namespace

// NVIDIA and AMD are asked independently and their GPUs joined, NVIDIA first. Within AMD, rocm-smi
// lists the GPUs only if amd-smi fails, is silent or answers in a form that cannot be read. An
// answer that plainly lists no GPU is final.
TEST(DetectGpuInventory, VendorToolChains) {
  const std::string two_nvidia =
      "0, NVIDIA H100 80GB HBM3, 33, 535.129.03, 00000000:18:00.0, GPU-a\n"
      "1, NVIDIA H100 80GB HBM3, 34, 535.129.03, 00000000:2A:00.0, GPU-b\n";
  const std::string one_amd = R"j([{"gpu": 0, "asic": {"market_name": "AMD Instinct MI300X"}}])j";
  // Placed in the rocm-smi fake, it fails the first question only; the second one, with another
  // first argument, passes the test and gets the canned product names.
  const std::string fail_showallinfo = "if [ \"$1\" = --showallinfo ]; then echo 'boom' >&2; exit 1; fi";
  struct Case {
    const char* what;
    std::vector<Fake> fakes;
    std::vector<std::pair<std::string, std::int64_t>> expected;
    // Arguments of the calls for each tool, in order. An empty list demands that the tool was not
    // called; a tool left out of the map is not checked, as with rocm-smi in the case of the
    // wrapped list.
    Calls calls;
  };
  // The fakes give the same output whatever they are asked, so amd-smi answers the temperature
  // question with its static list, which has no temperature. The line between final and unreadable
  // is fine: {} and an empty gpu_data list end the search, while gpu_data holding an object, or a
  // list such as [0, 1] with no objects in it, sends it on to rocm-smi.
  const std::vector<Case> cases = {
      {"no tools", {}, {}, {}},
      {"H100 node",
       {{"nvidia-smi", {.out = samples::h100_inventory_csv()}}},
       {{"nvidia", 0},
        {"nvidia", 1},
        {"nvidia", 2},
        {"nvidia", 3},
        {"nvidia", 4},
        {"nvidia", 5},
        {"nvidia", 6},
        {"nvidia", 7}},
       {{"nvidia-smi", {kNvidiaArgs}}}},
      {"NVIDIA before AMD",
       {{"nvidia-smi", {.out = two_nvidia}}, {"amd-smi", {.out = one_amd}}},
       {{"nvidia", 0}, {"nvidia", 1}, {"amd", 0}},
       {{"nvidia-smi", {kNvidiaArgs}}, {"amd-smi", {kAmdArgs, kAmdTemperatureArgs}}}},
      {"failing nvidia-smi still lets AMD through",
       {{"nvidia-smi", {.out = two_nvidia, .exit_code = 9}}, {"amd-smi", {.out = one_amd}}},
       {{"amd", 0}},
       {{"nvidia-smi", {kNvidiaArgs}}, {"amd-smi", {kAmdArgs, kAmdTemperatureArgs}}}},
      {"amd-smi 25 wraps its list",
       {{"amd-smi", {.out = R"j({"gpu_data": [{"gpu": 0}, {"gpu": 1}, {"gpu": 2}]})j"}},
        {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}, {"amd", 2}},
       {{"amd-smi", {kAmdArgs, kAmdTemperatureArgs}}}},
      {"amd-smi 25 empty list is final",
       {{"amd-smi", {.out = R"j({"gpu_data": []})j"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {}}}},
      {"amd-smi report of an unknown form falls back to rocm-smi",
       {{"amd-smi", {.out = R"j({"gpu_data": {"0": {"gpu": 0}}})j"}},
        {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmAll}}}},
      {"amd-smi list of no entries falls back to rocm-smi",
       {{"amd-smi", {.out = "[0, 1]"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmAll}}}},
      {"silent nvidia-smi", {{"nvidia-smi", {.out = "\n  \n"}}}, {}, {{"nvidia-smi", {kNvidiaArgs}}}},
      {"amd-smi empty array is final",
       {{"amd-smi", {.out = "[]"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {}}}},
      {"amd-smi {} lists no GPU and is final",
       {{"amd-smi", {.out = "{}"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {}}}},
      {"amd-smi error answer lists no GPU",
       {{"amd-smi", {.out = "{\"error\": \"No AMD GPUs found\"}\n"}}},
       {},
       {{"amd-smi", {kAmdArgs}}}},
      {"amd-smi text document falls back to rocm-smi",
       {{"amd-smi", {.out = "\"no GPUs\""}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"rocm-smi", {kRocmAll}}}},
      {"amd-smi invalid JSON falls back to rocm-smi",
       {{"amd-smi", {.out = "AMDSMI_STATUS_DRIVER_NOT_LOADED"}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"amd-smi", {kAmdArgs}}, {"rocm-smi", {kRocmAll}}}},
      {"amd-smi failing falls back to rocm-smi",
       {{"amd-smi", {.out = one_amd, .exit_code = 1}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(2)}}},
       {{"amd", 0}, {"amd", 1}},
       {{"rocm-smi", {kRocmAll}}}},
      {"amd-smi silent falls back to rocm-smi",
       {{"amd-smi", {.out = ""}}, {"rocm-smi", {.out = samples::mi300x_rocm_json(1)}}},
       {{"amd", 0}},
       {{"rocm-smi", {kRocmAll}}}},
      {"amd-smi failing without rocm-smi", {{"amd-smi", {.exit_code = 1}}}, {}, {{"amd-smi", {kAmdArgs}}}},
      {"rocm-smi product names when showallinfo fails",
       {{"rocm-smi", {.out = kRocmProductName}, fail_showallinfo}},
       {{"amd", 0}, {"amd", 1}},
       {{"rocm-smi", {kRocmAll, kRocmProduct}}}},
      {"rocm-smi invalid JSON is not retried", {{"rocm-smi", {.out = "{\"card0\": "}}}, {}, {{"rocm-smi", {kRocmAll}}}},
      {"rocm-smi failing twice", {{"rocm-smi", {.exit_code = 2}}}, {}, {{"rocm-smi", {kRocmAll, kRocmProduct}}}},
      {"rocm-smi array document", {{"rocm-smi", {.out = "[{\"card0\": {}}]"}}}, {}, {{"rocm-smi", {kRocmAll}}}},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so that neither the tools nor the recorded calls of one row reach
    // the next.
    FakeTools tools;
    for (const auto& fake : c.fakes) tools.add_recorder(fake.name, fake.output, fake.before, false);
    auto scope = tools.activate();
    auto gpus = env::detect_gpu_inventory();
    EXPECT_EQ(vendor_indexes(gpus), c.expected) << c.what;
    // Whole argument lists are compared in sequence, so a repeated question or a wrong order fails
    // as well as a missing one.
    for (const auto& [tool, expected_calls] : c.calls) {
      std::vector<std::vector<std::string>> got;
      for (const auto& call : tools.calls(tool)) got.push_back(call.args);
      EXPECT_EQ(got, expected_calls) << c.what << ": " << tool;
    }
  }
}

namespace {

// What a fake prints and its exit status. The status defaults to 0, so a row that gives only a
// text describes a successful answer.
struct Answer {
  std::string out, err;
  int rc = 0;
};
// The status -1 is a marker and not something a tool returns. For the temperatures it means that
// amd-smi must not be asked for them; for the full rocm-smi report it means that rocm-smi is not
// set up at all.
const Answer kNotAsked{"", "", -1};

}  // namespace

// amd-smi's GPUs take their temperatures from amd-smi metric --temperature, else from rocm-smi;
// a tool that fails, or answers in a form that cannot be read, is said in plain words when no
// other tool took its place.
TEST(DetectGpuInventory, AmdTemperaturesAndProblems) {
  namespace amd = corvane::amd_smi_samples;
  // One reading for each of the eight GPUs, all but the last close together, so that a shift by a
  // few places shows in the comparison.
  const std::vector<double> hot = {36, 37, 38, 36, 39, 40, 37, 96};
  const std::string wrapped_static = amd::mi300x_static(amd::Layout::gpu_data);
  // The part of the problem text that follows the command. Two cases share it, one failing on the
  // static report and one on the temperatures, so only the command in front differs.
  const std::string driver_failure =
      "failed with status 1: ERROR:root:Unable to detect any GPU devices, check amdgpu version and module status "
      "(sudo modprobe amdgpu)";
  struct Case {
    const char* what;
    Answer static_report, temperatures, rocm_all, rocm_product;
    // One entry for each GPU in order, so its length also fixes how many GPUs must be listed.
    std::vector<std::optional<double>> expected;
    std::vector<std::string> problems;
    // Left out, it demands that rocm-smi, where it is set up, is not called.
    std::vector<std::string> rocm_calls = {};
  };
  const std::string all = "--showallinfo --json";
  const std::string product = "--showproductname --json";
  // Eight GPUs that are listed without a temperature, which is not the same as an empty list:
  // failing temperatures must not lose the GPUs.
  const std::vector<std::optional<double>> none8(8, std::nullopt);
  // The readings in the rocm-smi sample. They differ from those given to amd-smi, so a row shows
  // which tool supplied them.
  const std::vector<std::optional<double>> rocm8 = {42.0, 42.0, 78.0, 42.0, 42.0, 42.0, 42.0, 42.0};
  // A problem is reported only if no other tool made up for it: unreadable temperatures that
  // rocm-smi replaces leave no text. One reading is enough for amd-smi to count as answering, as
  // in the older form, where GPU 0 gets its edge value 44 and the other seven stay unset without a
  // problem. For temperatures only the full rocm-smi report is tried; for listing GPUs the product
  // names follow, and the problem then names that last command.
  const std::vector<Case> cases = {
      {"amd-smi 25 on a data-centre node",
       {wrapped_static},
       {amd::mi300x_temperatures(amd::Layout::gpu_data, hot)},
       {samples::mi300x_rocm_json()},
       kNotAsked,
       {36.0, 37.0, 38.0, 36.0, 39.0, 40.0, 37.0, 96.0},
       {},
       {}},
      {"ROCm 6.1 on a workstation",
       {amd::radeon_static(amd::Layout::bare_list)},
       {amd::radeon_temperatures(amd::Layout::bare_list, 36)},
       kNotAsked,
       kNotAsked,
       {36.0},
       {}},
      {"older plain numbers",
       {samples::mi300x_static_json()},
       {"[{\"gpu\": 0, \"temperature\": {\"edge\": 44, \"hotspot\": 51, \"mem\": 40}}]"},
       kNotAsked,
       kNotAsked,
       {44.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {}},
      {"temperatures in a form amd-smi's reader does not know: rocm-smi's",
       {wrapped_static},
       {amd::keyed_by_number(amd::mi300x_temperatures(amd::Layout::gpu_data, hot))},
       {samples::mi300x_rocm_json()},
       kNotAsked,
       rocm8,
       {},
       {all}},
      {"temperatures failing: rocm-smi's",
       {wrapped_static},
       {"", amd::kCutShortError, 1},
       {samples::mi300x_rocm_json()},
       kNotAsked,
       rocm8,
       {},
       {all}},
      {"temperatures failing without rocm-smi",
       {wrapped_static},
       {"", amd::kDriverNotLoaded, 1},
       kNotAsked,
       kNotAsked,
       none8,
       {std::string("amd-smi metric --temperature --json ") + driver_failure}},
      {"no sensor gives a temperature, nor rocm-smi",
       {wrapped_static},
       {R"j({"gpu_data": [{"gpu": 0, "temperature": {"edge": "N/A", "hotspot": "N/A", "mem": "N/A"}}]})j"},
       {"", "", 2},
       {"", "", 2},
       none8,
       {"amd-smi metric --temperature --json gave no temperature",
        "rocm-smi --showallinfo --json failed with status 2"},
       {all}},
      {"amd-smi failing without rocm-smi",
       {"", amd::kDriverNotLoaded, 1},
       kNotAsked,
       kNotAsked,
       kNotAsked,
       {},
       {std::string("amd-smi static --json ") + driver_failure}},
      {"amd-smi cut short, rocm-smi failing",
       {amd::cut_short(wrapped_static), amd::kCutShortError, 1},
       kNotAsked,
       {"", "", 2},
       {"", "rocm-smi: no AMD GPU found\n", 2},
       {},
       {"amd-smi static --json failed with status 1: 30 | AMDSMI_STATUS_BUSY - Device busy",
        "rocm-smi --showproductname --json failed with status 2: rocm-smi: no AMD GPU found"},
       {all, product}},
      {"amd-smi answering in an unknown form, rocm-smi answering",
       {amd::keyed_by_number(wrapped_static)},
       kNotAsked,
       {samples::mi300x_rocm_json()},
       kNotAsked,
       rocm8,
       {},
       {all}},
      {"amd-smi answering in an unknown form without rocm-smi",
       {amd::keyed_by_number(wrapped_static)},
       kNotAsked,
       kNotAsked,
       kNotAsked,
       {},
       {"amd-smi static --json printed an answer that could not be read"}},
      {"amd-smi silent", {"", "", 0}, kNotAsked, kNotAsked, kNotAsked, {}, {"amd-smi static --json printed nothing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    // Unlike the fakes above, this one answers by its arguments: each command line is tied to a
    // key, and the text and status are then set under that key. The static list and the
    // temperatures can thus succeed or fail separately.
    AnsweringFake amd_smi(tools, "amd-smi",
                          {.keys = {{"static --json", "static"}, {"metric --temperature --json", "temperature"}}});
    amd_smi.set("static", c.static_report.out, c.static_report.err, c.static_report.rc);
    amd_smi.set("temperature", c.temperatures.out, c.temperatures.err, c.temperatures.rc);
    // The marker status decides whether the host has rocm-smi, which separates a missing tool from
    // one that fails with a status of its own.
    const bool rocm = c.rocm_all.rc >= 0;
    // Kept outside the branch that fills it, because its recorded calls are read after detection
    // has run.
    std::optional<AnsweringFake> rocm_smi;
    if (rocm) {
      rocm_smi.emplace(
          tools, "rocm-smi",
          AnsweringFakeOptions{.keys = {{"--showallinfo --json", "all"}, {"--showproductname --json", "product"}}});
      rocm_smi->set("all", c.rocm_all.out, c.rocm_all.err, c.rocm_all.rc);
      // Raises the marker -1 to 0, as it is no exit status. Should the product names be asked for
      // against expectation, the comparison of calls below shows it.
      rocm_smi->set("product", c.rocm_product.out, c.rocm_product.err, std::max(c.rocm_product.rc, 0));
    }
    // Both tools have their answers by now, so detection does not meet a half-prepared fake.
    auto scope = tools.activate();
    const env::GpuInventoryReport report = env::read_gpu_inventory();
    std::vector<std::optional<double>> temperatures;
    // The readings are collected in report order, with unset ones kept as gaps, so that each stays
    // beside its own GPU.
    for (const GpuInfo& gpu : report.gpus) {
      EXPECT_EQ(gpu.vendor, "amd");
      temperatures.push_back(gpu.temperature_c);
    }
    EXPECT_EQ(temperatures, c.expected);
    EXPECT_EQ(report.problems, c.problems);
    // The static list must be asked for exactly once and first in every case, even when it fails;
    // the temperatures follow only where the row gives an answer for them.
    std::vector<std::string> expected_amd_calls = {"static --json"};
    if (c.temperatures.rc >= 0) expected_amd_calls.push_back("metric --temperature --json");
    EXPECT_EQ(amd_smi.calls(), expected_amd_calls);
    // Without a rocm-smi there is no record to compare, and the row's call list is left empty.
    if (rocm_smi) {
      EXPECT_EQ(rocm_smi->calls(), c.rocm_calls);
    }
  }
}

// The canned fake repeats its static report when asked for temperatures, and that report has none.
// The detected GPUs therefore stay equal to what the parser makes of the report alone. The second
// check shows that the AMD part of the detection also takes its GPUs from amd-smi, whatever its
// name suggests.
TEST(DetectGpuInventory, Mi300xThroughAmdSmi) {
  FakeTools tools;
  tools.add_canned("amd-smi", {.out = samples::mi300x_static_json()});
  auto scope = tools.activate();
  EXPECT_EQ(env::detect_gpu_inventory(), env::parse_amd_smi_static(parse_json(samples::mi300x_static_json())));
  EXPECT_EQ(env::detect_rocm_inventory().size(), 8u);
  EXPECT_TRUE(env::detect_nvidia_inventory().empty());
}

// Uses no fakes, so it can run only where none of the three tools is installed; elsewhere a real
// GPU might be listed. It shows that missing tools give an empty list and not an error.
TEST(DetectGpuInventory, EmptyOnThisHost) {
  for (const char* tool : {"nvidia-smi", "amd-smi", "rocm-smi"}) {
    if (env::command_exists(tool)) GTEST_SKIP() << tool << " is installed on this host";
  }
  EXPECT_TRUE(env::detect_gpu_inventory().empty());
}

}  // namespace gpu_inventory_test
