#pragma once
// Running programs on the current host: one CommandResult for every outcome, never an
// exception. Also program lookup and display quoting.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/records.hpp"

namespace corvane::environment {

inline constexpr std::int64_t kCommandTimeout = 15;  // seconds, for an argument vector
inline constexpr std::int64_t kShellTimeout = 30;    // seconds, for a command text

inline constexpr std::size_t kOutputLimit = std::size_t{64} << 20;  // bytes kept of one output stream

// Extra knobs for callers that need more than an argument vector and a time-out.
struct RunOptions {
  // Whole seconds bounding the whole run, process start to exit. Zero or less expires at once.
  std::int64_t timeout = kCommandTimeout;
  // Working directory of the child; ours when empty.
  std::optional<std::string> cwd = std::nullopt;
  // Changes to the inherited environment, applied in order: a value sets the variable,
  // nullopt removes it. The program itself is still looked up on our own PATH.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  // On time-out: how long the process group gets between SIGTERM and SIGKILL (the wait ends
  // early when the child itself exits). Launchers that tear down remote work need more.
  std::chrono::milliseconds term_grace = std::chrono::milliseconds(200);
  // Standard input: /dev/null unless the caller hands ours on (a command the operator may
  // have to answer). A child reading our input would swallow what a script pipes into us.
  bool inherit_stdin = false;
  // Text for the child's standard input (on a pipe, closed once all of it is written or the
  // child stops reading); takes the place of /dev/null or ours.
  std::optional<std::string> input = std::nullopt;
  // Bytes kept of each output stream; the rest is read and dropped, and the outcome says so.
  std::size_t output_limit = kOutputLimit;
  // A descriptor that becomes readable when the caller no longer wants the result (a
  // monitor told to stop): the process group is then stopped as on a time-out and the
  // outcome says `stopped`. -1: none.
  int stop_fd = -1;
};

// What became of one child process, for callers that need more than run_command's record.
struct ProcessOutcome {
  int start_error = 0;          // errno when the program could not be started; nothing else is set then
  bool timed_out = false;       // the time-out expired and the process group was stopped
  bool stopped = false;         // RunOptions::stop_fd became readable and the process group was stopped
  bool status_lost = false;     // the child was reaped elsewhere: no exit status
  std::int64_t returncode = 0;  // exit status, or the negative signal number (when neither flag is set)
  // Decoded as UTF-8 (invalid bytes become U+FFFD), CR LF and CR turned into LF, not trimmed.
  // After a time-out: what had arrived before the group was stopped.
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;  // more than RunOptions::output_limit bytes arrived; the head is kept
  bool stderr_truncated = false;
};

// Starts `command` like run_command (same process group, descriptors, environment and
// time-out handling) and reports the outcome as it is. An empty command or an argument with
// a null byte gives start_error EINVAL.
ProcessOutcome run_process(const std::vector<std::string>& command, const RunOptions& options);

// Runs `command` (program first, looked up on PATH when it has no slash) without a shell. Where
// a program was found is remembered while PATH keeps its value (a PATH with a relative entry is
// searched at every start); a program that cannot be started from there is searched afresh.
// The child gets our environment and working directory, /dev/null as standard input (see
// RunOptions::inherit_stdin), its own process group, and no other descriptor of ours; both
// output streams are drained concurrently, each kept up to RunOptions::output_limit bytes (a
// cut stream adds "output truncated after N bytes" to stderr).
// Outputs are decoded as UTF-8 (invalid bytes become U+FFFD), CR LF and CR become LF, and
// surrounding white space is removed. Exit status as returncode; the negative signal number
// for a signal death. On time-out the whole process group is terminated (SIGTERM, then
// SIGKILL shortly after), the child is reaped, output is discarded and the result is
// returncode 1 with "Command timed out after N seconds" in stderr; stopped through
// RunOptions::stop_fd, the same with "Command stopped before it ended". A program that cannot be
// started gives returncode 1 with "[Errno E] <system text>: '<program>'" in stderr.
CommandResult run_command(const std::vector<std::string>& command, std::int64_t timeout = kCommandTimeout);
CommandResult run_command(const std::vector<std::string>& command, const RunOptions& options);

// run_command of {"bash", "-c", command}: bash runs the text unchanged, with our own environment.
// It is not a login shell: a login profile may set PATH afresh (Debian's /etc/profile does), and
// a tool this process finds (command_exists, run_command) must be the one the text runs. Every
// command text run on this host goes through here; other nodes get a login shell of their own
// (run_node_shell).
CommandResult run_shell(const std::string& command, std::int64_t timeout = kShellTimeout);
CommandResult run_shell(const std::string& command, const RunOptions& options);

// True when `name` is an executable non-directory file: a name with a slash is tested as a
// path, any other name in each PATH directory in turn (the system default path when PATH is
// unset, nothing when it is empty). Starts no process.
bool command_exists(std::string_view name);
// The path command_exists() found: `name` itself when it holds a slash, else the PATH
// directory joined with it (an empty PATH entry gives the bare name); nullopt when none.
std::optional<std::string> find_executable(std::string_view name);

// Makes SIGINT, SIGTERM and SIGHUP stop the process: every child process group still running
// under run_process or a ChildProcess (environment/child.hpp) gets SIGTERM, then SIGKILL after
// a short grace, and the process exits at once with 128 + the signal number, writing nothing
// more. Commands that handle these signals
// themselves install their own handlers over these while they run.
void stop_children_on_signals();

// The argument vector as one POSIX shell line: each element quoted when needed, joined by blanks.
std::string pretty_command(const std::vector<std::string>& command);

}  // namespace corvane::environment
