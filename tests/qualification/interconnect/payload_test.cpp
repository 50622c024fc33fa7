// The family's Python payloads run by /usr/bin/python3: they compile, give their skip line
// without torch and under Debian's CPU PyTorch, and drive a stand-in torch module with CUDA
// devices exactly as intended.
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "qualification/interconnect/interconnect_fixture.hpp"
#include "support/process.hpp"

namespace corvane::qualification::interconnect::test::payload_test {
namespace {

using testing_support::run_capture;
using testing_support::RunOptions;

// `text` is only a view, so the payload functions have to return text that outlives this struct.
struct Payload {
  std::string name;
  std::string_view text;
  std::string skip_line;
};

std::vector<Payload> payloads() {
  return {
      {"nvlink", nvlink_bandwidth_payload(),
       R"({"status": "skip", "summary": "peer bandwidth requires torch + 2 GPUs"})"},
      {"p2p", gpu_p2p_bandwidth_payload(), R"({"status": "skip", "summary": "torch.cuda unavailable or <2 GPUs"})"},
      {"pcie", pcie_bandwidth_load_payload(), R"({"status": "skip", "summary": "torch.cuda unavailable"})"},
  };
}

// The payload as the node receives it: stripped, on standard input of `python3 -`.
testing_support::RunResult run_payload(std::string_view text, const std::vector<std::string>& flags = {},
                                       const RunOptions& base = {}) {
  // Flags go before "-", because python3 hands whatever follows it to the program as arguments.
  // `base` can supply the environment, but its input is replaced by the payload.
  std::vector<std::string> argv = {"/usr/bin/python3"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("-");
  RunOptions options = base;
  options.input = common::strip(text) + "\n";
  return run_capture(argv, options);
}

std::string last_line_of(const std::string& out) {
  const auto lines = common::splitlines(common::strip(out));
  return lines.empty() ? std::string() : lines.back();
}

bool debian_torch_present() { return run_capture({"/usr/bin/python3", "-c", "import torch"}).exit_code == 0; }

TEST(InterconnectPayloads, Compile) {
  testing_support::TempDir dir;
  for (const Payload& p : payloads()) {
    SCOPED_TRACE(p.name);
    const auto file = dir.write(p.name + ".py", std::string(p.text));
    // `py_compile` compiles without running, so a syntax error shows here without torch being
    // imported.
    const auto run = run_capture({"/usr/bin/python3", "-m", "py_compile", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
}

TEST(InterconnectPayloads, SkipWithoutTorch) {
  for (const Payload& p : payloads()) {
    SCOPED_TRACE(p.name);
    // -S leaves out the site packages, where Debian's torch lives.
    const auto run = run_payload(p.text, {"-S"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(last_line_of(run.out), p.skip_line);
  }
}

TEST(InterconnectPayloads, SkipUnderDebianCpuTorch) {
  if (!debian_torch_present()) GTEST_SKIP() << "Debian's python3-torch is not installed for /usr/bin/python3";
  // One interpreter runs the payloads one after another (torch is imported once): each prints
  // its own skip line, as on a node with PyTorch and no CUDA.
  std::string program;
  std::string want;
  // Each payload has to run to its end after printing its skip line. One that ended the
  // interpreter would silence those behind it, and the comparison of the whole output below would
  // miss their lines.
  for (const Payload& p : payloads()) {
    program += common::strip(p.text) + "\n";
    want += p.skip_line + "\n";
  }
  const auto run = run_payload(program);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, want);
}

// A stand-in torch with FAKE_CUDA_DEVICES devices that logs what a payload asks of it. Peer
// access is refused from 0 to 2, and its query fails from 2 to 0.
class InterconnectStandInTorch : public testing::Test {
 protected:
  testing_support::TempDir mod;
  // Built from `mod`, which therefore has to be declared before it.
  std::string log = (mod.path() / "log").string();

  void SetUp() override {
    mod.write("torch/__init__.py", R"(import os
float16 = "float16"
float32 = "float32"
_log = open(os.environ["FAKE_TORCH_LOG"], "a")
def _w(*a):
    _log.write(" ".join(str(x) for x in a) + "\n"); _log.flush()
class _T:
    def __init__(self, n, dtype, device): self.n, self.dtype, self.device = n, dtype, device
    def to(self, device, non_blocking=False): _w("to", self.device, device, non_blocking); return _T(self.n, self.dtype, device)
    def copy_(self, other, non_blocking=False): _w("copy", other.device, self.device, non_blocking); return self
    def uniform_(self, a, b): _w("uniform", a, b); return self
class cuda:
    @staticmethod
    def is_available(): return True
    @staticmethod
    def device_count(): return int(os.environ["FAKE_CUDA_DEVICES"])
    @staticmethod
    def set_device(i): _w("device", i)
    @staticmethod
    def synchronize(device=None): _w("sync", device)
    @staticmethod
    def empty_cache(): _w("free")
    @staticmethod
    def can_device_access_peer(s, d):
        if (s, d) == (0, 2): return False
        if (s, d) == (2, 0): raise RuntimeError("query failed")
        return True
def randn(n, dtype=None, device=None): _w("randn", n, dtype, device); return _T(n, dtype, device)
def empty(n, dtype=None, device=None, pin_memory=False):
    _w("empty", n, dtype, device, pin_memory); return _T(n, dtype, device)
)");
  }

  Json run(std::string_view payload, int devices) {
    RunOptions options;
    options.env = {
        {"PYTHONPATH", mod.path().string()}, {"FAKE_TORCH_LOG", log}, {"FAKE_CUDA_DEVICES", std::to_string(devices)}};
    const auto result = run_payload(payload, {}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto answer = last_json_object(result.out);
    return answer ? *answer : Json();
  }
  std::string take_log() {
    std::string text;
    if (std::filesystem::exists(log)) text = testing_support::read_file(log);
    std::filesystem::remove(log);
    return text;
  }
};

TEST_F(InterconnectStandInTorch, NvlinkPayloadCopiesEachOrderedPairSixTimes) {
  const Json answer = run(nvlink_bandwidth_payload(), 2);
  ASSERT_EQ(answer["status"], "pass");
  ASSERT_EQ(answer["pairs"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Json& p = answer["pairs"][i];
    EXPECT_EQ(p["src"], i);
    EXPECT_EQ(p["dst"], 1 - i);
    EXPECT_EQ(p["can_access"], true);
    EXPECT_TRUE(p["bandwidth_gbps"].is_number_float());
  }
  std::string want;
  for (int s = 0; s < 2; ++s) {
    const int d = 1 - s;
    const std::string src = "cuda:" + std::to_string(s), dst = "cuda:" + std::to_string(d);
    // 33554432 float16 values of 2 bytes make 64 MiB a copy, 384 MiB for the six. Both devices are
    // synchronised before the copies and the destination after them; the order counts, as the
    // whole log is compared.
    want += "device " + std::to_string(s) + "\nrandn 33554432 float16 " + src + "\n";
    want += "sync " + std::to_string(s) + "\nsync " + std::to_string(d) + "\n";
    for (int k = 0; k < 6; ++k) want += "to " + src + " " + dst + " False\n";
    want += "sync " + std::to_string(d) + "\n";
  }
  EXPECT_EQ(take_log(), want);

  // Three devices: refused access reports 0.0 without copying; a failing query counts as access.
  const Json three = run(nvlink_bandwidth_payload(), 3);
  ASSERT_EQ(three["pairs"].size(), 6u);
  // Pairs come in the order (0,1), (0,2), (1,0), (1,2), (2,0), (2,1), so index 1 is the refused 0
  // to 2 and index 4 the failing query from 2 to 0.
  EXPECT_EQ(three["pairs"][1], (Json{{"src", 0}, {"dst", 2}, {"can_access", false}, {"bandwidth_gbps", 0.0}}));
  EXPECT_EQ(three["pairs"][4]["src"], 2);
  EXPECT_EQ(three["pairs"][4]["dst"], 0);
  EXPECT_EQ(three["pairs"][4]["can_access"], true);
  EXPECT_EQ(take_log().find("to cuda:0 cuda:2"), std::string::npos);

  // One device: the payload's own skip.
  EXPECT_EQ(run(nvlink_bandwidth_payload(), 1)["summary"], "peer bandwidth requires torch + 2 GPUs");
}

TEST_F(InterconnectStandInTorch, P2pPayloadWarmsUpThenTimesTenCopiesPerPair) {
  const Json answer = run(gpu_p2p_bandwidth_payload(), 3);
  ASSERT_EQ(answer["status"], "pass");
  const std::vector<std::pair<int, int>> order = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
  ASSERT_EQ(answer["pairs"].size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Json& row = answer["pairs"][i];
    EXPECT_EQ(row["src"], order[i].first);
    EXPECT_EQ(row["dst"], order[i].second);
    ASSERT_TRUE(row["gbps"].is_number());
    // Rounded to three decimals.
    const double g = row["gbps"].get<double>();
    EXPECT_DOUBLE_EQ(g, std::round(g * 1000) / 1000);
  }
  const std::string log_text = take_log();
  std::string first;
  first += "device 0\nempty 67108864 float32 cuda:0 False\nempty 67108864 float32 cuda:1 False\n";
  // These copies are non-blocking, so a clock has to be read after a sync: the first sync keeps
  // the two warm-up copies out of the measurement, the second waits for the ten that count.
  for (int k = 0; k < 2; ++k) first += "copy cuda:0 cuda:1 True\n";
  first += "sync None\n";
  for (int k = 0; k < 10; ++k) first += "copy cuda:0 cuda:1 True\n";
  first += "sync None\nfree\n";
  // Compares the part for 0 to 1; the log goes on with the other five pairs.
  EXPECT_EQ(log_text.substr(0, first.size()), first);
  EXPECT_EQ(run(gpu_p2p_bandwidth_payload(), 1)["summary"], "torch.cuda unavailable or <2 GPUs");
}

TEST_F(InterconnectStandInTorch, PcieLoadPayloadTimesTwentyCopiesEachWayPerGpu) {
  const Json answer = run(pcie_bandwidth_load_payload(), 2);
  ASSERT_EQ(answer["status"], "pass");
  ASSERT_EQ(answer["results"].size(), 2u);
  for (int g = 0; g < 2; ++g) {
    const Json& row = answer["results"][g];
    EXPECT_EQ(row["gpu"], g);
    EXPECT_TRUE(row["h2d_gbps"].is_number());
    EXPECT_TRUE(row["d2h_gbps"].is_number());
  }
  std::string want;
  for (int g = 0; g < 2; ++g) {
    const std::string dev = "cuda:" + std::to_string(g);
    // The GPU is selected first because "sync None" waits for the current device. The host buffer
    // is pinned, which the True records, and 134217728 float32 values make 512 MiB a copy, 10 GiB
    // for twenty.
    want += "device " + std::to_string(g) + "\nempty 134217728 float32 None True\nuniform -1.0 1.0\n";
    want += "empty 134217728 float32 " + dev + " False\n";
    // The warm-up alternates the directions, while the measured copies run in one block each way.
    // The sync between the blocks keeps host-to-device time out of the device-to-host figure.
    for (int k = 0; k < 3; ++k) want += "copy None " + dev + " True\ncopy " + dev + " None True\n";
    want += "sync None\n";
    for (int k = 0; k < 20; ++k) want += "copy None " + dev + " True\n";
    want += "sync None\n";
    for (int k = 0; k < 20; ++k) want += "copy " + dev + " None True\n";
    want += "sync None\n";
  }
  EXPECT_EQ(take_log(), want);
  // No CUDA device at all still answers, with no rows (the check reports that as no results).
  EXPECT_EQ(run(pcie_bandwidth_load_payload(), 0), (Json{{"status", "pass"}, {"results", Json::array()}}));
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::payload_test
