#pragma once
// The guard of a child that must not outlive us (ChildOptions::stop_with_owner; internal to
// src/environment). The guard is this same program started again (/proc/self/exe) with
// kGuardMarker as its first argument: before anything else of the program runs it becomes the
// guard, and never returns. It is the subreaper of everything the child starts, so no
// descendant can leave its reach (a process group or session of its own, a double fork), and
// it talks to us on descriptor kGuardControlFd, one line a message:
//   guard to us: "P <pid>" the child started, "F <errno>" it could not, "X <wait status>" it
//                exited (reaped by the guard), "L <pid>" a descendant it could not stop (not
//                its to signal, or past SIGKILL) and leaves running, "E" once the child has
//                exited and nothing it started is left (as their subreaper the guard then has
//                no child at all, and so never again a descendant);
//   us to guard: "S <signal>" send the signal to every descendant, "K" kill every descendant
//                (SIGKILL until none is left) and leave, "G" start the child (to a guard
//                started with kHeldGuardMarker instead, which starts nothing before it; the end
//                of the socket or a "K" before it ends that guard with nothing started).
// When the control socket ends without a "K" (we are gone, however), the guard sends every
// descendant SIGTERM, SIGKILLs whatever is left two seconds later, and leaves.
#include <sys/types.h>

#include <vector>

namespace corvane::environment::detail::guard {

inline constexpr const char* kGuardMarker = "--corvane-child-guard";
inline constexpr const char* kHeldGuardMarker = "--corvane-child-guard-held";
inline constexpr const char* kGuardName = "corvane-guard";
inline constexpr int kGuardControlFd = 3;
inline constexpr double kGuardOrphanGraceSeconds = 2.0;

// The live descendants of `root` (not `root` itself; a process that has exited and waits to be
// reaped does not count), from /proc.
std::vector<pid_t> live_descendants(pid_t root);

}  // namespace corvane::environment::detail::guard
