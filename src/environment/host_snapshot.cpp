/*
 * Collects load, memory, disk and processor figures of the running host into one JSON map; a
 * separate path totals ECC error counts. gather makes the system calls and fills a HostReadings,
 * then build_host_snapshot does the arithmetic on it without touching the system, turning a figure
 * it cannot compute into null. The ECC path keeps its own totals and shares only the kernel text
 * reader with the snapshot.
 */
#include "environment/host_snapshot.hpp"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/network_interfaces.hpp"
#include "environment/node.hpp"

namespace corvane::environment {
namespace {

constexpr double kKibPerGib = 1048576.0;
constexpr double kBytesPerGib = 1073741824.0;

// Keeps a missing field (nullopt) apart from a field whose value is 0; the ratios below treat the
// two separately.
std::optional<std::int64_t> find(const MemInfo& table, const char* key) {
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// A missing value becomes JSON null, so its key still appears in the snapshot.
common::Json rounded(std::optional<double> value, int places) {
  if (!value) return nullptr;
  return common::round_half_even(*value, places);
}

DiskUsage cwd_disk_usage() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) throw std::system_error(ec, "current working directory");
  struct statvfs st {};
  if (::statvfs(cwd.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "statvfs " + cwd.string());
  const std::uint64_t frsize = st.f_frsize;
  // Used counts blocks reserved for root as not used, while free leaves them out, so used + free
  // can fall short of total. With 1000 blocks of 4096 bytes, 300 free and 250 available, used is
  // 700 x 4096 = 2867200 and free is 250 x 4096 = 1024000. The casts widen the counts before
  // multiplying.
  return DiskUsage{.total = static_cast<std::uint64_t>(st.f_blocks) * frsize,
                   .used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * frsize,
                   .free = static_cast<std::uint64_t>(st.f_bavail) * frsize};
}

// `root` reaches only the meminfo reader here; the other figures describe the running system even
// when `root` is a fixture tree.
HostReadings gather(const std::filesystem::path& root) {
  HostReadings r;
  std::array<double, 3> load{};
  // getloadavg may deliver fewer samples than asked for, so anything but three counts as failure.
  if (::getloadavg(load.data(), 3) != 3)
    throw std::system_error(EIO, std::generic_category(), "load averages are unavailable");
  r.load_average = load;
  r.meminfo = read_proc_meminfo(root);
  r.memory_gb = os_memory_gb();
  r.disk = cwd_disk_usage();
  r.hostname = local_hostname();
  // sysconf gives -1 when it has no answer; cpu_count then stays unset and is reported as null.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 0) r.cpu_count = cpus;
  return r;
}

// Reads one counter file as the kernel writes it; nullopt when it cannot be read or parsed.
std::optional<std::int64_t> read_counter(const std::filesystem::path& path) {
  const auto text = read_kernel_text(path);
  if (!text) return std::nullopt;
  std::string value = common::strip(*text);
  // Done after stripping, so a file holding only white space also counts as 0 instead of failing
  // to parse.
  if (value.empty()) value = "0";
  return common::parse_int(value);
}

}  // namespace

common::Json build_host_snapshot(const HostReadings& readings, common::Json pressure, common::Json network_interfaces) {
  const MemInfo& mem = readings.meminfo;
  const auto total = find(mem, "MemTotal");
  const auto available = find(mem, "MemAvailable");
  const auto commit_limit = find(mem, "CommitLimit");
  const auto committed = find(mem, "Committed_AS");

  std::optional<double> available_gb;
  // meminfo sizes are in KiB, hence the KiB divisor: 8388608 becomes 8.0.
  if (available) available_gb = static_cast<double>(*available) / kKibPerGib;
  std::optional<double> available_pct;
  // A zero total would divide by zero, so it leaves the percentage null. 4194304 available of
  // 16777216 gives 25.0.
  if (total && *total != 0 && available)
    available_pct = static_cast<double>(*available) / static_cast<double>(*total) * 100.0;
  std::optional<double> commit_ratio;
  // The ratio is not capped at 1: 12000000 committed against a limit of 8000000 gives 1.5.
  if (commit_limit && *commit_limit != 0 && committed)
    commit_ratio = static_cast<double>(*committed) / static_cast<double>(*commit_limit);
  std::optional<double> used_pct;
  // A file system that reports no blocks gives a null percentage, while disk_free_gb is still
  // computed from the free count.
  if (readings.disk.total != 0)
    used_pct = static_cast<double>(readings.disk.used) / static_cast<double>(readings.disk.total) * 100.0;

  // gather always fills the load averages or throws, so the zeros apply only to readings built by
  // other callers.
  const std::array<double, 3> load = readings.load_average.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
  common::Json snap = common::Json::object();
  snap["hostname"] = readings.hostname;
  snap["cpu_count"] = readings.cpu_count ? common::Json(*readings.cpu_count) : common::Json(nullptr);
  snap["load1"] = common::round_half_even(load[0], 2);
  snap["load5"] = common::round_half_even(load[1], 2);
  snap["load15"] = common::round_half_even(load[2], 2);
  snap["memory_gb"] = rounded(readings.memory_gb, 2);
  snap["memory_available_gb"] = rounded(available_gb, 2);
  snap["memory_available_pct"] = rounded(available_pct, 2);
  snap["commit_ratio"] = rounded(commit_ratio, 3);
  snap["disk_free_gb"] = common::round_half_even(static_cast<double>(readings.disk.free) / kBytesPerGib, 2);
  snap["disk_used_pct"] = rounded(used_pct, 2);
  snap["pressure"] = std::move(pressure);
  snap["network_interfaces"] = std::move(network_interfaces);
  return snap;
}

common::Json host_snapshot() { return host_snapshot("/"); }

common::Json host_snapshot(const std::filesystem::path& root) {
  const HostReadings readings = gather(root);
  return build_host_snapshot(readings, read_pressure_snapshot(root), network_interface_snapshot(root));
}

std::optional<HostEccCounters> detect_host_ecc_counters() { return detect_host_ecc_counters("/"); }

std::optional<HostEccCounters> detect_host_ecc_counters(const std::filesystem::path& root) {
  const auto base = root / "sys" / "devices" / "system" / "edac" / "mc";
  std::error_code ec;
  // With the error_code overload a failed check looks like a missing directory and gives nullopt;
  // the listing below uses the throwing form.
  if (!std::filesystem::exists(base, ec)) return std::nullopt;

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(base)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());

  HostEccCounters counters{0, 0, 0};
  for (const std::string& name : names) {
    if (name.rfind("mc", 0) != 0) continue;
    const auto ce_path = base / name / "ce_count";
    const auto ue_path = base / name / "ue_count";
    const bool has_ce = std::filesystem::exists(ce_path, ec);
    const bool has_ue = std::filesystem::exists(ue_path, ec);
    if (!has_ce && !has_ue) continue;
    // Counted before its files are read. If mc0 holds ce 3 and ue 0, and mc1 has an unreadable
    // ce_count and ue 2, the result is 2 controllers, ce 3 and ue 0, since mc1 is left before its
    // ue_count.
    ++counters.controllers;
    if (has_ce) {
      const auto ce = read_counter(ce_path);
      if (!ce) continue;
      counters.ce_total += *ce;
    }
    if (has_ue) {
      const auto ue = read_counter(ue_path);
      if (!ue) continue;
      counters.ue_total += *ue;
    }
  }
  // Keeps "no controllers to ask" apart from controllers that report zero errors.
  if (counters.controllers == 0) return std::nullopt;
  return counters;
}

}  // namespace corvane::environment
