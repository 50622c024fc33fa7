#pragma once
// The compute family: probes that load a node's GPUs and judge correctness and speed. The
// reference compute task (a matrix-multiply, copy and short-training workload judged against the
// GPU profile, with a CPU loop when no GPU can run it), the silent-data-corruption reference,
// per-GPU matrix-multiply throughput, the attention-kernel smoke test, a short burn (the
// installed burn program, else a PyTorch burn), per-GPU kernel straggler timing and a short
// training probe.
//
// Each check sends its payload (a .py file of this directory) to the node's python3 and
// judges the one JSON line that comes back. Trouble on the node (no python3, no torch or CUDA,
// a crash, a time-out, an unreadable reply or reply rows of the wrong shape) gives the check's
// SKIP, never an exception. Configuration a check needs and cannot read throws
// environment::ConfigError.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "common/json.hpp"
#include "environment/config.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::compute {

using environment::ConfigView;

// A payload answer that breaks its contract: a missing required key, a value that is not a
// number, a row that is not a map. The checks turn it into their "unavailable" SKIP.
struct ReplyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Default time-outs (seconds) of one payload or program run on the node.
inline constexpr std::int64_t kReferenceComputeTimeout = 180;
inline constexpr std::int64_t kSdcReferenceTimeout = 120;
inline constexpr std::int64_t kMatmulFlopsTimeout = 180;
inline constexpr std::int64_t kAttentionTimeout = 180;

// The skip summary of the GPU payloads that earns a run under the base interpreter.
inline constexpr std::string_view kTorchCudaUnavailable = "torch.cuda unavailable";

// ---- Reference compute task -----------------------------------------------------------------

inline constexpr std::string_view kReferenceName = "reference_training_task";
inline constexpr std::string_view kRemoteCudaPrefix = "Remote CUDA compute smoke test";
inline constexpr std::string_view kLocalCudaPrefix = "CUDA compute smoke test";

// The reference training payload with its matrix edge written in as decimal digits.
std::string reference_training_payload(std::int64_t size);

// Judges one CUDA measurement ("tflops", "h2d_gbps", "d2h_gbps" required; "tokens_sec" and
// "loss_delta" 0.0 when absent; numbers or numeric texts) against the profile's reference
// levels: FAIL below reference_tflops_fail, WARN below reference_tflops_warn, else PASS with
// `summary_prefix` + " complete". Throws ReplyError for a reply that breaks that contract.
CheckResult reference_compute_result(const profiles::GPUProfile& profile, const common::Json& payload,
                                     std::string_view summary_prefix);

// The outcome of a remote run's standard output: a "cuda" reply judged with the remote prefix,
// any other reply the remote CPU PASS ("<score> tokens/s checksum=<checksum>"); an unreadable
// reply gives the task's SKIP with the reason.
CheckResult remote_reference_result(const profiles::GPUProfile& profile, std::string_view output);

// The small CPU loop the task runs itself when no GPU run was possible.
struct CpuFallbackRun {
  double score = 0.0;         // 3000 / loop seconds
  std::int64_t checksum = 0;  // the accumulated sum
};
CpuFallbackRun run_cpu_fallback();
CheckResult cpu_fallback_result(const CpuFallbackRun& run);

struct ReferenceComputeOptions {
  std::optional<std::string> raw_gpu_name{};          // used for detection when not empty
  std::optional<profiles::GPUProfile> gpu_profile{};  // used as it is when given
};

// "reference_training_task" (stage "training"). A remote node runs the payload through
// remote_python (its failure SKIP returned unchanged). This host: when the local python3
// cannot use CUDA, the base interpreter runs the payload first and only a "cuda" reply counts;
// then the local python3 runs it when it can use CUDA; otherwise the CPU loop runs here.
CheckResult reference_compute_task(const std::string& node_id, const ConfigView& config,
                                   std::int64_t timeout = kReferenceComputeTimeout,
                                   const ReferenceComputeOptions& options = {});

// ---- Silent-data-corruption reference -------------------------------------------------------

std::string_view sdc_reference_payload();

