#pragma once
// The exit statuses of the commands, named once: each command's help ends with the ones it
// gives ("Exit status: ..."), and docs/commands.md lists them. A handler returns one of these,
// or lets the failure that carries it reach the front end (cli::Failure's exit_code,
// cli::UsageError for kExitUsage). A status is a type of its own, not a number: `return 1;` or
// `{.exit_code = 2}` does not compile where one is meant. The one number that becomes a status is
// a supervised command's own (ExitStatus::from_child); the one place a status becomes a number
// again is where the process ends (code(): main's return, an _exit).

namespace corvane::common {

class ExitStatus;

namespace exit_status_detail {
constexpr ExitStatus named(int code) noexcept;
}  // namespace exit_status_detail

class ExitStatus {
 public:
  // A supervised command's own exit status (0..255, or 128 + N for a signal), passed on as
  // corvane's: `launch` ends as its command did.
  static constexpr ExitStatus from_child(int code) noexcept { return ExitStatus(code); }

  // The number the process ends with.
  constexpr int code() const noexcept { return code_; }

  friend constexpr bool operator==(ExitStatus, ExitStatus) noexcept = default;

 private:
  explicit constexpr ExitStatus(int code) noexcept : code_(code) {}
  friend constexpr ExitStatus exit_status_detail::named(int code) noexcept;

  int code_;
};

namespace exit_status_detail {
// The named statuses below, and exit_after_signal: the only other ways to make one.
constexpr ExitStatus named(int code) noexcept { return ExitStatus(code); }
}  // namespace exit_status_detail

// The command did what it was asked (and nothing it judged FAILed).
inline constexpr ExitStatus kExitOk = exit_status_detail::named(0);
// It could not do what it was asked, or what it judged FAILed (the default of a failure).
inline constexpr ExitStatus kExitFailed = exit_status_detail::named(1);
// The command line cannot be used as given (the usage error's "Run with --help ...").
inline constexpr ExitStatus kExitUsage = exit_status_detail::named(2);
// `recover`: the restart cannot be placed, and nothing of the job was stopped.
inline constexpr ExitStatus kExitNotRun = exit_status_detail::named(3);
// A supervised command that could not be run (found but not executable), or not found at all.
inline constexpr ExitStatus kExitCannotRun = exit_status_detail::named(126);
inline constexpr ExitStatus kExitNotFound = exit_status_detail::named(127);
// A command that signal N ended, or that a signal to corvane ended: 128 + N (SIGHUP 129,
// Ctrl-C's SIGINT 130, SIGTERM 143).
inline constexpr int kExitSignalBase = 128;
constexpr ExitStatus exit_after_signal(int signal) noexcept {
  return exit_status_detail::named(kExitSignalBase + signal);
}

}  // namespace corvane::common
