// A node run asks the node for its GPU inventory once and hands the answer to the GPU identity
// and to every check that reads it. Whatever the query gives (rows, a failure, garbage,
// nothing, an error), the checks report what each reports when it asks the node on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/base/base.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/gpu/gpu_fixture.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/node_run.hpp"
#include "support/fake_tools.hpp"
#include "support/ssh_server.hpp"

namespace corvane::qualification::run_inventory_test {
namespace {

using common::Json;

const std::set<std::string> kInventoryChecks = {"gpu_visibility", "driver_version", "idle_temperature"};

std::size_t inventory_queries(const gpu::test::SmiFake& smi) {
  const std::vector<std::string> calls = smi.take_calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), gpu::test::kRemoteInventoryArgs));
}

TEST(RunInventory, AskedOncePerRunOverSshWithTheResultsOfSeparateQueries) {
  CORVANE_SKIP_WITHOUT_SSHD();
  testing_support::FakeTools tools;
  gpu::test::SmiFake smi{tools};
  testing_support::SshServer server({.remote_home = tools.home()});
  const std::string node = "gpu-node-5";
  server.route(tools, node);
  auto env = tools.activate();
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  Json config = gpu::test::base_config();  // eight GPUs expected, idle warn 65 C, fail 75 C
  config["remote"] = {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}};

  std::string seven;
  for (int i = 0; i < 7; ++i) {
    seven += std::to_string(i) + ", NVIDIA H100 80GB HBM3, " + (i == 4 ? "70" : "36") + ", 550.54.15, 00000000:1" +
             std::to_string(i) + ":00.0\n";
  }
  const std::string driver_down = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.";
  struct Case {
    std::string name, out, err;
    int rc;
    std::vector<std::string> statuses;  // gpu_visibility, driver_version, idle_temperature
  };
  const std::vector<Case> cases = {
      {"seven GPUs, one warm", seven, "", 0, {"FAIL", "PASS", "WARN"}},
      // The node answered and its driver is down: eight GPUs expected, none seen.
      {"query fails", "", driver_down, 9, {"FAIL", "SKIP", "SKIP"}},
      {"garbage",
       "No devices were found\nWARNING: infoROM is corrupted, a, b, c, d\n",
       "",
       0,
       {"FAIL", "SKIP", "SKIP"}},
      {"nothing", "", "", 0, {"FAIL", "SKIP", "SKIP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smi.set("inventory5", c.out, c.err, c.rc);
    smi.take_calls();
    const NodeTestResult run =
        run_node_test("quick", node, config, "/tmp", {.include = kInventoryChecks, .registry = registry});
    EXPECT_EQ(inventory_queries(smi), 1u);

    const std::vector<CheckResult> alone = {gpu::check_gpu_visibility(node, config, 8),
                                            gpu::check_driver_version(node, config),
                                            gpu::check_idle_temperature(node, config)};
    EXPECT_EQ(inventory_queries(smi), 3u);
    ASSERT_EQ(run.checks.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(to_json(run.checks[i]), to_json(alone[i]));
      EXPECT_EQ(run.checks[i].status, c.statuses[i]) << run.checks[i].name;
    }
    EXPECT_EQ(run.gpu_type, resolve_gpu_identity(node, config).first);
  }
}

// An inventory handed to the run (NodeTestOptions::inventory) is asked once too, and is what the
// checks judge; an error it throws becomes each reading check's SKIP, as when the check asked.
TEST(RunInventory, HandedInventoryIsAskedOnceAndItsErrorsReachEachCheck) {
  testing_support::FakeTools tools;  // a clean HOME for this host's login shells
  auto env = tools.activate();
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  const Json config = gpu::test::base_config();
  int asked = 0;
  const InventoryFunction two_gpus = [&asked](const std::string&, const environment::ConfigView&) {
    ++asked;
    NodeInventory inventory;
    for (int i = 0; i < 2; ++i) {
      inventory.gpus.push_back({{"index", i},
                                {"name", "NVIDIA A100-SXM4-80GB"},
                                {"temperature_c", 40 + i},
                                {"driver_version", "535.161.08"},
                                {"pci_bus_id", nullptr}});
    }
    return inventory;
  };
  const InventoryFunction broken = [&asked](const std::string&, const environment::ConfigView&) -> NodeInventory {
    ++asked;
    throw std::runtime_error("inventory reader broke");
  };

  NodeTestResult run = run_node_test("quick", "localhost", config, "/tmp",
                                     {.include = kInventoryChecks, .registry = registry, .inventory = two_gpus});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(run.gpu_type, "NVIDIA A100-SXM4-80GB");
  ASSERT_EQ(run.checks.size(), 3u);
  EXPECT_EQ(run.checks[0].value, "2/8");
  EXPECT_EQ(run.checks[1].value, "535.161.08");
  EXPECT_EQ(run.checks[2].value, "41.0C");

  asked = 0;
  run = run_node_test("quick", "localhost", config, "/tmp",
                      {.include = kInventoryChecks, .registry = registry, .inventory = broken});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(run.gpu_type, "generic");  // the identity swallows the error
  ASSERT_EQ(run.checks.size(), 3u);
  for (const CheckResult& r : run.checks) {
    EXPECT_EQ(r.status, "SKIP") << r.name;
    EXPECT_EQ(r.summary, r.name + std::string(kCouldNotEvaluateSuffix));
    EXPECT_EQ(r.value, "inventory reader broke");
  }
}

// `nvidia-smi nvlink -s` is asked once per run: the probe that decides whether the node has
// NVLink asks it (here the topology matrix shows no NVLink), and the nvlink_status check judges
// that answer, reporting what it reports when it asks the node on its own.
TEST(RunInventory, NvlinkStatusAskedOncePerRun) {
  testing_support::FakeTools tools;
  gpu::test::SmiFake smi{tools};
  auto env = tools.activate();
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  Json config = gpu::test::base_config();
  config["cluster"]["gpu_type"] = "NVIDIA H100 80GB HBM3";
  const InventoryFunction none = [](const std::string&, const environment::ConfigView&) { return NodeInventory{}; };
  struct Case {
    std::string name, out, err;
    int rc;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"links up", gpu::test::nvlink_status_gpu(0, "NVIDIA H100 80GB HBM3", 18, "26.562"), "", 0, "PASS"},
      {"driver down", "", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", 9, "SKIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smi.set("nvlink_s", c.out, c.err, c.rc);
    smi.take_calls();
    const NodeTestResult run =
        run_node_test("quick", "localhost", config, "/tmp",
                      {.include = std::set<std::string>{"nvlink_status"}, .registry = registry, .inventory = none});
    const std::vector<std::string> calls = smi.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvlink -s"), 1) << testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "topo -m"), 1);
    ASSERT_EQ(run.checks.size(), 1u);
    EXPECT_EQ(run.checks[0].status, c.status);
    EXPECT_EQ(to_json(run.checks[0]), to_json(gpu::check_nvlink_status("localhost", config)));
  }
}

TEST(RunInventory, InventoryOnceKeepsTheFirstAnswerOrError) {
  int asked = 0;
  InventoryOnce rows([&asked] {
    ++asked;
    return NodeInventory{{Json{{"index", asked}}}, std::nullopt};
  });
  EXPECT_EQ(rows.get().gpus.at(0)["index"], 1);
  EXPECT_EQ(rows.get().gpus.at(0)["index"], 1);
  EXPECT_EQ(asked, 1);

  InventoryOnce failing([&asked]() -> NodeInventory {
    ++asked;
    throw environment::ConfigError("remote.ssh_port", "must be a port number");
  });
  for (int i = 0; i < 2; ++i) {
    try {
      failing.get();
      ADD_FAILURE() << "expected the query's error";
    } catch (const environment::ConfigError& e) {
      EXPECT_EQ(e.key_path(), "remote.ssh_port");
    }
  }
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace corvane::qualification::run_inventory_test
