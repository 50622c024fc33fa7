// Renders one scenario of the terminal views on standard output, deciding styled or plain
// mode like the front end does. Usage: display_demo SCENARIO [--no-color]
// Scenarios: results, fleet, doctor, finding, progress, launch, esc, all.
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "display/views.hpp"

using namespace corvane;
using namespace corvane::display;

namespace {

// Multiplied together these give 2.5 x 64 x 24 = 3,840, the dollar figure printed for the critical
// Xid finding. The terminal tests look for that amount and for $4,416, so changing a number here
// breaks them.
const CostConfig kCosts{2.5, 64.0, 24.0};

// One check of each status, so a single run shows the four status styles. Where the value is
// empty, the styled table prints the summary in its place.
std::vector<checks::NodeTestResult> results(const std::string& node_id) {
  checks::NodeTestResult r;
  r.node_id = node_id;
  r.mode = "quick";
  r.status = "FAIL";
  r.gpu_profile_summary = "8x H100 SXM, 80 GB";
  r.metrics = {{"min_percentile", 7.25}};
  r.checks = {
      {"ecc_health", "gpu", "FAIL", "2 uncorrectable ECC errors", "", 7.25},
      {"nvlink_bandwidth", "interconnect", "WARN", "Bandwidth below fleet median", "310 GB/s", 42.46},
      {"gpu_visibility", "gpu", "PASS", "All 8 GPUs visible", "8", 73.4},
      {"driver_version", "gpu", "SKIP", "Not checked", "", std::nullopt},
  };
  return {r};
}

// A score arrives here as a number or a null under trust_score, or as text under score. The plain
// table reads only score, so it leaves the first two cells empty, while the styled one shows the
// null as 0.00.
std::vector<common::Json> fleet(const std::string& node_id) {
  return {
      {{"node_id", node_id},
       {"trust_score", 0.95},
       {"status", "ok"},
       {"last_test", "2026-12-01"},
       {"last_fault", nullptr},
       {"tests", 12},
       {"faults", 0},
       {"jobs", 40}},
      {{"node_id", "gpu-b2"},
       {"trust_score", nullptr},
       {"status", "quarantine"},
       {"last_test", "2026-12-02"},
       {"last_fault", "xid 79"},
       {"tests", 3},
       {"faults", 2},
       {"jobs", 1}},
      {{"node_id", "gpu-c3"},
       {"score", "0.75"},
       {"status", "suspect"},
       {"last_test", "2026-12-03"},
       {"last_fault", "ecc"},
       {"tests", 5},
       {"faults", 1},
       {"jobs", 9}},
  };
}

// The value is present, absent, empty and zero in turn; name, status and summary are required in
// each entry.
std::vector<common::Json> doctor() {
  return {
      {{"name", "python"}, {"status", "PASS"}, {"summary", "Python 3.11 found"}, {"value", "3.11.2"}},
      {{"name", "ssh"}, {"status", "WARN"}, {"summary", "No ssh agent"}},
      {{"name", "slurm"}, {"status", "FAIL"}, {"summary", "sbatch missing"}, {"value", ""}},
      {{"name", "gpu"}, {"status", "SKIP"}, {"summary", "No GPU tools"}, {"value", 0}},
  };
}

// No target is passed, so each view picks styled or plain output itself.
void run(const std::string& scenario, const std::string& node_id) {
  const bool all = scenario == "all";
  if (all || scenario == "progress") {
    display_progress(3, 12, "gpu_visibility", {.node_id = node_id, .status = "START"});
    display_progress(3, 12, "gpu_visibility", {.node_id = node_id, .status = "PASS", .summary = "All 8 GPUs visible"});
    display_progress(4, 12, "ecc_health", {.node_id = node_id, .status = "FAIL", .summary = "ECC errors"});
  }
  if (all || scenario == "results") display_test_results(results(node_id), kCosts, true);
  if (all || scenario == "finding") {
    // Fixed clock times keep separate runs identical, which the tests that compare a coloured run
    // with a colourless one depend on.
    display_monitoring_finding({"thermal_warning", "WARN", "GPU 3 at 91 C"}, kCosts, "14:03:07");
    display_monitoring_finding({"xid_critical", "CRITICAL", "Xid 79 on " + node_id}, kCosts, "14:03:08");
    display_monitoring_finding({"job_started", "INFO", "Job running"}, kCosts, "14:03:09");
  }
  if (all || scenario == "launch") {
    display_launch_summary({"4242", 0, {{"xid_critical", "CRITICAL", "Xid 79"}, {"thermal_warning", "WARN", "hot"}}},
                           kCosts);
  }
  if (all || scenario == "fleet") display_fleet_table(fleet(node_id), kCosts);
  if (all || scenario == "doctor") display_doctor_results(doctor());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: display_demo SCENARIO [--no-color] [--esc]\n";
    return 2;
  }
  std::string node_id = "gpu-a1";
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-color") == 0) configure_display({.no_color = true});
    // Carries a colour sequence and a window-title sequence ended by a bell; the views must print
    // them as visible text.
    if (std::strcmp(argv[i], "--esc") == 0) node_id = "gpu-\x1b[31mevil\x1b]0;owned\x07";
  }
  run(argv[1], node_id);
  return 0;
}
