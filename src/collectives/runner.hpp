#pragma once
// How a sweep starts its commands: a runner takes an argument vector and a time-out and gives
// back one ShellResult. LocalShellRunner starts the command on this host; a caller may pass a
// runner of its own (recorded output, a progress wrapper, ...).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collectives/records.hpp"

namespace corvane::collectives {

inline constexpr std::int64_t kTimeoutReturnCode = 124;
inline constexpr std::int64_t kNotFoundReturnCode = 127;

class ShellRunner {
 public:
  virtual ~ShellRunner() = default;
  // Runs `cmd` (program first) for at most `timeout` seconds.
  virtual ShellResult run(const std::vector<std::string>& cmd, std::int64_t timeout) = 0;
};

class LocalShellRunner : public ShellRunner {
 public:
  // How long a timed-out command's process group gets between SIGTERM and SIGKILL: a launcher
  // (srun, mpirun) uses it to stop its ranks on the other hosts.
  static constexpr std::chrono::milliseconds kTermGrace{2000};

  // Starts `cmd` without a shell (the program looked up on PATH when it has no slash), with our
  // environment, working directory and standard input, in a process group of its own. Both
  // streams are captured in full (UTF-8, invalid bytes as U+FFFD, CR LF and CR as LF).
  //  - ended in time: its exit status (minus the signal number after a signal) and output;
  //  - time-out: the whole process group gets SIGTERM, then SIGKILL after kTermGrace; result
  //    124, the standard output captured so far, stderr "timeout after <timeout>s";
  //  - program not found: result 127, empty stdout, stderr naming the program.
  // Any other start failure (no execute permission, ...) throws std::system_error.
  ShellResult run(const std::vector<std::string>& cmd, std::int64_t timeout) override;
};

}  // namespace corvane::collectives