// "sdc_reference" (stage "training"): FAIL when the GPU result deviates from the CPU result by
// more than 0.01 (or by a non-finite amount) or the two GPU runs differ, WARN above 1e-4.
CheckResult sdc_reference_result(const JsonAnswer& run);
CheckResult check_sdc_reference(const std::string& node_id, const ConfigView& config,
                                std::int64_t timeout = kSdcReferenceTimeout);

// ---- Matrix-multiply throughput -------------------------------------------------------------

inline constexpr std::int64_t kMatmulMinSize = 1024;
inline constexpr std::int64_t kMatmulMaxSize = 8192;
inline constexpr std::int64_t kMatmulIterations = 40;

// The profile's matmul_size clamped to 1024..8192.
std::int64_t matmul_edge(const profiles::GPUProfile& profile);
// The FLOPS payload for that edge and kMatmulIterations.
std::string matmul_flops_payload(std::int64_t edge);

// "matmul_flops" (stage "compute"): the slowest GPU against the profile's reference levels.
CheckResult matmul_flops_result(const JsonAnswer& run, const profiles::GPUProfile& profile, std::int64_t edge);
CheckResult check_matmul_flops(const std::string& node_id, const ConfigView& config,
                               std::int64_t timeout = kMatmulFlopsTimeout,
                               const std::optional<profiles::GPUProfile>& gpu_profile = std::nullopt);

// ---- Attention-kernel smoke test ------------------------------------------------------------

inline constexpr double kAttentionStragglerWarnRatio = 0.2;
inline constexpr double kAttentionStragglerFailRatio = 0.4;
// Two successive outputs further apart than this fail the node.
inline constexpr double kAttentionDriftLimit = 0.01;

std::string_view attention_kernel_payload();

struct StragglerRatios {
  double warn = kAttentionStragglerWarnRatio;
  double fail = kAttentionStragglerFailRatio;
};

// test.performance.attention_straggler_warn_ratio / _fail_ratio (an empty or null
// "performance" counts as empty).
StragglerRatios attention_ratios(const ConfigView& config);

// "attention_kernel_smoke" (stage "compute"): drift between two identical calls, then the gap
// between the slowest and fastest GPU's throughput.
CheckResult attention_kernel_result(const JsonAnswer& run, const StragglerRatios& ratios);
CheckResult check_attention_kernel_smoke(const std::string& node_id, const ConfigView& config,
                                         std::int64_t timeout = kAttentionTimeout);

// ---- GPU burn stress ------------------------------------------------------------------------

inline constexpr std::int64_t kGpuBurnTimeout = 120;
inline constexpr std::int64_t kGpuBurnDiscoveryTimeout = 10;
// The burn program runs this many seconds (its one argument).
inline constexpr std::int64_t kGpuBurnSeconds = 30;
// Where the burn program is looked for, in this order.
inline constexpr std::array<std::string_view, 5> kGpuBurnCandidates = {
    "gpu_burn", "gpu-burn", "/usr/local/bin/gpu_burn", "/workspace/gpu-burn/gpu_burn", "/opt/gpu-burn/gpu_burn"};

// The program's location shell-quoted, then " 30".
std::string gpu_burn_command(std::string_view location);
// Whether the program's output tells of trouble: an error counter above zero ("errors: 0 - 3"),
// or "error", "fail" or "faulty" (any case) anywhere outside the counters.
bool gpu_burn_reports_trouble(std::string_view output);
// "gpu_burn_stress" (stage "gpu") of a finished program run: FAIL on a non-zero exit code,
// WARN when the output tells of trouble, else PASS "30s".
CheckResult gpu_burn_program_result(const CommandResult& run);
// "gpu_burn_stress" of the burn fallback payload: its skips as "GPU stress tool unavailable",
// else PASS "<loops> loops <tflops> TFLOPS".
CheckResult gpu_burn_fallback_result(const JsonAnswer& run);
std::string_view gpu_burn_payload();
CheckResult check_gpu_burn_stress(const std::string& node_id, const ConfigView& config,
                                  std::int64_t timeout = kGpuBurnTimeout);

