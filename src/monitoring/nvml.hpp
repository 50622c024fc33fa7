#pragma once
// NVML, loaded with dlopen at run time (never linked), the telemetry backend choice and the
// per-poll snapshot readers.
//
// Backend: "nvml" when the library loads, initialises and enumerates every GPU; else "shell"
// when the nvidia-smi query finds at least one GPU; else "none". Chosen once per telemetry
// loop and never re-chosen: later NVML failures show per GPU as lost or error snapshots.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitoring/snapshot.hpp"

namespace corvane::monitoring {

// A failure reported by NVML, or by the binding itself (an entry point the library lacks).
// what() is NVML's message; representation() names the kind and code, e.g.
// "NvmlError(NVML_ERROR_GPU_IS_LOST, 15)".
class NvmlError : public std::runtime_error {
 public:
  NvmlError(int code, const std::string& message, std::string representation)
      : std::runtime_error(message), code_(code), representation_(std::move(representation)) {}
  int code() const noexcept { return code_; }
  const std::string& representation() const noexcept { return representation_; }

 private:
  int code_;
  std::string representation_;
};

inline constexpr int kNvmlErrorGpuIsLost = 15;

// NVLink error counters, in the order they are read, with NVML's identifiers.
struct NvlinkCounter {
  const char* name;
  unsigned int id;
};
inline constexpr NvlinkCounter kNvlinkCounters[] = {{"replay", 0}, {"crc_flit", 2}, {"crc_data", 3}, {"recovery", 1}};

using NvmlDevice = void*;  // opaque; only ever handed back to the library

struct NvmlMemory {
  unsigned long long total = 0;
  unsigned long long free = 0;
  unsigned long long used = 0;
};

// One loaded NVML library. Every operation throws NvmlError on a non-success return code or
// when the library lacks the entry point. Entry points are resolved at load, newest version
// first. Use from one thread at a time.
class NvmlLibrary {
 public:
  // dlopen(path) with RTLD_NOW | RTLD_LOCAL; nullptr when it cannot be loaded. A bare name
  // uses the dynamic loader's search.
  static std::unique_ptr<NvmlLibrary> load(const std::string& path = "libnvidia-ml.so.1");
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  void init() const;
  void shutdown() const;
  unsigned int device_count() const;
  NvmlDevice handle_by_index(unsigned int index) const;
  std::string pci_bus_id(NvmlDevice device) const;
  unsigned int temperature_gpu(NvmlDevice device) const;
  unsigned int utilization_gpu(NvmlDevice device) const;
  NvmlMemory memory(NvmlDevice device) const;
  unsigned int power_usage_mw(NvmlDevice device) const;
  unsigned int enforced_power_limit_mw(NvmlDevice device) const;
  unsigned long long throttle_reasons(NvmlDevice device) const;
  // Volatile totals.
  unsigned long long ecc_corrected(NvmlDevice device) const;
  unsigned long long ecc_uncorrected(NvmlDevice device) const;
  bool nvlink_active(NvmlDevice device, unsigned int link) const;
  unsigned long long nvlink_error_counter(NvmlDevice device, unsigned int link, unsigned int counter) const;

  struct Api;

 private:
  NvmlLibrary(void* handle, std::unique_ptr<Api> api);
  [[noreturn]] void fail(int code) const;
  void check(int code) const;
  void* handle_;
  std::unique_ptr<Api> api_;
};

// The process's NVML, loaded on first use from the loader's search path; nullptr when the
// library is absent or does not load. Never throws.
const NvmlLibrary* nvml_library();

struct NvmlHandle {
  int64_t index;
  NvmlDevice device;
};

struct TelemetryBackend {
  std::string mode = "none";  // "nvml", "shell" or "none"
  std::vector<NvmlHandle> handles{};
};

inline constexpr int64_t kDefaultNvlinkLinkCount = 18;

// Chooses the backend. With `nvml`: init, count, one handle per index; any failure drops NVML
// for the run (shut down again when init had succeeded) and probes nvidia-smi instead; a
// readable `stop_fd` ends that probe at once (mode "none"). `shell_reading`, a reading of the
// shell backend taken at the run's start, answers for the probe instead.
TelemetryBackend build_nvml_backend(const NvmlLibrary* nvml, int stop_fd = -1,
                                    const std::vector<GpuSnapshot>* shell_reading = nullptr);

// One snapshot per handle, in order: complete, or with "gpu_lost" / "query_error" after the
// readings taken before the failing query. A failed ECC query gives null for both counts; a
// failed NVLink state or counter query skips that link or counter. Links 0 .. link_count-1
// are probed.
std::vector<GpuSnapshot> collect_nvml_snapshots(const NvmlLibrary& nvml, const TelemetryBackend& backend,
                                                int64_t link_count = kDefaultNvlinkLinkCount);

// One poll in the backend's mode: NVML readings, a fresh nvidia-smi query, or nothing.
// `nvml` is needed for the "nvml" mode only; a readable `stop_fd` ends the query at once.
std::vector<GpuSnapshot> read_gpu_snapshots(const NvmlLibrary* nvml, const TelemetryBackend& backend,
                                            int64_t link_count = kDefaultNvlinkLinkCount, int stop_fd = -1);

}  // namespace corvane::monitoring
