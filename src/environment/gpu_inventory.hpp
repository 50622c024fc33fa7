#pragma once
// The GPUs of the current host: NVIDIA ones from nvidia-smi, then AMD ones from amd-smi's
// static report or, failing that, rocm-smi. Tools that are absent, fail, time out or print
// nothing give fewer records and no message. The parsers are pure functions of the tool
// output so that they can be driven directly.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

// The GPUs found and, in plain words, why an installed AMD tool gave none or no temperatures
// when nothing took its place ("amd-smi static --json failed with status 1: ..."), one entry a
// tool, in the order they were asked; empty when the tools asked answered. The tool's own words
// are the last line it printed (its error output first), not yet cleaned for a terminal.
struct GpuInventoryReport {
  std::vector<GpuInfo> gpus{};
  std::vector<std::string> problems{};
};

// The NVIDIA records followed by the AMD records, in tool order; no sorting or renumbering.
// A readable `stop_fd` (see RunOptions::stop_fd) ends the tool that runs, which then gives
// no records: the caller that stops it no longer wants the answer.
std::vector<GpuInfo> detect_gpu_inventory(int stop_fd = -1);
// The same with the AMD tools' problems.
GpuInventoryReport read_gpu_inventory(int stop_fd = -1);

// nvidia-smi --query-gpu=<kNvidiaInventoryQuery> --format=csv,noheader,nounits (15 s), when
// nvidia-smi is on PATH; empty on a non-zero exit or empty output.
std::vector<GpuInfo> detect_nvidia_inventory(int stop_fd = -1);
inline constexpr std::string_view kNvidiaInventoryQuery = "index,name,temperature.gpu,driver_version,pci.bus_id,uuid";

// amd-smi static --json (parse_amd_smi_static; final once it printed JSON of a form it knows,
// an empty list included), with the temperatures of amd-smi metric --temperature --json, else
// of rocm-smi --showallinfo --json when amd-smi gives none; else rocm-smi --showallinfo --json,
// else rocm-smi --showproductname --json (parse_rocm_smi_inventory).
std::vector<GpuInfo> detect_rocm_inventory(int stop_fd = -1);
GpuInventoryReport read_rocm_inventory(int stop_fd = -1);

// One record per line of at least five comma-separated columns: index, name, temperature,
// driver version, PCI bus id and (optionally) uuid, each trimmed; empty optional columns give
// no value. A line whose index is not a whole number is skipped; a temperature that is not a
// number ("[N/A]") gives no value.
std::vector<GpuInfo> parse_nvidia_inventory(std::string_view output);

// The amd-smi static report (the list of GPU entries: an array, or the "gpu_data" list of
// amd-smi 25 and later; or one entry object); entries that are not objects are skipped, and so are an empty document
// object ({}) and an entry that is only an error answer ({"error": "No AMD GPUs found"}): an answer that lists no GPU
// means none. Never throws on the shape of the document.
std::vector<GpuInfo> parse_amd_smi_static(const common::Json& data);

// A rocm-smi JSON report: one record per object member whose key is "card<N>", in key text
// order (card10 before card2). A document that is not an object gives no records. The
// temperature is the edge sensor's, else the junction's (the first that reads as a number),
// else the one sensor's of older cards. The driver version is the card's own ("Driver
// version", else "KFD version"), else the one of the report's "system" member.
std::vector<GpuInfo> parse_rocm_smi_inventory(const common::Json& report);

}  // namespace corvane::environment
