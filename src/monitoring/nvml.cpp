#include "monitoring/nvml.hpp"

#include <dlfcn.h>

#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

namespace corvane::monitoring {

namespace {

// The few NVML types used here, declared from the library's documented interface.
using Ret = int;
constexpr Ret kSuccess = 0;
constexpr int kTemperatureGpu = 0;
constexpr int kMemoryErrorCorrected = 0;
constexpr int kMemoryErrorUncorrected = 1;
constexpr int kVolatileEcc = 0;

struct PciInfo {
  char bus_id_legacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pci_device_id;
  unsigned int pci_subsystem_id;
  char bus_id[32];
};

struct Utilization {
  unsigned int gpu;
  unsigned int memory;
};

const char* code_name(int code) {
  switch (code) {
    case 1:
      return "NVML_ERROR_UNINITIALIZED";
    case 2:
      return "NVML_ERROR_INVALID_ARGUMENT";
    case 3:
      return "NVML_ERROR_NOT_SUPPORTED";
    case 4:
      return "NVML_ERROR_NO_PERMISSION";
    case 6:
      return "NVML_ERROR_NOT_FOUND";
    case 9:
      return "NVML_ERROR_DRIVER_NOT_LOADED";
    case 10:
      return "NVML_ERROR_TIMEOUT";
    case 13:
      return "NVML_ERROR_FUNCTION_NOT_FOUND";
    case kNvmlErrorGpuIsLost:
      return "NVML_ERROR_GPU_IS_LOST";
    case 999:
      return "NVML_ERROR_UNKNOWN";
    default:
      return nullptr;
  }
}

constexpr int kFunctionNotFound = 13;

}  // namespace

struct NvmlLibrary::Api {
  Ret (*init)() = nullptr;
  Ret (*shutdown)() = nullptr;
  const char* (*error_string)(Ret) = nullptr;
  Ret (*count)(unsigned int*) = nullptr;
  Ret (*handle)(unsigned int, void**) = nullptr;
  Ret (*pci)(void*, PciInfo*) = nullptr;
  Ret (*temperature)(void*, int, unsigned int*) = nullptr;
  Ret (*utilization)(void*, Utilization*) = nullptr;
  Ret (*memory)(void*, NvmlMemory*) = nullptr;
  Ret (*power)(void*, unsigned int*) = nullptr;
  Ret (*power_limit)(void*, unsigned int*) = nullptr;
  Ret (*throttle)(void*, unsigned long long*) = nullptr;
  Ret (*ecc)(void*, int, int, unsigned long long*) = nullptr;
  Ret (*nvlink_state)(void*, unsigned int, int*) = nullptr;
  Ret (*nvlink_counter)(void*, unsigned int, int, unsigned long long*) = nullptr;
};

namespace {

template <typename Fn>
void resolve(void* lib, Fn& out, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    ::dlerror();
    if (void* p = ::dlsym(lib, name)) {
      out = reinterpret_cast<Fn>(p);
      return;
    }
  }
  out = nullptr;
}

}  // namespace

