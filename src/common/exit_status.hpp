#pragma once
// The exit statuses of the commands, named once: each command's help ends with the ones it
// gives ("Exit status: ..."), and docs/commands.md lists them. A handler returns one of these,
// or lets the failure that carries it reach the front end (cli::Failure's exit_code,
// cli::UsageError for kExitUsage); a number written out at a return is not one of them.

namespace corvane::common {

// The command did what it was asked (and nothing it judged FAILed).
inline constexpr int kExitOk = 0;
// It could not do what it was asked, or what it judged FAILed (the default of a failure).
inline constexpr int kExitFailed = 1;
// The command line cannot be used as given (the usage error's "Run with --help ...").
inline constexpr int kExitUsage = 2;
// `recover`: the restart cannot be placed, and nothing of the job was stopped.
inline constexpr int kExitNotRun = 3;
// A supervised command that could not be run (found but not executable), or not found at all.
inline constexpr int kExitCannotRun = 126;
inline constexpr int kExitNotFound = 127;
// A command that signal N ended, or that a signal to corvane ended: 128 + N (SIGHUP 129,
// Ctrl-C's SIGINT 130, SIGTERM 143).
inline constexpr int kExitSignalBase = 128;
constexpr int exit_after_signal(int signal) { return kExitSignalBase + signal; }

}  // namespace corvane::common
