// The reference compute task: the reference training workload on a remote node, under this
// host's base interpreter, under this host's python3, or as a small CPU loop here; CUDA
// measurements are judged against the profile's reference throughput.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_compute.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/support.hpp"

namespace corvane::qualification::compute {

namespace {

using common::Json;
using detail::real_of;
using detail::real_or;

constexpr FixedOutcome kRemoteCpuPass{kReferenceName, kStageTraining, kStatusPass,
                                      "Remote CPU fallback compute task complete"};
constexpr FixedOutcome kCpuPass{kReferenceName, kStageTraining, kStatusPass, "CPU fallback compute task complete"};
constexpr FixedOutcome kUnreadableReply{kReferenceName, kStageTraining, kStatusSkip,
                                        "Reference compute task returned an unreadable reply"};
constexpr FixedOutcome kCouldNotRun{kReferenceName, kStageTraining, kStatusSkip,
                                    "Reference compute task could not run"};

constexpr std::string_view kSizePlaceholder = "__SIZE__";
// The in-process CPU loop: a 48 x 48 table, 30 passes, scored against 3000.
constexpr int kCpuFallbackEdge = 48;
constexpr int kCpuFallbackPasses = 30;
constexpr double kCpuFallbackWork = 3000.0;
// Applied when the result text is built, not inside the loop, so CpuFallbackRun carries the full
// sum.
constexpr std::int64_t kChecksumModulus = 997;

// The reply of a run: the whole text as one JSON document, else (a banner or warning around it)
// its last JSON object line. Throws ReplyError when neither is an object.
Json decode_reply(std::string_view output) {
  const std::string text = common::strip(output);
  // Valid JSON that is not an object, such as "[1]", is not accepted here and goes on to the line
  // search.
  if (auto whole = common::try_parse_json(text); whole && whole->is_object()) return *whole;
  if (auto line = last_json_object(text)) return *line;
  const std::vector<std::string> lines = common::splitlines(text);
  // The last output line is quoted because it often carries the reason, such as the final line of
  // a Python traceback.
  throw ReplyError("no JSON reply in the output" + (lines.empty() ? std::string() : ": " + lines.back()));
}

// A missing mode or one that is not a string is simply no match. The type test must come before
// get_ref, which throws on a value of another type.
bool mode_is(const Json& reply, std::string_view mode) {
  const auto it = reply.find("mode");
  return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == mode;
}

// The five measurements of a CUDA reply, as the in-process run hands them over.
Json measurements_of(const Json& reply) {
  // A missing measurement stays missing and is not set to null or zero, so
  // reference_compute_result can still reject a reply without a required one.
  Json five = Json::object();
  for (const char* key : {"tflops", "h2d_gbps", "d2h_gbps", "tokens_sec", "loss_delta"}) {
    if (const auto it = reply.find(key); it != reply.end()) five[key] = *it;
  }
  return five;
}

// The base interpreter when it counts: the file exists and is not the environment's own python.
std::optional<std::string> distinct_base_interpreter(const std::optional<PythonInstallation>& installation) {
  if (!installation) return std::nullopt;
  const std::string base = installation->base_interpreter();
  std::error_code ec;
  // The error_code form of exists does not throw on a path that cannot be examined; such a path
  // counts as missing. The paths are compared as text, so two spellings of one file count as
  // different interpreters.
  if (!std::filesystem::exists(base, ec) || base == installation->executable) return std::nullopt;
  return base;
}

// What the probe found out about torch in one interpreter. A failed probe and an unexpected answer
// are also absent, and local_task treats absent and cpu alike.
enum class LocalTorch { absent, cpu, cuda };

LocalTorch probe_local_torch(const std::string& python, std::int64_t timeout) {
  const CommandResult probe =
      environment::run_command({python, "-c", std::string(embedded::torch_cuda_probe_py)}, timeout);
  if (probe.returncode != 0) return LocalTorch::absent;
  const std::vector<std::string> lines = common::splitlines(probe.stdout_text);
  // The answer is expected on the last line, so warnings printed earlier, for instance while
  // importing torch, do not disturb it.
  const std::string answer = lines.empty() ? std::string() : common::strip(lines.back());
  if (answer == "cuda") return LocalTorch::cuda;
  if (answer == "cpu") return LocalTorch::cpu;
  return LocalTorch::absent;
}

// The reason a finished local run gave no reply: its error text, else its output.
std::string failure_text(const CommandResult& run) {
  const std::string text = combined_output(run);
  // A run that exits with 0 but prints nothing is reported as "exit status 0".
  if (text.empty()) return "exit status " + std::to_string(run.returncode);
  return detail::last_line_or_unavailable(text);
}

// Turns an incomplete reply into a skip result, so the exception of reference_compute_result does
// not leave the local task.
CheckResult judged(const profiles::GPUProfile& profile, const Json& payload, std::string_view prefix) {
  try {
    return reference_compute_result(profile, payload, prefix);
  } catch (const ReplyError& e) {
    return kUnreadableReply.result(e.what());
  }
}

// Tries up to three ways in turn. Without CUDA in the current python, the base interpreter gets a
// chance; with CUDA, the workload runs in the current python; if neither yields a CUDA reply, the
// CPU loop runs in this process. A failed base run is passed over, while a failed run after a
// positive probe ends in a skip.
CheckResult local_task(const profiles::GPUProfile& profile, const std::string& payload, std::int64_t timeout) {
  const std::optional<PythonInstallation> installation = current_python_installation();
  // When the running installation is unknown, python3 is looked up by name, and there is no base
  // interpreter to try.
  const std::string python = installation ? installation->executable : std::string("python3");
  const LocalTorch torch = probe_local_torch(python, timeout);

  if (torch != LocalTorch::cuda) {
    if (const auto base = distinct_base_interpreter(installation)) {
      const CommandResult run = environment::run_command({*base, "-c", payload}, timeout);
      if (run.returncode == 0 && !run.stdout_text.empty()) {
        // Only a CUDA measurement of the base interpreter counts; a CPU reply or an unreadable
        // one is passed over like a failed run.
        try {
          const Json reply = decode_reply(run.stdout_text);
          // Once the reply says it is CUDA, its result is final: if a required figure is missing,
          // judged returns a skip and the CPU loop is not tried.
          if (mode_is(reply, "cuda")) return judged(profile, reply, kLocalCudaPrefix);
        } catch (const ReplyError&) {
        }
      }
    }
  }

  if (torch == LocalTorch::cuda) {
    // The GPU steps under this environment's own python3; the CUDA device is asked for again
    // there, and a CPU reply means it went away in between.
    const CommandResult run = environment::run_command({python, "-c", payload}, timeout);
    // CUDA was just seen here, so a failure is reported with its reason and not covered up by a
    // passing CPU result.
    if (run.returncode != 0 || run.stdout_text.empty()) return kCouldNotRun.result(failure_text(run));
    Json reply;
    try {
      reply = decode_reply(run.stdout_text);
    } catch (const ReplyError& e) {
      return kUnreadableReply.result(e.what());
    }
    if (mode_is(reply, "cuda")) return judged(profile, measurements_of(reply), kLocalCudaPrefix);
  }

  // Reached without a CUDA measurement. The loop shows that this host can compute and always gives
  // a pass, with no GPU figure among its results.
  return cpu_fallback_result(run_cpu_fallback());
}

}  // namespace

// The size is written into the script as text, so the caller must have checked that it is
// positive.
std::string reference_training_payload(std::int64_t size) {
  return common::replace_all(common::strip(embedded::reference_training_py), kSizePlaceholder, std::to_string(size));
}

// Judges one CUDA reply for the local and the remote path alike. Throws ReplyError for a payload
// that is not an object or lacks a required figure; both callers turn that into a skip.
CheckResult reference_compute_result(const profiles::GPUProfile& profile, const Json& payload,
                                     std::string_view summary_prefix) {
  if (!payload.is_object()) throw ReplyError("the reply is not a map");
  // Throughput and both transfer rates must be present, whereas the token rate and loss change
  // below default to 0.0. A missing required figure must not pass as zero, since a throughput of 0
  // would be judged as a very slow GPU.
  const auto required = [&](const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end()) throw ReplyError(std::string("the reply has no ") + key);
    return real_of(*it, key);
  };
  const double tflops = required("tflops");
  const double h2d = required("h2d_gbps");
  const double d2h = required("d2h_gbps");
  const double tokens = real_or(payload, "tokens_sec", 0.0);
  const double loss_delta = real_or(payload, "loss_delta", 0.0);
  const double pct_reference = profiles::profile_percent_of_reference(profile, tflops).value_or(0.0);
  // Two percentages of different bases: the one above relates to the throughput expected of this
  // workload, this one to the profile's expected FP16 peak. Neither affects the status.
  const double pct_peak = profiles::profile_percent_of_expected(profile, tflops).value_or(0.0);

