#include "monitoring/kernel_log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/child.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/process.hpp"
#include "environment/xid.hpp"
#include "monitoring/snapshot.hpp"

namespace corvane::monitoring {

using environment::ChildProcess;
using environment::LineSplitter;

namespace {

constexpr int kPeriodicTimeout = 15;  // seconds
// A PCI address is 12 characters ("0000:3b:00.0"); what the kernel line holds beyond that is
// not shown.
constexpr std::size_t kShownAddressLimit = 24;

// Outcome of one follow command.
enum class FollowEnd { stopped, output_ended, not_started };

class Classifier {
 public:
  Classifier(FindingList& findings, const PciIndexMap& map) : findings_(findings), map_(map) {}
  void operator()(std::string_view line) const {
    if (auto finding = classify_kernel_line(line, map_)) {
      finding->read_on_this_host = true;
      findings_.append(std::move(*finding));
    }
  }

 private:
  FindingList& findings_;
  const PciIndexMap& map_;
};

FollowEnd follow(ChildProcess& child, const StopEvent& stop, const KernelLogOptions& options,
                 const Classifier& classify) {
  using Steady = std::chrono::steady_clock;
  const auto started = Steady::now();
  LineSplitter splitter;
  bool got_line = false;
  std::vector<std::string> lines;
  char buffer[65536];
  while (!stop.is_set()) {
    pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(options.follow_wait * 1000));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "waiting for kernel log output");
    }
    if (ready == 0 || (fds[0].revents == 0)) continue;
    const ssize_t n = ::read(child.output_fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "reading kernel log output");
    }
    if (n == 0) {
      if (auto rest = splitter.finish()) {
        got_line = true;
        classify(*rest);
      }
      const double elapsed = std::chrono::duration<double>(Steady::now() - started).count();
      child.terminate();
      return !got_line && elapsed < options.failed_start_window ? FollowEnd::not_started : FollowEnd::output_ended;
    }
    lines.clear();
    splitter.feed(std::string_view(buffer, static_cast<size_t>(n)), lines);
    for (const auto& line : lines) {
      got_line = true;
      classify(line);
    }
  }
  child.terminate();
  return FollowEnd::stopped;
}

void periodic(const StopEvent& stop, const KernelLogOptions& options, const Classifier& classify) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  std::set<std::string> seen;
  bool seeded = false;
  auto read_log = [&] {
    const auto result =
        environment::run_shell(options.periodic_command, {.timeout = kPeriodicTimeout, .stop_fd = stop.fd()});
    if (result.returncode != 0 || result.stdout_text.empty()) return;
    for (auto& line : common::splitlines(result.stdout_text)) {
      auto [it, added] = seen.insert(line);
      if (added && seeded) classify(*it);
    }
    // Whatever the log held at the first successful read was there before we started.
    seeded = true;
  };
  read_log();
  for (;;) {
    if (clock.wait(stop, options.periodic_interval)) return;
    read_log();
  }
}

}  // namespace

PciIndexMap build_pci_index_map(const std::vector<environment::GpuInfo>& inventory) {
  PciIndexMap map;
  for (const auto& gpu : inventory) {
    if (!gpu.pci_bus_id || gpu.pci_bus_id->empty()) continue;
    map[canonical_pci_key(*gpu.pci_bus_id)] = gpu.index;
  }
  return map;
}

std::optional<MonitorFinding> classify_kernel_line(std::string_view line, const PciIndexMap& pci_map) {
  if (auto m = dmesg_xid_pattern().search(line)) {
    const std::string& pci = m->str(1);
    const std::string& digits = m->str(2);
    Json details = Json::object();
    details["pci_bus_id"] = pci;
    auto it = pci_map.find(canonical_pci_key(pci));
    details["gpu_index"] = it == pci_map.end() ? Json(nullptr) : Json(it->second);
    std::string code_text;
    std::string severity(kSeverityWarn);
    std::string description = "GPU fault";
    if (auto code = common::parse_int(digits)) {
      details["xid"] = *code;
      code_text = std::to_string(*code);
      const environment::XidJudgement judged = environment::judge_xid(*code, line, environment::XidSetting::live);
      if (judged.critical) severity = kSeverityCritical;
      description = judged.description;
      if (judged.recovery_action) {
        description += ": " + *judged.recovery_action;
        details["recovery_action"] = *judged.recovery_action;
      }
    } else {
      // Too long for 64 bits: never a known code; kept as its digits.
      const auto first = digits.find_first_not_of('0');
      code_text = first == std::string::npos ? "0" : digits.substr(first);
      details["xid"] = code_text;
    }
    // The same fault on two GPUs reads as two faults: the summary names the GPU.
    const std::string address = common::terminal_line(pci, kShownAddressLimit);
    const std::string where = it == pci_map.end() ? " on the GPU at PCI " + address
                                                  : " on GPU " + std::to_string(it->second) + " (PCI " + address + ")";
    return MonitorFinding{std::string(kXidCritical), severity,
                          "Kernel reported XID " + code_text + " (" + description + ")" + where, std::move(details)};
  }
  if (pcie_aer_pattern().contains_match(line)) {
    Json details = Json::object();
    details["line"] = common::strip(line);
    // Findings of one kind and summary are reported once: a fatal or uncorrected error after a
    // corrected one must not be taken for a repeat of it.
    const std::string lowered = common::to_lower_ascii(line);
    std::string summary = "Kernel reported PCIe/AER bus issues";
    if (common::contains(lowered, "fatal") && !common::contains(lowered, "non-fatal")) {
      summary = "Kernel reported a fatal PCIe/AER error";
    } else if (common::contains(lowered, "uncorrect")) {
      summary = "Kernel reported an uncorrected PCIe/AER error";
    }
    return MonitorFinding{std::string(kPcieAer), std::string(kSeverityWarn), std::move(summary), std::move(details)};
  }
  return std::nullopt;
}

std::shared_ptr<ChildProcess> hold_first_follower(const KernelLogOptions& options) {
  if (options.follow_commands.empty()) return nullptr;
  try {
    return std::make_shared<ChildProcess>(options.follow_commands.front(),
                                          environment::ChildOptions{.stop_with_owner = true, .held = true});
  } catch (const std::exception&) {
    return nullptr;
  }
}

void dmesg_watcher_loop(FindingList& findings, const StopEvent& stop, const KernelLogOptions& options) {
  const PciIndexMap map =
      build_pci_index_map(options.inventory ? options.inventory() : environment::detect_gpu_inventory());
  const Classifier classify(findings, map);
  try {
    std::shared_ptr<ChildProcess> held = options.held_follower;
    for (const auto& argv : options.follow_commands) {
      std::shared_ptr<ChildProcess> child;
      try {
        if (held) {
          // The first command's guard is there already.
          child = std::move(held);
          child->start_held();
        } else {
          child = std::make_shared<ChildProcess>(argv, environment::ChildOptions{.stop_with_owner = true});
        }
      } catch (const std::exception&) {
        continue;  // cannot be started: the next command
      }
      // The follower is stopped and reaped however following ends.
      if (follow(*child, stop, options, classify) != FollowEnd::not_started) return;
      if (stop.is_set()) return;
    }
  } catch (const std::exception&) {
    // Following failed part-way: read the whole log periodically instead.
  }
  if (stop.is_set()) return;
  periodic(stop, options, classify);
}

}  // namespace corvane::monitoring