std::unique_ptr<NvmlLibrary> NvmlLibrary::load(const std::string& path) {
  // RTLD_NOW: a library with unresolved references fails here instead of killing the process
  // at the first call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  auto api = std::make_unique<Api>();
  resolve(lib, api->init, {"nvmlInit_v2", "nvmlInit"});
  resolve(lib, api->shutdown, {"nvmlShutdown"});
  resolve(lib, api->error_string, {"nvmlErrorString"});
  resolve(lib, api->count, {"nvmlDeviceGetCount_v2", "nvmlDeviceGetCount"});
  resolve(lib, api->handle, {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex"});
  // The unversioned PCI call fills an older, differently laid out record: never used.
  resolve(lib, api->pci, {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetPciInfo_v2"});
  resolve(lib, api->temperature, {"nvmlDeviceGetTemperature"});
  resolve(lib, api->utilization, {"nvmlDeviceGetUtilizationRates"});
  resolve(lib, api->memory, {"nvmlDeviceGetMemoryInfo"});
  resolve(lib, api->power, {"nvmlDeviceGetPowerUsage"});
  resolve(lib, api->power_limit, {"nvmlDeviceGetEnforcedPowerLimit"});
  resolve(lib, api->throttle, {"nvmlDeviceGetCurrentClocksThrottleReasons", "nvmlDeviceGetCurrentClocksEventReasons"});
  resolve(lib, api->ecc, {"nvmlDeviceGetTotalEccErrors"});
  resolve(lib, api->nvlink_state, {"nvmlDeviceGetNvLinkState"});
  resolve(lib, api->nvlink_counter, {"nvmlDeviceGetNvLinkErrorCounter"});
  return std::unique_ptr<NvmlLibrary>(new NvmlLibrary(lib, std::move(api)));
}

NvmlLibrary::NvmlLibrary(void* handle, std::unique_ptr<Api> api) : handle_(handle), api_(std::move(api)) {}

NvmlLibrary::~NvmlLibrary() {
  if (handle_) ::dlclose(handle_);
}

void NvmlLibrary::fail(int code) const {
  std::string message;
  if (code == kFunctionNotFound && !api_->error_string) message = "Function Not Found";
  if (api_->error_string) {
    const char* text = api_->error_string(code);
    if (text) message = text;
  }
  if (message.empty()) message = "NVML error " + std::to_string(code);
  const char* name = code_name(code);
  std::string representation =
      "NvmlError(" + (name ? std::string(name) + ", " : std::string("code ")) + std::to_string(code) + ")";
  throw NvmlError(code, message, representation);
}

void NvmlLibrary::check(int code) const {
  if (code != kSuccess) fail(code);
}

namespace {
template <typename Fn>
Fn need(Fn fn, const NvmlLibrary& lib, const char* name) {
  if (!fn)
    throw NvmlError(kFunctionNotFound, std::string("NVML library lacks ") + name,
                    "NvmlError(NVML_ERROR_FUNCTION_NOT_FOUND, 13)");
  static_cast<void>(lib);
  return fn;
}
}  // namespace

void NvmlLibrary::init() const { check(need(api_->init, *this, "nvmlInit")()); }

void NvmlLibrary::shutdown() const { check(need(api_->shutdown, *this, "nvmlShutdown")()); }

unsigned int NvmlLibrary::device_count() const {
  unsigned int n = 0;
  check(need(api_->count, *this, "nvmlDeviceGetCount")(&n));
  return n;
}

NvmlDevice NvmlLibrary::handle_by_index(unsigned int index) const {
  void* device = nullptr;
  check(need(api_->handle, *this, "nvmlDeviceGetHandleByIndex")(index, &device));
  return device;
}

std::string NvmlLibrary::pci_bus_id(NvmlDevice device) const {
  PciInfo info;
  std::memset(&info, 0, sizeof info);
  check(need(api_->pci, *this, "nvmlDeviceGetPciInfo")(device, &info));
  return std::string(info.bus_id, strnlen(info.bus_id, sizeof info.bus_id));
}

unsigned int NvmlLibrary::temperature_gpu(NvmlDevice device) const {
  unsigned int t = 0;
  check(need(api_->temperature, *this, "nvmlDeviceGetTemperature")(device, kTemperatureGpu, &t));
  return t;
}

unsigned int NvmlLibrary::utilization_gpu(NvmlDevice device) const {
  Utilization u{};
  check(need(api_->utilization, *this, "nvmlDeviceGetUtilizationRates")(device, &u));
  return u.gpu;
}

NvmlMemory NvmlLibrary::memory(NvmlDevice device) const {
  NvmlMemory m{};
  check(need(api_->memory, *this, "nvmlDeviceGetMemoryInfo")(device, &m));
  return m;
}

unsigned int NvmlLibrary::power_usage_mw(NvmlDevice device) const {
  unsigned int mw = 0;
  check(need(api_->power, *this, "nvmlDeviceGetPowerUsage")(device, &mw));
  return mw;
}

unsigned int NvmlLibrary::enforced_power_limit_mw(NvmlDevice device) const {
  unsigned int mw = 0;
  check(need(api_->power_limit, *this, "nvmlDeviceGetEnforcedPowerLimit")(device, &mw));
  return mw;
}

unsigned long long NvmlLibrary::throttle_reasons(NvmlDevice device) const {
  unsigned long long mask = 0;
  check(need(api_->throttle, *this, "nvmlDeviceGetCurrentClocksThrottleReasons")(device, &mask));
  return mask;
}

unsigned long long NvmlLibrary::ecc_corrected(NvmlDevice device) const {
  unsigned long long n = 0;
  check(need(api_->ecc, *this, "nvmlDeviceGetTotalEccErrors")(device, kMemoryErrorCorrected, kVolatileEcc, &n));
  return n;
}

unsigned long long NvmlLibrary::ecc_uncorrected(NvmlDevice device) const {
  unsigned long long n = 0;
  check(need(api_->ecc, *this, "nvmlDeviceGetTotalEccErrors")(device, kMemoryErrorUncorrected, kVolatileEcc, &n));
  return n;
}

bool NvmlLibrary::nvlink_active(NvmlDevice device, unsigned int link) const {
  int state = 0;
  check(need(api_->nvlink_state, *this, "nvmlDeviceGetNvLinkState")(device, link, &state));
  return state != 0;
}

unsigned long long NvmlLibrary::nvlink_error_counter(NvmlDevice device, unsigned int link, unsigned int counter) const {
  unsigned long long n = 0;
  check(need(api_->nvlink_counter, *this, "nvmlDeviceGetNvLinkErrorCounter")(device, link, static_cast<int>(counter),
                                                                             &n));
  return n;
}

const NvmlLibrary* nvml_library() {
  static const std::unique_ptr<NvmlLibrary> lib = [] {
    try {
      return NvmlLibrary::load();
    } catch (...) {
      return std::unique_ptr<NvmlLibrary>();
    }
  }();
  return lib.get();
}

TelemetryBackend build_nvml_backend(const NvmlLibrary* nvml, int stop_fd,
                                    const std::vector<GpuSnapshot>* shell_reading) {
  if (nvml) {
    bool initialised = false;
    try {
      nvml->init();
      initialised = true;
      TelemetryBackend backend{.mode = "nvml"};
      const unsigned int count = nvml->device_count();
      for (unsigned int i = 0; i < count; ++i) {
        backend.handles.push_back(NvmlHandle{static_cast<int64_t>(i), nvml->handle_by_index(i)});
      }
      return backend;
    } catch (const std::exception&) {
      // NVML is dropped for the whole run; keep its init and shutdown calls balanced.
      if (initialised) {
        try {
          nvml->shutdown();
        } catch (const std::exception&) {
        }
      }
    }
  }
  TelemetryBackend backend;
  const bool found = shell_reading ? !shell_reading->empty() : !build_shell_gpu_snapshot(stop_fd).empty();
  backend.mode = found ? "shell" : "none";
  return backend;
}

namespace {

void mark_failure(GpuSnapshot& snap, const std::exception& error) {
  std::string representation;
  if (const auto* nvml_error = dynamic_cast<const NvmlError*>(&error)) {
    representation = nvml_error->representation();
  }
  if (representation.find("GPU_IS_LOST") != std::string::npos) {
    snap["gpu_lost"] = true;
  } else {
    snap["query_error"] = std::string(error.what());
  }
}

}  // namespace

std::vector<GpuSnapshot> collect_nvml_snapshots(const NvmlLibrary& nvml, const TelemetryBackend& backend,
                                                int64_t link_count) {
  std::vector<GpuSnapshot> snapshots;
  snapshots.reserve(backend.handles.size());
  for (const NvmlHandle& h : backend.handles) {
    GpuSnapshot snap = GpuSnapshot::object();
    snap["index"] = h.index;
    snap["nvlink_errors"] = GpuSnapshot::object();
    try {
      snap["pci_bus_id"] = normalize_pci_address(nvml.pci_bus_id(h.device));
      snap["temperature_c"] = static_cast<double>(nvml.temperature_gpu(h.device));
      snap["util_gpu"] = static_cast<double>(nvml.utilization_gpu(h.device));
      const NvmlMemory mem = nvml.memory(h.device);
      snap["memory_used_mb"] = static_cast<double>(mem.used) / 1048576.0;
      snap["memory_total_mb"] = static_cast<double>(mem.total) / 1048576.0;
      snap["power_draw_w"] = nvml.power_usage_mw(h.device) / 1000.0;
      snap["power_limit_w"] = nvml.enforced_power_limit_mw(h.device) / 1000.0;
      snap["throttle_reasons"] = static_cast<uint64_t>(nvml.throttle_reasons(h.device));
      try {
        snap["ecc_corrected"] = static_cast<uint64_t>(nvml.ecc_corrected(h.device));
        snap["ecc_uncorrected"] = static_cast<uint64_t>(nvml.ecc_uncorrected(h.device));
      } catch (const std::exception&) {
        snap["ecc_corrected"] = nullptr;
        snap["ecc_uncorrected"] = nullptr;
      }
      for (int64_t link = 0; link < link_count; ++link) {
        const auto l = static_cast<unsigned int>(link);
        try {
          if (!nvml.nvlink_active(h.device, l)) continue;
        } catch (const std::exception&) {
          continue;
        }
        GpuSnapshot link_errors = GpuSnapshot::object();
        for (const NvlinkCounter& counter : kNvlinkCounters) {
          try {
            link_errors[counter.name] = static_cast<uint64_t>(nvml.nvlink_error_counter(h.device, l, counter.id));
          } catch (const std::exception&) {
          }
        }
        if (!link_errors.empty()) snap["nvlink_errors"][std::to_string(link)] = std::move(link_errors);
      }
    } catch (const std::exception& error) {
      mark_failure(snap, error);
    }
    snapshots.push_back(std::move(snap));
  }
  return snapshots;
}

std::vector<GpuSnapshot> read_gpu_snapshots(const NvmlLibrary* nvml, const TelemetryBackend& backend,
                                            int64_t link_count, int stop_fd) {
  if (backend.mode == "nvml") {
    if (!nvml) throw std::invalid_argument("the NVML backend needs a loaded NVML library");
    return collect_nvml_snapshots(*nvml, backend, link_count);
  }
  if (backend.mode == "shell") return build_shell_gpu_snapshot(stop_fd);
  return {};
}

}  // namespace corvane::monitoring
