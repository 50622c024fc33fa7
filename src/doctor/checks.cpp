/*
 * Turns the doctor's findings into what callers read: canned findings gain their value, findings
 * and the whole report become JSON, and the report becomes advice for the operator. doctor_advice
 * recognises a finding by the text of its name, status and value, so those strings are shared with
 * the code that produces the findings: rename a check and its advice no longer appears.
 */
#include <nlohmann/json.hpp>

#include "common/terminal.hpp"
#include "doctor/doctor.hpp"

namespace corvane::doctor {

// Writes all four fields, so a finding without evidence still has a "value" key, holding an empty
// string.
common::Json DoctorCheck::to_json() const {
  common::Json map = common::Json::object();
  map["name"] = name;
  map["status"] = status;
  map["summary"] = summary;
  map["value"] = value;
  return map;
}

// The string views are copied into strings the finding owns, and the canned constant itself stays
// unchanged, so it can be reused for another value.
DoctorCheck CannedCheck::with_value(std::string value) const {
  return DoctorCheck{.name = std::string(name),
                     .status = std::string(status),
                     .summary = std::string(summary),
                     .value = std::move(value)};
}

// 0 gives PASS; 1, 127 or -1 all give WARN. FAIL is never returned, so a probe graded here cannot
// fail on its own.
std::string status_for_result(std::int64_t returncode) { return std::string(returncode == 0 ? kPass : kWarn); }

common::Json DoctorReport::to_json() const {
  common::Json map = common::Json::object();
  map["provider"] = provider;
  common::Json list = common::Json::array();
  // Keeps the order of the findings; a report without findings gives an empty array, not null.
  for (const auto& check : checks) list.push_back(check.to_json());
  map["checks"] = std::move(list);
  map["status"] = status;
  return map;
}

std::vector<std::string> doctor_advice(const DoctorReport& report) {
  std::vector<std::string> advice;
  for (const DoctorCheck& check : report.checks) {
    // Tests for "anything but PASS", so WARN, FAIL and SKIP count alike in the branches that use
    // it. Branches that compare with one status leave the others without advice.
    const bool pass = check.status == kPass;
    if (check.name == "nvidia_smi" && !pass) {
      advice.emplace_back(
          "nvidia-smi is not on PATH: on a GPU node, install the NVIDIA driver and its utilities; without it the GPU "
          "checks SKIP and no GPU is qualified.");
    } else if (check.name == "gpu_inventory" && check.value.starts_with("0/")) {
      // Reached by the value, not the status. The slash anchors the zero: "0/8" matches, "10/8"
      // does not.
      advice.emplace_back(
          "No GPU was found on this host: on a GPU node, check the driver (nvidia-smi -L); on a login or CPU host, "
          "list the GPU nodes under cluster.nodes and set remote.mode to ssh or slurm, then run doctor --all-nodes.");
      if (check.value.ends_with("/0")) {
        advice.emplace_back(
            "cluster.expected_gpu_count is not set: set it to the GPUs each node should have, so that a node with "
            "fewer FAILs instead of passing.");
      }
    } else if (check.name == "dcgm" && check.status == kSkip) {
      // The dcgm branch answers to SKIP alone, the status of the canned finding for a missing
      // dcgmi.
      advice.emplace_back(
          "dcgmi is not installed: install NVIDIA DCGM (datacenter-gpu-manager) for the DCGM checks; the other checks "
          "run without it.");
    } else if (check.name == "topology" && !pass) {
      advice.emplace_back("nvidia-smi topo -m gave no matrix: the GPU topology checks SKIP.");
    } else if (check.name == "pytorch" && !pass) {
      advice.emplace_back(
          "PyTorch is not importable by the Python the compute probes run: install it for that interpreter (Debian: "
          "apt-get install python3-torch, for /usr/bin/python3); without it the compute probes of a full run SKIP.");
    } else if (check.name == "checkpoint_dir" && check.status == kWarn) {
      // WARN alone leads here, the status of both root file system findings; an unwritable
      // directory is FAIL and gets no advice.
      advice.emplace_back(
          "The checkpoint directory lies on the root file system: mount the checkpoint storage there (an unmounted "
          "mount point looks like this) or set paths.checkpoint_dir to a directory on it, before the job's "
          "checkpoints fill the root file system.");
    } else if (check.name.starts_with(kNodeGpuCheckPrefix) && check.status == kFail) {
      // Cutting the prefix off "gpus:node7" leaves "node7". Only FAIL counts: an unreachable node
      // is a WARN and gets no advice about its driver.
      advice.emplace_back("Node " + common::terminal_line(check.name.substr(kNodeGpuCheckPrefix.size())) +
                          " answers but has no nvidia-smi on its login PATH: install the NVIDIA driver and its "
                          "utilities there (or put them on that PATH, e.g. in its ~/.bash_profile); until then none "
                          "of its GPUs can be checked.");
    } else if (check.name == "python" && !pass) {
      advice.emplace_back(
          "Python 3 is missing or too old here: the host and compute probes run python3 on each node (the compute "
          "probes /usr/bin/python3 with PyTorch).");
    }
  }
  return advice;
}

}  // namespace corvane::doctor