  std::string_view status = kStatusPass;
  std::string summary = std::string(summary_prefix) + " complete";
  // The lower limit is tested first, because a value below it is normally below the warn limit as
  // well. Both tests are strict, so a throughput exactly on the warn limit passes.
  if (tflops < profile.reference_tflops_fail()) {
    status = kStatusFail;
    summary = "Reference compute is far below the " + profile.name() + " benchmark target";
  } else if (tflops < profile.reference_tflops_warn()) {
    status = kStatusWarn;
    summary = "Reference compute is below the " + profile.name() + " benchmark target";
  }

  using common::format_fixed;
  std::string value = format_fixed(tflops, 2) + " TFLOPS FP16 (ref=" + format_fixed(pct_reference, 0) + "% of " +
                      format_fixed(profile.reference_tflops_expected(), 0) + ", peak=" + format_fixed(pct_peak, 0) +
                      "% of " + format_fixed(profile.fp16_tflops_expected(), 0) + ") h2d=" + format_fixed(h2d, 2) +
                      "GB/s d2h=" + format_fixed(d2h, 2) + "GB/s tok/s=" + format_fixed(tokens, 0) +
                      " loss_delta=" + format_fixed(loss_delta, 3);
  Json metrics = Json::object();
  metrics["tflops"] = tflops;
  metrics["tflops_reference_pct"] = pct_reference;
  metrics["tflops_peak_pct"] = pct_peak;
  metrics["pcie_h2d_gbps"] = h2d;
  metrics["pcie_d2h_gbps"] = d2h;
  metrics["tokens_sec"] = tokens;
  Json details = Json::object();
  details["metrics"] = std::move(metrics);
  return detail::make_result(kReferenceName, kStageTraining, status, std::move(summary), std::move(value),
                             std::move(details));
}

