#pragma once
// The interconnect family's test fixture: a local "node" whose commands find fake tools
// first (nvidia-smi, python3, dmesg, sudo and the collective benchmark programs answering from
// files the test writes), realistic topology matrices of an 8-GPU H100 SXM node and a
// PCIe-only A10 node, and small profile builders.
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/check_outcome.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/results.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/gpu_topology.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::interconnect::test {

using common::Json;
using testing_support::FakeTools;

inline const std::string kLocal = "localhost";

// A configuration for the local node; `expected_gpus` null leaves the count out.
inline Json node_config(const Json& expected_gpus = 8) {
  Json config = Json::parse(R"({"cluster": {}, "remote": {"mode": "local"}})");
  if (!expected_gpus.is_null()) config["cluster"]["expected_gpu_count"] = expected_gpus;
  return config;
}

// The same, kept for the rest of the test program, to pass straight to a check (a check's
// configuration view must not outlive its map).
inline const Json& kept_config(const Json& expected_gpus = 8) {
  static std::deque<Json> kept;
  return kept.emplace_back(node_config(expected_gpus));
}

// A configuration without the cluster section.
inline const Json kNoCluster = Json::parse(R"({"remote": {"mode": "local"}})");

// A tool giving every call one answer (set(out, err, rc)), logging each call's arguments and,
// when it reads standard input (python3), keeping that (input()).
class CannedTool : public testing_support::AnsweringFake {
 public:
  CannedTool(FakeTools& tools, const std::string& name, bool keep_input = false)
      : AnsweringFake(tools, name, {.keep_input = keep_input}) {}
  void set(const std::string& out, const std::string& err = "", int rc = 0) const { set_answer(out, err, rc); }
  void forget() const { forget_calls(); }
};

// nvidia-smi answering "topo -m" ("topo") and the PCIe link query ("pcie") from files; any other
// call exits 97.
class SmiFake : public testing_support::AnsweringFake {
 public:
  explicit SmiFake(FakeTools& tools)
      : AnsweringFake(
            tools, "nvidia-smi",
            {.keys = {{"topo -m", "topo"},
                      {std::string(kPcieLinkCommand.substr(std::string_view("nvidia-smi ").size())), "pcie"}}}) {}
};

// The local node with fakes first on its PATH (and its login shell's).
struct LocalNode {
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
};

// ---- Samples ------------------------------------------------------------------------------

// The 8-GPU H100 SXM matrix all topology tests share.
using testing_support::h100_topology;

// A 4-GPU A100 node of an older driver: NIC columns and rows named after their devices
// (mlx5_0 ...), and the header underlined with escape sequences even into a pipe, as recent
// drivers print it. GPU pairs NV12, each GPU SYS to the NICs of the other socket.
inline std::string a100_escaped_topology() {
  const std::string u = "\x1b[4m", e = "\x1b[0m";
  std::string out = "\t" + u + "GPU0" + e + "\t" + u + "GPU1" + e + "\t" + u + "GPU2" + e + "\t" + u + "GPU3" + e +
                    "\t" + u + "mlx5_0" + e + "\t" + u + "mlx5_1" + e + "\t" + u + "CPU Affinity" + e + "\t" + u +
                    "NUMA Affinity" + e + "\n";
  out +=
      "GPU0\t X \tNV12\tNV12\tNV12\tPXB\tSYS\t0-31,64-95\t0\n"
      "GPU1\tNV12\t X \tNV12\tNV12\tPXB\tSYS\t0-31,64-95\t0\n"
      "GPU2\tNV12\tNV12\t X \tNV12\tSYS\tPXB\t32-63,96-127\t1\n"
      "GPU3\tNV12\tNV12\tNV12\t X \tSYS\tPXB\t32-63,96-127\t1\n"
      "mlx5_0\tPXB\tPXB\tSYS\tSYS\t X \tSYS\n"
      "mlx5_1\tSYS\tSYS\tPXB\tPXB\tSYS\t X \n"
      "\n"
      "Legend:\n"
      "\n"
      "  X    = Self\n"
      "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes (e.g., QPI/UPI)\n"
      "  NV#  = Connection traversing a bonded set of # NVLinks\n";
  return out;
}

// A PCIe-only node of four A10 GPUs on two sockets.
inline std::string a10_topology() {
  return "\tGPU0\tGPU1\tGPU2\tGPU3\tCPU Affinity\tNUMA Affinity\n"
         "GPU0\t X \tPHB\tSYS\tSYS\t0-23\t0\n"
         "GPU1\tPHB\t X \tSYS\tSYS\t0-23\t0\n"
         "GPU2\tSYS\tSYS\t X \tPHB\t24-47\t1\n"
         "GPU3\tSYS\tSYS\tPHB\t X \t24-47\t1\n"
         "\n"
         "Legend:\n"
         "\n"
         "  X    = Self\n"
         "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes (e.g., QPI/UPI)\n"
         "  PHB  = Connection traversing PCIe as well as a PCIe Host Bridge (typically the CPU)\n"
         "  NV#  = Connection traversing a bonded set of # NVLinks\n";
}

// A profile named `name` with the given NVLink figures, collective floors and PCIe expectation.
struct ProfileFigures {
  std::string name = "Test GPU";
  std::optional<bool> has_nvlink = true;
  std::optional<double> nvlink_expected{};
  std::optional<double> nvlink_warn{};
  std::optional<double> nvlink_fail{};
  double nccl_expected = 0.0;
  double nccl_warn = 0.0;
  double nccl_fail = 0.0;
  std::int64_t pcie_gen = 0;
  std::int64_t pcie_width = 0;
};

inline profiles::GPUProfile make_test_profile(const ProfileFigures& f) {
  profiles::GPUProfileFields fields;
  fields.name = f.name;
  fields.has_nvlink = f.has_nvlink;
  fields.nvlink_expected_bw_gbps = f.nvlink_expected;
  fields.nvlink_warn_bw_gbps = f.nvlink_warn;
  fields.nvlink_fail_bw_gbps = f.nvlink_fail;
  fields.nccl_expected_busbw_gbps = f.nccl_expected;
  fields.nccl_warn_busbw_gbps = f.nccl_warn;
  fields.nccl_fail_busbw_gbps = f.nccl_fail;
  fields.pcie_expected_gen = f.pcie_gen;
  fields.pcie_expected_width = f.pcie_width;
  return profiles::GPUProfile(fields);
}

// A finished payload run that printed `line` (parsed when it is an object line).
inline JsonAnswer answer_of(const std::string& text) {
  JsonAnswer run;
  run.text = text;
  run.answer = last_json_object(text);
  return run;
}

using qualification::test::expect_outcome;

}  // namespace corvane::qualification::interconnect::test
