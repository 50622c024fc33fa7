#pragma once
// A host as the doctor sees it, made of fakes: HOME is a fake-tools home (so `bash -lc` finds the
// fakes), and PATH holds only the fakes and a few basic programs, so none of this machine's own
// GPU, DCGM, Slurm or ssh tools are found.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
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

  // A python3 that answers as a real one does: `version` for the version code, its own path and
  // installation prefix (no virtual environment) for the question the payloads ask, and `torch`'s
  // version for `import torch`, or Python's ModuleNotFoundError without it.
  void python(const std::string& version, const std::optional<std::string>& torch = std::nullopt) {
    python_at(tools.bin() / "python3", version, torch);
  }
  // The same at `file`, the interpreter of the installation "${file%/bin/python3}"; with
  // `base_prefix` a virtual environment's interpreter made from that installation.
  static void python_at(const std::filesystem::path& file, const std::string& version,
                        const std::optional<std::string>& torch, const std::string& base_prefix = "") {
    const std::string prefix = base_prefix.empty() ? std::string("${0%/bin/python3}") : base_prefix;
    const std::string import = torch ? "echo " + *torch
                                     : std::string(
                                           "echo 'Traceback (most recent call last):' >&2; "
                                           "echo \"ModuleNotFoundError: No module named 'torch'\" >&2; exit 1");
    testing_support::write_file(file,
                                "#!/bin/bash\n"
                                "case \"${2:-}\" in\n"
                                "  *sys.base_prefix*) printf '%s\\n%s\\n' \"$0\" \"" +
                                    prefix +
                                    "\" ;;\n"
                                    "  *'import torch'*) " +
                                    import +
                                    " ;;\n"
                                    "  *) echo " +
                                    version + " ;;\n" + "esac\n",
                                true);
  }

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

  // A directory of its own on a file system apart from "/" (below /dev/shm, a tmpfs), where a
  // checkpoint directory is not on the root file system; empty when there is none such here.
  std::filesystem::path off_root() {
    struct stat shm {};
    struct stat root {};
    if (off_root_.empty() && ::stat("/dev/shm", &shm) == 0 && ::stat("/", &root) == 0 && shm.st_dev != root.st_dev) {
      char name[] = "/dev/shm/corvane-doctor-XXXXXX";
      if (::mkdtemp(name) != nullptr) off_root_ = name;
    }
    return off_root_;
  }
  ~FakeHost() {
    std::error_code ec;
    if (!off_root_.empty()) std::filesystem::remove_all(off_root_, ec);
  }

  testing_support::FakeTools tools;
  testing_support::ScopedEnv env;
  testing_support::TempDir dir{"corvane-doctor"};

 private:
  std::string system_path_ = "/usr/bin:/bin";
  std::filesystem::path off_root_{};
};

inline void PrintTo(const DoctorCheck& check, std::ostream* out) { *out << common::dumps(check.to_json()); }
inline void PrintTo(const GpuSummary& s, std::ostream* out) {
  *out << "{" << s.count << ", " << common::dumps(s.first_name) << ", " << common::dumps(s.detail) << "}";
}

}  // namespace corvane::doctor
