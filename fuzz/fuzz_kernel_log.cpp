// fuzz-libs: corvane_monitoring corvane_qualification_gpu corvane_qualification_interconnect corvane_qualification_core
// fuzz-libs: corvane_environment corvane_common
// Kernel-log lines (driver Xid reports, PCIe AER messages): any text gives a finding or none and
// the history checks a result, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/kernel_log.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"

namespace mon = corvane::monitoring;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mon::PciIndexMap pci_map = mon::build_pci_index_map({
      corvane::environment::GpuInfo{.index = 0, .name = "H100", .pci_bus_id = "00000000:17:00.0"},
      corvane::environment::GpuInfo{.index = 1, .name = "H100", .pci_bus_id = "0000:2a:00.0"},
  });
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    (void)mon::classify_kernel_line(line, pci_map);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  (void)corvane::qualification::gpu::scan_xid_codes(text);
  (void)corvane::qualification::interconnect::pcie_aer_history_result(text);
  return 0;
}
