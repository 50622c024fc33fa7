#pragma once
// The cluster summary record. Its metadata is a JSON map, so this header pulls in the full
// JSON library; include it only where the record is built or read.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::environment {

// A summary of the cluster the system runs in.
struct ClusterDetection {
  std::string cluster_name;
  std::string scheduler;  // "slurm", "kubernetes" or "none"
  std::vector<std::string> nodes;
  std::string hostname;
  std::int64_t gpu_count;
  std::string gpu_type;  // first GPU's product name, "UNKNOWN" when there is none
  bool dcgm_available;
  std::string provider = "generic";
  common::Json metadata = common::Json::object();  // a fresh empty map for every record

  bool operator==(const ClusterDetection&) const = default;
};

}  // namespace corvane::environment