// ---- Kernel straggler -----------------------------------------------------------------------

inline constexpr std::int64_t kKernelStragglerTimeout = 180;
inline constexpr double kKernelStragglerWarnRatio = 0.15;
inline constexpr double kKernelStragglerFailRatio = 0.35;
inline constexpr std::string_view kTorchCudaUnavailableOrFewGpus = "torch.cuda unavailable or <2 GPUs";

std::string_view kernel_straggler_payload();
// test.performance.gpu_straggler_warn_ratio / _fail_ratio.
StragglerRatios kernel_straggler_ratios(const ConfigView& config);
// "gpu_kernel_straggler" (stage "compute"): the gap between the slowest and fastest step time
// against the ratios, naming the slowest GPU.
CheckResult kernel_straggler_result(const JsonAnswer& run, const StragglerRatios& ratios);
CheckResult check_gpu_kernel_straggler(const std::string& node_id, const ConfigView& config,
                                       std::int64_t timeout = kKernelStragglerTimeout);

// ---- Short training probe -------------------------------------------------------------------

inline constexpr std::int64_t kShortTrainingTimeout = 180;
inline constexpr std::int64_t kShortTrainingDefaultSteps = 8;
inline constexpr std::int64_t kShortTrainingMinSteps = 2;
inline constexpr std::int64_t kShortTrainingMaxSteps = 20;

// test.performance.short_training_steps (8 when absent or empty) clamped to 2..20.
std::int64_t short_training_steps(const ConfigView& config);
std::string short_training_payload(std::int64_t steps);
// "short_training_probe" (stage "compute"): non-finite losses, then the step-time gap against
// the attention straggler ratios, then a loss that rose by more than 0.1.
CheckResult short_training_result(const JsonAnswer& run, std::int64_t steps, const StragglerRatios& ratios);
CheckResult check_short_training_probe(const std::string& node_id, const ConfigView& config,
                                       std::int64_t timeout = kShortTrainingTimeout);

// ---- Shared readers, exposed for tests ------------------------------------------------------

// The `performance` map of the `test` section; absent, null or empty counts as an empty map.
ConfigView performance_section(const ConfigView& config);

// The profile a check judges against: the given one, else detected from `raw_gpu_name` when
// not empty, else from the text of cluster.gpu_type ("" when absent).
profiles::GPUProfile resolve_profile(const ConfigView& config, const std::optional<profiles::GPUProfile>& given,
                                     const std::optional<std::string>& raw_gpu_name = std::nullopt);

// ---- Catalogue ------------------------------------------------------------------------------

// The names the check functions are known by; no catalogue row runs them yet, but they are
// bound so that a configuration or plug-in can reach them by name.
namespace function_names {
inline constexpr std::string_view kReferenceComputeTask = "_reference_compute_task";
inline constexpr std::string_view kSdcReference = "_check_sdc_reference";
inline constexpr std::string_view kMatmulFlops = "_check_matmul_flops";
inline constexpr std::string_view kAttentionKernelSmoke = "_check_attention_kernel_smoke";
inline constexpr std::string_view kGpuBurnStress = "_check_gpu_burn_stress";
inline constexpr std::string_view kGpuKernelStraggler = "_check_gpu_kernel_straggler";
inline constexpr std::string_view kShortTrainingProbe = "_check_short_training_probe";
inline constexpr std::array kAll = {kReferenceComputeTask, kSdcReference,  kMatmulFlops,
                                    kAttentionKernelSmoke, kGpuBurnStress, kGpuKernelStraggler,
                                    kShortTrainingProbe};
}  // namespace function_names

// The family's registrations: none (the compute probes are run by name).
const std::vector<checks::CatalogueRow>& catalogue();
// The same rows as constant data, which the front end registers in place.
std::span<const checks::FixedRow> fixed_catalogue();
// The same rows made anew, for a caller that keeps them.
std::vector<checks::CatalogueRow> build_catalogue();

// Adds the family's check functions to `functions`, keeping entries already there.
void add_check_functions(checks::CheckFunctionTable& functions);

}  // namespace corvane::qualification::compute
