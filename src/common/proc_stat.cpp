#include "common/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::common {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* close_paren = std::strrchr(text, ')');
  if (close_paren == nullptr) return std::nullopt;
  char state = 0;
  long parent = 0;
  long group = 0;
  if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &parent, &group) != 3) return std::nullopt;
  return ProcStat{.pid = pid, .parent = static_cast<pid_t>(parent), .group = static_cast<pid_t>(group), .state = state};
}

bool visit_proc_stats(const std::function<bool(const ProcStat&)>& visit) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::optional<ProcStat> stat = read_proc_stat(static_cast<pid_t>(pid));
    if (stat && !visit(*stat)) break;
  }
  ::closedir(dir);
  return true;
}

}  // namespace corvane::common
