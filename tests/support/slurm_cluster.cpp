/*
 * Finds the Slurm cluster a test should use by reading the state files under the build directory.
 * An "unavailable" file is looked at first and its first line becomes the reason for having no
 * cluster; otherwise the "env" file supplies the cluster's settings. On success SLURM_CONF is also
 * set in this process, so commands started afterwards inherit it.
 */
#include "support/slurm_cluster.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include "support/paths.hpp"

namespace corvane::testing_support {

namespace {

const std::filesystem::path kStateDir = std::filesystem::path(::corvane::testing_support::binary_dir()) / "test-slurm";

// Gives an empty string when the file cannot be read or is empty.
std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<SlurmClusterInfo> shared_slurm_cluster(std::string& why_not) {
  if (std::filesystem::exists(kStateDir / "unavailable")) {
    why_not = first_line(kStateDir / "unavailable");
    return std::nullopt;
  }
  std::ifstream in(kStateDir / "env");
  if (!in) {
    why_not =
        "no test Slurm cluster is running: run this test through ctest, whose slurm_cluster fixture "
        "starts one (" +
        (kStateDir / "env").string() + " is missing)";
    return std::nullopt;
  }
  std::map<std::string, std::string> vars;
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kExport = "export ";
    if (line.rfind(kExport, 0) != 0) continue;
    line.erase(0, kExport.size());
    // Splits at the first '=', so a value may hold more of them: "export A=b=c" stores "b=c" under
    // A. Quotes are not removed, and a repeated name keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A name that the file lacks gives an empty field; only conf is checked below.
  SlurmClusterInfo info{.conf = vars["SLURM_CONF"],
                        .dir = vars["SLURM_UP_DIR"],
                        .node = vars["SLURM_UP_NODE"],
                        .partition = vars["SLURM_UP_PARTITION"],
                        .name = vars["SLURM_UP_CLUSTER"]};
  // A configuration that is gone would make every Slurm command retry for a minute.
  if (info.conf.empty() || !std::filesystem::exists(info.conf)) {
    why_not = "the test Slurm cluster recorded in " + (kStateDir / "env").string() + " is gone";
    return std::nullopt;
  }
  ::setenv("SLURM_CONF", info.conf.c_str(), 1);
  return info;
}

}  // namespace corvane::testing_support
