#pragma once
// systemd-analyze's strict check of the agent's unit in a scratch root that holds the system's
// unit directory and, at the path of ExecStart='s program, `program_file` (a stand-in script
// when empty). Empty when the unit is clean, else what systemd said (warnings count).
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::node_agent_testing {

inline std::string systemd_complaints(const std::string& unit, const std::string& program,
                                      const std::filesystem::path& program_file = {}) {
  namespace fs = std::filesystem;
  testing_support::TempDir root("corvane-sdverify");
  fs::create_directories(root.path() / "usr/lib/systemd");
  fs::copy("/lib/systemd/system", root.path() / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  if (program_file.empty()) {
    root.write(program.substr(1), "#!/bin/sh\nexit 0\n", true);
  } else {
    fs::create_directories((root.path() / program.substr(1)).parent_path());
    fs::copy_file(program_file, root.path() / program.substr(1));
  }
  root.write("etc/systemd/system/corvane-agent.service", unit);
  const auto r = testing_support::run_capture({"systemd-analyze", "--root=" + root.path().string(), "verify",
                                               "--man=no", "/etc/systemd/system/corvane-agent.service"});
  if (r.exit_code == 0 && r.out.empty() && r.err.empty()) return "";
  return "rc=" + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

}  // namespace corvane::node_agent_testing
