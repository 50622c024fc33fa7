#include "common/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <pwd.h>

#include "common/terminal.hpp"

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

std::string describe_process(pid_t pid) {
  std::string text = "pid " + std::to_string(pid);
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long uid = -1;
    if (!(fields >> uid) || uid < 0) break;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    const bool named = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found;
    text += ", user " + (named ? terminal_line(entry.pw_name, 64) : std::to_string(uid));
    break;
  }
  std::ifstream cmdline_file(base + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  if (!cmdline.empty()) text += ": " + terminal_line(cmdline, 200);
  return text;
}

}  // namespace corvane::common
