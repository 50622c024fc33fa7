/* A stand-in for the NVIDIA management library, for tests on machines without a GPU.
 * Signatures are declared here by hand: int return codes (0 = success), an opaque device
 * pointer. Behaviour comes from environment variables read at call time:
 *   FAKE_NVML_INIT_RC        return code of init (default 0)
 *   FAKE_NVML_DEVICE_COUNT   number of devices (default 2, at most 16)
 *   FAKE_NVML_FAIL           comma-separated "DEVICE:QUERY:RC" entries: that query of that
 *                            device returns RC. Queries: handle pci temp util mem power limit
 *                            throttle ecc_c ecc_u state<L> counter<L>.<ID>
 *   FAKE_NVML_TEMP           temperature of device 0; device i reports TEMP + i (default 40)
 *   FAKE_NVML_MEM_USED       used memory in bytes (default 1572864, 1.5 MiB)
 *   FAKE_NVML_POWER_MW       power draw in milliwatts (default 250500)
 *   FAKE_NVML_THROTTLE       throttle reason mask (default 0)
 *   FAKE_NVML_ACTIVE_LINKS   comma-separated active NVLink link numbers (default none)
 * Counter ID of link L reads (L + 1) * 10 + ID. The bus id of device i is 00000000:(3B+i):00.0.
 * fake_nvml_calls(NAME) counts calls of "init", "shutdown", "state" since the last reset. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* NOLINTBEGIN(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling): the check
 * asks for the C11 Annex K functions (snprintf_s, memset_s), which glibc does not have. */

#define EXPORT __attribute__((visibility("default")))

typedef struct fake_device {
  unsigned int index;
} * device_t;

enum { R_SUCCESS = 0, R_UNINITIALIZED = 1, R_INVALID_ARGUMENT = 2, R_NOT_SUPPORTED = 3, R_GPU_IS_LOST = 15 };

static struct fake_device g_dev[16];
static int g_init;
static unsigned long g_init_calls, g_shutdown_calls, g_state_calls;

static unsigned long env_ulong(const char* name, unsigned long dflt) {
  const char* v = getenv(name);
  return (v && *v) ? strtoul(v, NULL, 10) : dflt;
}

