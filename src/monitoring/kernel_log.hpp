#pragma once
// The kernel-log watcher: Xid reports of the GPU driver and PCIe AER messages become findings.
//
// Follow mode keeps one `dmesg -W` (new messages only, so old faults in the ring buffer do not
// count as new) running and classifies its lines as they come, through `sudo -n` when plain
// dmesg may not read the log. A follower whose output ends within about a second of its start
// without a line counts as not started (restricted dmesg), and the next one is tried. When no
// follower starts, or following fails, periodic mode reads the whole log every 10 s and
// classifies the lines it has not seen, the lines present when it starts counting as seen.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/records.hpp"
#include "monitoring/records.hpp"

namespace corvane::environment {
class ChildProcess;
}

namespace corvane::monitoring {

// canonical_pci_key of each inventory GPU's bus id -> its index (a later GPU with the same key
// wins; GPUs without a bus id are skipped).
using PciIndexMap = std::map<std::string, int64_t>;
PciIndexMap build_pci_index_map(const std::vector<environment::GpuInfo>& inventory);

// The finding for one kernel line: "xid_critical" for a driver Xid report (CRITICAL when the
// Xid table calls the report critical while a job runs, else WARN; the summary names the GPU,
// "... on GPU 3 (PCI 0000:3b:00)", or "... on the GPU at PCI 0000:3b:00" when the inventory
// does not know the address; Xid 154 names its recovery action in the summary and in
// "recovery_action"), else "pcie_aer" for an AER message, else nothing.
std::optional<MonitorFinding> classify_kernel_line(std::string_view line, const PciIndexMap& pci_map);

struct KernelLogOptions {
  // Follow commands, tried in order (argument vectors, no shell).
  std::vector<std::vector<std::string>> follow_commands = {{"dmesg", "-W"}, {"sudo", "-n", "dmesg", "-W"}};
  // The whole-log command of periodic mode (environment::run_shell runs it, 15 s time-out).
  std::string periodic_command = "dmesg 2>/dev/null || sudo -n dmesg 2>/dev/null || true";
  double periodic_interval = 10.0;   // seconds between periodic reads
  double failed_start_window = 1.0;  // seconds: an output end this early without a line = not started
  double follow_wait = 1.0;          // seconds per readiness wait in follow mode
  const Clock* clock = nullptr;      // periodic waits; the system clock when null
  // The GPU inventory for the PCI index map; detect_gpu_inventory when empty.
  std::function<std::vector<environment::GpuInfo>()> inventory{};
  // The first follow command's guard, started held (hold_first_follower): the watcher starts that
  // command under it instead of starting it anew.
  std::shared_ptr<environment::ChildProcess> held_follower{};
};

// The guard of the first follow command, started held (environment::ChildOptions::held) so that
// the watcher, once it runs, has only the command itself to start; nullptr when the guard
// cannot be started (the watcher then starts the command as usual).
std::shared_ptr<environment::ChildProcess> hold_first_follower(const KernelLogOptions& options);

// Runs until the stop event is set (or a follower's output ends). Errors while building the
// PCI index map, and errors of periodic mode, reach the caller. Every process it starts is
// stopped and reaped before it returns.
void dmesg_watcher_loop(FindingList& findings, const StopEvent& stop, const KernelLogOptions& options = {});

}  // namespace corvane::monitoring
