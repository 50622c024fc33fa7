#pragma once
// Who is speaking to the hosted service: the cluster's source, display name and GPU count for
// `corvane connect`, and the node identity stamped on telemetry samples.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::hosted {

// Longest node id (a DNS name's limit).
inline constexpr std::size_t kMaxNodeIdLength = 253;
// Seconds nvidia-smi may take to list the GPUs.
inline constexpr std::int64_t kGpuCountTimeout = 5;

// "slurm" when SLURM_JOB_ID is set (not empty), else "skypilot" when SKYPILOT_CLUSTER_NAME or
// SKYPILOT_TASK_ID is set, else "ssh".
std::string detect_source();

// The host name as the system reports it, or "cluster" when it is empty.
std::string detect_name();

// CORVANE_NODE_ID trimmed, when something remains; else the host name cut at its first ".";
// at most kMaxNodeIdLength characters either way. May be empty.
std::string detect_node_id();

// The number of non-blank lines of `nvidia-smi --query-gpu=name --format=csv,noheader`; 0 when
// the tool is missing, exits non-zero or takes longer than kGpuCountTimeout seconds (its whole
// process group is then stopped). A tool that exists but cannot be started throws
// std::runtime_error.
std::int64_t detect_gpu_count();

// The host name as the system reports it. Throws std::system_error when it cannot be read.
std::string host_name();

// Test seam: host_name() answers with `source` from now on (an empty function: the system's).
void set_host_name_source_for_testing(std::function<std::string()> source);

}  // namespace corvane::hosted