/* The return code FAKE_NVML_FAIL sets for this device and query, or 0. */
static int configured_failure(unsigned int device, const char* query) {
  const char* spec = getenv("FAKE_NVML_FAIL");
  if (!spec) return 0;
  char buf[1024];
  snprintf(buf, sizeof buf, "%s", spec);
  char* save = NULL;
  for (char* item = strtok_r(buf, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
    char name[64];
    unsigned int dev = 0;
    int rc = 0;
    if (sscanf(item, "%u:%63[^:]:%d", &dev, name, &rc) == 3 && dev == device && strcmp(name, query) == 0) return rc;
  }
  return 0;
}

EXPORT int nvmlInit_v2(void) {
  g_init_calls++;
  int rc = (int)env_ulong("FAKE_NVML_INIT_RC", 0);
  if (rc == R_SUCCESS) g_init++;
  return rc;
}

EXPORT int nvmlShutdown(void) {
  g_shutdown_calls++;
  if (g_init == 0) return R_UNINITIALIZED;
  g_init--;
  return R_SUCCESS;
}

EXPORT const char* nvmlErrorString(int rc) {
  switch (rc) {
    case R_SUCCESS:
      return "Success";
    case R_UNINITIALIZED:
      return "Uninitialized";
    case R_INVALID_ARGUMENT:
      return "Invalid Argument";
    case R_NOT_SUPPORTED:
      return "Not Supported";
    case R_GPU_IS_LOST:
      return "GPU is lost";
    default:
      return "Unknown Error";
  }
}

EXPORT int nvmlDeviceGetCount_v2(unsigned int* count) {
  if (!g_init) return R_UNINITIALIZED;
  unsigned long n = env_ulong("FAKE_NVML_DEVICE_COUNT", 2);
  *count = n > 16 ? 16 : (unsigned int)n;
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned int index, device_t* device) {
  if (!g_init) return R_UNINITIALIZED;
  int rc = configured_failure(index, "handle");
  if (rc) return rc;
  if (index >= 16) return R_INVALID_ARGUMENT;
  g_dev[index].index = index;
  *device = &g_dev[index];
  return R_SUCCESS;
}

#define QUERY(name)                                        \
  if (!g_init) return R_UNINITIALIZED;                     \
  if (!device) return R_INVALID_ARGUMENT;                  \
  {                                                        \
    int failure = configured_failure(device->index, name); \
    if (failure) return failure;                           \
  }

typedef struct {
  char bus_id_legacy[16];
  unsigned int domain, bus, device, pci_device_id, pci_subsystem_id;
  char bus_id[32];
} pci_info_t;

EXPORT int nvmlDeviceGetPciInfo_v3(device_t device, pci_info_t* info) {
  QUERY("pci");
  memset(info, 0, sizeof *info);
  info->bus = 0x3B + device->index;
  snprintf(info->bus_id, sizeof info->bus_id, "00000000:%02X:00.0", info->bus);
  snprintf(info->bus_id_legacy, sizeof info->bus_id_legacy, "0000:%02X:00.0", info->bus);
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetTemperature(device_t device, int sensor, unsigned int* temp) {
  QUERY("temp");
  if (sensor != 0) return R_INVALID_ARGUMENT;
  *temp = (unsigned int)env_ulong("FAKE_NVML_TEMP", 40) + device->index;
  return R_SUCCESS;
}

typedef struct {
  unsigned int gpu, memory;
} utilization_t;

EXPORT int nvmlDeviceGetUtilizationRates(device_t device, utilization_t* u) {
  QUERY("util");
  u->gpu = 87;
  u->memory = 30;
  return R_SUCCESS;
}

typedef struct {
  unsigned long long total, free, used;
} memory_t;

EXPORT int nvmlDeviceGetMemoryInfo(device_t device, memory_t* m) {
  QUERY("mem");
  m->total = 85899345920ULL; /* 80 GiB */
  m->used = env_ulong("FAKE_NVML_MEM_USED", 1572864);
  m->free = m->total - m->used;
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetPowerUsage(device_t device, unsigned int* mw) {
  QUERY("power");
  *mw = (unsigned int)env_ulong("FAKE_NVML_POWER_MW", 250500);
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetEnforcedPowerLimit(device_t device, unsigned int* mw) {
  QUERY("limit");
  *mw = 700000;
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetCurrentClocksThrottleReasons(device_t device, unsigned long long* mask) {
  QUERY("throttle");
  *mask = env_ulong("FAKE_NVML_THROTTLE", 0);
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetTotalEccErrors(device_t device, int error_type, int counter_type, unsigned long long* count) {
  QUERY(error_type == 0 ? "ecc_c" : "ecc_u");
  if (counter_type != 0) return R_INVALID_ARGUMENT;
  *count = error_type == 0 ? 5 : 0;
  return R_SUCCESS;
}

static int link_active(unsigned int link) {
  const char* spec = getenv("FAKE_NVML_ACTIVE_LINKS");
  if (!spec) return 0;
  char buf[256];
  snprintf(buf, sizeof buf, "%s", spec);
  char* save = NULL;
  for (char* item = strtok_r(buf, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
    if ((unsigned int)strtoul(item, NULL, 10) == link) return 1;
  }
  return 0;
}

EXPORT int nvmlDeviceGetNvLinkState(device_t device, unsigned int link, int* active) {
  g_state_calls++;
  char name[32];
  snprintf(name, sizeof name, "state%u", link);
  QUERY(name);
  *active = link_active(link);
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetNvLinkErrorCounter(device_t device, unsigned int link, int counter, unsigned long long* value) {
  char name[32];
  snprintf(name, sizeof name, "counter%u.%d", link, counter);
  QUERY(name);
  if (!link_active(link)) return R_NOT_SUPPORTED;
  *value = (unsigned long long)(link + 1) * 10 + (unsigned long long)counter;
  return R_SUCCESS;
}

/* Test hooks. */
EXPORT unsigned long fake_nvml_calls(const char* name) {
  if (strcmp(name, "init") == 0) return g_init_calls;
  if (strcmp(name, "shutdown") == 0) return g_shutdown_calls;
  if (strcmp(name, "state") == 0) return g_state_calls;
  return 0;
}

EXPORT void fake_nvml_reset(void) {
  g_init = 0;
  g_init_calls = g_shutdown_calls = g_state_calls = 0;
}

EXPORT int fake_nvml_initialised(void) { return g_init; }

/* NOLINTEND(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling) */
