#pragma once
// A host as the doctor sees it, made of fakes: HOME is a fake-tools home (so `bash -lc` finds the
// fakes), and PATH holds only the fakes and a few basic programs, so none of this machine's own
// GPU, DCGM, Slurm or ssh tools are found.
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "doctor/doctor.hpp"

#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace corvane::doctor {

class FakeHost {
 public:
  FakeHost() {
    if (const char* path = std::getenv("PATH")) system_path_ = path;
    const std::filesystem::path basics = tools.root() / "basics";
    std::filesystem::create_directories(basics);
    for (const char* program : {"bash", "sh", "cat", "env", "id", "mkdir", "sleep", "head", "printf"}) {
      std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / program, basics / program);
    }
    env.set("HOME", tools.home().string());
    env.set("PATH", tools.bin().string() + ":" + basics.string());
    env.unset("SLURM_JOB_NODELIST");
    env.unset("SLURM_NODELIST");
    env.unset("SLURM_JOB_ID");
  }

  // A python3 that reports `version` the way the doctor asks for it.
  void python(const std::string& version) { tools.add("python3", "echo " + version); }

  // An nvidia-smi that lists `names` for the inventory query and prints `topology` for "topo -m".
  void nvidia_smi(const std::vector<std::string>& names, const std::string& topology = "GPU0 X") {
    std::string listing;
    for (std::size_t i = 0; i < names.size(); ++i) {
      listing += std::to_string(i) + ", " + names[i] + ", 35, 550.54, 00000000:0" + std::to_string(i) + ":00.0, GPU-" +
                 std::to_string(i) + "\n";
    }
    tools.add("nvidia-smi",
              "case \"$1\" in\n"
              "  topo) printf '%s\\n' '" +
                  topology +
                  "' ;;\n"
                  "  *) printf '%s' '" +
                  listing +
                  "' ;;\n"
                  "esac\n");
  }

  // This machine's own PATH again while the result lives (to start a fixture that needs its tools).
  [[nodiscard]] testing_support::ScopedEnv system_path() const {
    testing_support::ScopedEnv restored;
    restored.set("PATH", system_path_);
    return restored;
  }

  testing_support::FakeTools tools;
  testing_support::ScopedEnv env;
  testing_support::TempDir dir{"corvane-doctor"};

 private:
  std::string system_path_ = "/usr/bin:/bin";
};

inline void PrintTo(const DoctorCheck& check, std::ostream* out) { *out << common::dumps(check.to_json()); }
inline void PrintTo(const GpuSummary& s, std::ostream* out) {
  *out << "{" << s.count << ", " << common::dumps(s.first_name) << ", " << common::dumps(s.detail) << "}";
}

}  // namespace corvane::doctor
