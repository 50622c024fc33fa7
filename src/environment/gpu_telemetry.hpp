#pragma once
// One live reading of every GPU of the current host: NVIDIA GPUs through one nvidia-smi
// query, AMD GPUs through amd-smi's metric report or, failing that, rocm-smi. The parsers are
// pure functions of the tool output so that they can be driven directly.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

// An amd-smi metric report whose ECC or VRAM count cannot be read as a whole number.
struct AmdSmiMetricError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The count is a text that holds no whole decimal number ("12 MB", "1.5"), a number that is not
// finite or beyond 64 bits, or a {"value": v, "unit": u} form whose value is no number.
struct AmdSmiMalformedValue : AmdSmiMetricError {
  using AmdSmiMetricError::AmdSmiMetricError;
};
// The count is an array, or an object that is not the {"value": v, "unit": u} form.
struct AmdSmiWrongKind : AmdSmiMetricError {
  using AmdSmiMetricError::AmdSmiMetricError;
};

// The NVIDIA samples (output line order) followed by the AMD samples. Throws nothing.
std::vector<GpuTelemetry> detect_gpu_telemetry();

// nvidia-smi --query-gpu=<kNvidiaTelemetryQuery> --format=csv,noheader,nounits (10 s), when
// nvidia-smi is on PATH; empty on a non-zero exit or empty output.
std::vector<GpuTelemetry> sample_nvidia_telemetry();
inline constexpr std::string_view kNvidiaTelemetryQuery =
    "index,name,uuid,temperature.gpu,power.draw,power.limit,clocks.current.sm,clocks.current.memory,"
    "memory.used,memory.total,utilization.gpu,utilization.memory,pcie.link.gen.current,"
    "pcie.link.width.current,fan.speed,ecc.errors.corrected.volatile.total,"
    "ecc.errors.uncorrected.volatile.total,ecc.errors.corrected.aggregate.total,"
    "ecc.errors.uncorrected.aggregate.total";

// amd-smi metric --json (10 s) through parse_amd_smi_metric; when amd-smi is absent, fails,
// prints nothing, no JSON or a report of a form it cannot read (a text, a "gpu_data" that is no
// list), or reports a count that cannot be read (AmdSmiMetricError): rocm-smi --showallinfo
// --json (10 s) through parse_rocm_smi_telemetry. Empty when neither answers.
std::vector<GpuTelemetry> sample_rocm_telemetry();

// One record per line of at least 6 comma-separated columns in kNvidiaTelemetryQuery order
// whose first column is a whole number; missing trailing columns give no value. Memory
// readings are MiB, converted to bytes; a reading of 0 gives no value.
std::vector<GpuTelemetry> parse_nvidia_telemetry(std::string_view output);

// The decoded amd-smi metric report: the list of GPU entries (an array, or the "gpu_data" list
// of amd-smi 25 and later) or one entry object. Each reading is a number, a text holding one,
// or {"value": v, "unit": u}, converted to degrees Celsius, watts, MHz, percent or bytes (an
// unknown unit, "N/A" and other forms give no value); a plain VRAM count is kept as printed.
// The temperature is the edge sensor's, else the hotspot's (the junction of older releases).
// Lenient about the shape except for the four counts (VRAM used and total, correctable and
// uncorrectable ECC): throws AmdSmiMalformedValue or AmdSmiWrongKind for those.
std::vector<GpuTelemetry> parse_amd_smi_metric(const common::Json& data);

// The decoded rocm-smi --showallinfo report: one record per "card<N>" object member, in key
// text order (card10 before card2). A document that is not an object gives no records.
std::vector<GpuTelemetry> parse_rocm_smi_telemetry(const common::Json& report);

// The reading of one nvidia-smi column: empty, "[N/A]", "N/A", "Unknown" and text that is no
// decimal number give no value ("inf" and "nan" are numbers).
std::optional<double> nvidia_reading(std::string_view value);
// nvidia_reading truncated toward zero; no value when it is not finite or beyond 64 bits.
std::optional<std::int64_t> nvidia_count(std::string_view value);
// An amd-smi reading: a number (true 1, false 0) or a text holding a decimal number.
std::optional<double> amd_smi_number(const common::Json* value);
// A rocm-smi reading of label `key` in `card`: the first blank-separated word that is a
// number, else the text without trailing "C", "W" and "%" characters read as a number.
std::optional<double> rocm_reading(const common::Json& card, const char* key);

}  // namespace corvane::environment
