#pragma once
// What /proc/<pid>/stat says of a process ("pid (comm) state ppid pgrp ..."; the command name
// may hold blanks and parentheses): the one reader of it for the process walkers.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

struct ProcStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;
  // Not ended: neither a zombie waiting to be reaped nor dead.
  bool live() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// One process's line; nullopt when there is no such process or its line cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Calls `visit` for every process /proc lists (those whose line cannot be read are passed over)
// until it returns false. False when /proc cannot be listed.
bool visit_proc_stats(const std::function<bool(const ProcStat&)>& visit);

// The descendants of `root` (not `root` itself), from /proc; processes that have ended and wait
// to be reaped only with `with_ended`.
std::vector<pid_t> process_descendants(pid_t root, bool with_ended = false);

// The real user id of a process (the first field of its status's "Uid:" line); nullopt when it
// cannot be read.
std::optional<uid_t> process_real_uid(pid_t pid);

// The value of `name` in the environment a process was started with (/proc/<pid>/environ: what
// exec gave it, not what it set afterwards); nullopt when it has no such entry or the file cannot
// be read (another user's process).
std::optional<std::string> process_start_environment(pid_t pid, std::string_view name);

// A process as an operator is told of it: "pid 4242, user root: sudo -n work.sh" (its real user,
// its command line with control characters replaced and cut to a line's length); "pid 4242"
// alone once it is gone.
std::string describe_process(pid_t pid);

}  // namespace corvane::common
