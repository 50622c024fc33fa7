#pragma once
// Who a running process is, in a form that a reused process id cannot fake: the host, the
// kernel's boot id, the pid and the process's start time since boot. Stored beside a record
// that a process keeps open (a supervised job), it lets a later process on the same host tell
// whether the owner is gone.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corvane::common {

struct ProcessIdentity {
  std::string host{};     // gethostname()
  std::string boot_id{};  // /proc/sys/kernel/random/boot_id
  int64_t pid = 0;
  int64_t start_ticks = 0;  // clock ticks after boot (/proc/PID/stat, field 22)

  bool operator==(const ProcessIdentity&) const = default;
};

// This process.
ProcessIdentity current_process_identity();
// Another process of this host; nullopt when no process has that pid.
std::optional<ProcessIdentity> process_identity(int64_t pid);
// Whether the process still runs: false once it is gone, has become another process (a reused
// pid) or has ended and waits to be reaped (a zombie).
bool process_is_running(const ProcessIdentity& identity);

// {"host", "boot_id", "pid", "start_ticks"}.
Json identity_to_json(const ProcessIdentity& identity);
// nullopt for anything but such a map.
std::optional<ProcessIdentity> identity_from_json(const Json& value);

// True only when this host can tell that the process is gone: it ran here and the host has
// rebooted since, or its pid is unused or now belongs to a process started at another time.
// False while it runs, and for a process of another host.
bool process_is_gone(const ProcessIdentity& identity);

// True only when this host can tell that the process has ended: process_is_gone, or it ran here
// since the last boot and has ended and waits to be reaped (a zombie). False while it runs, and
// for a process of another host.
bool process_has_ended(const ProcessIdentity& identity);

// What signal_own_process did.
struct OwnSignal {
  enum class Result { sent, gone, refused };
  Result result = Result::refused;
  // With refused: why, in words for an operator ("pid -1 is no single process", "pid 4242 runs
  // /usr/bin/sleep, not this program"); with sent or gone: empty.
  std::string reason{};
};

// Sends `sig` to the process `identity` names, and only to it: a pid above 1 of this host since
// this boot, started at the recorded time, whose executable is this process's own (a
// supervisor or the guard of its command, never another program that took the pid over). From
// its checks to the signal the process is held through a pidfd, so a pid reused meanwhile is
// never signalled. `gone` when no such process runs any more (its pid unused or taken by a
// process started at another time, or it has ended); `refused` for anything that cannot be
// verified as that process, including a process of another host.
OwnSignal signal_own_process(const ProcessIdentity& identity, int sig);

}  // namespace corvane::common