// Takes the text a remote run printed and turns every ReplyError, from decoding to the missing
// fields, into a skip that carries its message.
CheckResult remote_reference_result(const profiles::GPUProfile& profile, std::string_view output) {
  try {
    const Json reply = decode_reply(output);
    if (mode_is(reply, "cuda")) return reference_compute_result(profile, reply, kRemoteCudaPrefix);
    // Any reply whose mode is not "cuda" is read as a CPU reply, which must have both a score and
    // a checksum. The remote score is shown as it came and not judged.
    const auto score = reply.find("score");
    const auto checksum = reply.find("checksum");
    if (score == reply.end()) throw ReplyError("the reply has no score");
    if (checksum == reply.end()) throw ReplyError("the reply has no checksum");
    return kRemoteCpuPass.result(common::format_fixed(real_of(*score, "score"), 0) +
                                 " tokens/s checksum=" + common::text_form(*checksum));
  } catch (const ReplyError& e) {
    return kUnreadableReply.result(e.what());
  }
}

// The score is a fixed amount of work divided by the elapsed time, so it varies from run to run,
// while the checksum depends on the constants alone.
CpuFallbackRun run_cpu_fallback() {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t checksum = 0;
  for (int pass = 0; pass < kCpuFallbackPasses; ++pass) {
    for (int i = 0; i < kCpuFallbackEdge; ++i) {
      std::int64_t row = 0;
      // One pass adds 37701, so 30 passes give 1131030, which cpu_fallback_result shows as 1131030
      // % 997 = 432. Changing the edge, the passes or this formula changes that number.
      for (int j = 0; j < kCpuFallbackEdge; ++j) row += ((i * j) % 13) * 3;
      checksum += row;
    }
  }
  // The floor of one microsecond prevents a division by zero when the clock shows no progress, and
  // limits the score to 3000 / 1e-6 = 3e9. A run of 2 ms scores 1500000.
  const double elapsed =
      std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1e-6);
  return {kCpuFallbackWork / elapsed, checksum};
}

CheckResult cpu_fallback_result(const CpuFallbackRun& run) {
  return kCpuPass.result(common::format_fixed(run.score, 0) +
                         " tokens/s checksum=" + std::to_string(run.checksum % kChecksumModulus));
}

// The order of preference is a profile handed in, then the raw GPU name, then the cluster's
// configured gpu_type.
profiles::GPUProfile resolve_profile(const ConfigView& config, const std::optional<profiles::GPUProfile>& given,
                                     const std::optional<std::string>& raw_gpu_name) {
  if (given) return *given;
  std::string name = raw_gpu_name.value_or("");
  // An empty raw name counts as not given. If the configuration has no type either, detection is
  // still called, with an empty name.
  if (name.empty()) name = environment::get_text(environment::section(config, "cluster"), "gpu_type", "");
  return profiles::detect_gpu_profile(name, config.json());
}

// The profile is settled first because it supplies both the matrix size and the limits for
// judging. The same script then goes to a remote node or to this host.
CheckResult reference_compute_task(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                   const ReferenceComputeOptions& options) {
  const profiles::GPUProfile profile = resolve_profile(config, options.gpu_profile, options.raw_gpu_name);
  const std::int64_t size = profile.matmul_size();
  // Checked before the script is built, since the size becomes the edge of a matrix there. Unlike
  // matmul_edge, nothing is clamped: a size of 0 gives a skip that names the profile.
  if (size < 1) {
    return kCouldNotRun.result("matmul_size of profile " + profile.name() + " must be a positive whole number, got " +
                               std::to_string(size));
  }
  const std::string payload = reference_training_payload(size);

  if (!environment::is_local_node(node_id)) {
    auto run = remote_python(node_id, config, payload, timeout);
    // remote_python hands back either a finished result, which is passed on unchanged, or the
    // output text still to be judged.
    if (auto* failed = std::get_if<CheckResult>(&run)) return std::move(*failed);
    return remote_reference_result(profile, std::get<std::string>(run));
  }
  return local_task(profile, payload, timeout);
}

}  // namespace corvane::qualification::compute
