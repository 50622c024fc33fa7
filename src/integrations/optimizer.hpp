#pragma once
// Launch-script optimizer: advice on a training launch script, each piece a Suggestion with an
// estimate of the GPU hours it saves. The script is only read as text (never run or sourced)
// and searched with three fixed patterns and two case-insensitive marker tests ("static"
// advice); the trust registry's latest job and node trust scores add "runtime" advice.
// optimize_target joins both, records the run in the registry and returns the result map.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_member.hpp"

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::common {
class Regex;
}

namespace corvane::integrations {

struct Suggestion {
  std::string title;
  std::string detail;
  double estimated_gpu_hours_saved = 0.0;
  std::string category;  // "static" (from the script) or "runtime" (from the trust history)

  bool operator==(const Suggestion&) const = default;

  // {"title", "detail", "estimated_gpu_hours_saved", "category"} in this order.
  common::Json to_json() const;
};

inline constexpr std::string_view kStaticCategory = "static";
inline constexpr std::string_view kRuntimeCategory = "runtime";
// The CPU budget OMP_NUM_THREADS is compared with.
inline constexpr std::int64_t kDefaultCpuLimit = 32;
// Nodes whose trust score is below this count as low-trust.
inline constexpr double kLowTrustThreshold = 0.7;
// The kind every optimizer run is recorded under.
inline constexpr std::string_view kScriptRunKind = "script";

// The three patterns, in their written form. Whitespace is ASCII whitespace (\t \n \v \f \r,
// blank and \x1c-\x1f); word boundaries are ASCII ones.
inline constexpr std::string_view kSleepPattern = "\\bsleep\\s+([0-9]+)";
inline constexpr std::string_view kOmpPattern = "OMP_NUM_THREADS\\s*=\\s*([0-9]+)";
inline constexpr std::string_view kGpuPattern = "(?:--gres=gpu:|--nproc_per_node=|CUDA_VISIBLE_DEVICES=)([0-9,]+)";

// The compiled patterns, built once and shared by every call and thread.
const common::Regex& sleep_pattern();
const common::Regex& omp_pattern();
const common::Regex& gpu_pattern();

// The script could not be read: missing, unreadable, a directory, or not UTF-8.
class ScriptReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A node row without a key the optimizer reads.
using common::MissingKeyError;

// The static advice for a launch script, in rule order: one idle-sleep suggestion per
// `sleep N`, thread oversubscription (first OMP_NUM_THREADS only, above `cpu_limit`), no
// checkpointing marker, no bf16 marker, a device list among the GPU settings. Throws
// ScriptReadError before any rule runs.
std::vector<Suggestion> analyze_script(const std::filesystem::path& path, std::int64_t cpu_limit = kDefaultCpuLimit);

// The same rules over text already read.
std::vector<Suggestion> analyze_text(std::string_view text, std::int64_t cpu_limit = kDefaultCpuLimit);

// The runtime advice: low-trust nodes (every row needs "trust_score": MissingKeyError without
// it, std::invalid_argument when it is not a number), then a latest job whose "status" is
// exactly "failed". `job` is the job's map, or nullopt when no job is known.
std::vector<Suggestion> runtime_suggestions(const std::optional<common::Json>& job,
                                            const std::vector<common::Json>& node_rows);

// Reads the script (before touching the registry), asks the registry for its latest job and
// its nodes, records one optimizer run and returns {"target", "summary", "suggestions"}.
// Any failure propagates and nothing is recorded.
common::Json optimize_target(const std::filesystem::path& path, registry::TrustRegistry& registry);

}  // namespace corvane::integrations
