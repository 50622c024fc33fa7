/*
 * Turns monitoring observations into records that can be compared, stored and shared between
 * threads. A finding is reduced to a signature, and the set of signatures seen decides whether it
 * is new. The findings list and the training state each guard their data with their own mutex and
 * hand out copies, so a caller holds no reference into them once the lock is released.
 */
#include "monitoring/records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/regex.hpp"
#include "common/timeutil.hpp"
#include "display/cost.hpp"
#include "monitoring/snapshot.hpp"

namespace corvane::monitoring {

namespace {

common::Regex ignore_case(std::string_view pattern) {
  return common::Regex(pattern, common::RegexOptions{.case_insensitive = true});
}

}  // namespace

// The trailing comma is part of the match: "NVRM: Xid (PCI:0000:01:00): 79, ..." gives
// "0000:01:00" and "79". The local static is compiled on the first call, safely across threads,
// and the reference stays valid until program exit.
const common::Regex& dmesg_xid_pattern() {
  // Older drivers print the address without "PCI:": "NVRM: Xid (0000:01:00): 16, Head ...".
  static const common::Regex re = ignore_case(R"(NVRM: Xid \((?:PCI:)?(\S+?)\): (\d+),)");
  return re;
}

const common::Regex& pcie_aer_pattern() {
  static const common::Regex re = ignore_case(R"((?:pcieport .*?(?:error|AER)|AER: .*?(?:error|severity|fault)))");
  return re;
}

std::tuple<std::string, std::string, std::string, std::string> MonitorFinding::signature() const {
  std::string gpu;
  if (details.is_object()) {
    // A "pci_bus_id" that is present but not a string falls through to the index.
    if (const auto pci = details.find("pci_bus_id"); pci != details.end() && pci->is_string()) {
      gpu = canonical_pci_key(pci->get<std::string>());
    } else if (const auto index = details.find("gpu_index"); index != details.end() && index->is_number_integer()) {
      gpu = "index " + std::to_string(index->get<int64_t>());
    }
  }
  return {event_type, severity, summary, std::move(gpu)};
}

Json MonitorFinding::to_json() const {
  Json out = Json::object();
  out["event_type"] = event_type;
  out["severity"] = severity;
  out["summary"] = summary;
  out["details"] = details;
  return out;
}

display::FindingView MonitorFinding::view() const { return display::FindingView{event_type, severity, summary}; }

void FindingList::append(MonitorFinding finding) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(finding));
}

// The returned vector is built before the lock is released, so later appends do not touch it.
std::vector<MonitorFinding> FindingList::copy() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<MonitorFinding> FindingList::first_with_severity(std::string_view severity,
                                                               bool command_readings_only) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : items_) {
    if (f.severity == severity && !(command_readings_only && f.read_on_this_host)) return f;
  }
  return std::nullopt;
}

std::size_t FindingList::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<MonitorFinding> SignatureSet::new_findings(const std::vector<MonitorFinding>& findings) {
  std::vector<MonitorFinding> fresh;
  for (const auto& f : findings) {
    // Inserting while looping also drops repeats within one batch: signatures A, A, B yield A, B.
    if (insert(f)) fresh.push_back(f);
  }
  return fresh;
}

bool SignatureSet::contains(const MonitorFinding& finding) const { return seen_.contains(finding.signature()); }

bool SignatureSet::insert(const MonitorFinding& finding) { return seen_.insert(finding.signature()).second; }

double Clock::now() const { return common::unix_seconds(); }

bool Clock::wait(const StopEvent& stop, double seconds) const { return stop.wait(seconds); }

const Clock& system_clock() {
  static const Clock clock;
  return clock;
}

// Step and phase are locked per call, so reading both can straddle an update.
std::optional<int64_t> TrainingState::step() const {
  std::lock_guard lock(mutex_);
  return step_;
}

std::optional<std::string> TrainingState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

void TrainingState::set_step(std::optional<int64_t> step) {
  std::lock_guard lock(mutex_);
  step_ = step;
}

void TrainingState::set_phase(std::optional<std::string> phase) {
  std::lock_guard lock(mutex_);
  phase_ = std::move(phase);
}

}  // namespace corvane::monitoring
