/*
 * Answers questions about processes from /proc: state and parent, the tree below a process, its
 * real user, its starting environment and a description for people. read_proc_stat parses one
 * record, visit_proc_stats applies it to the numeric entries, and process_descendants builds its
 * tree from that listing. The reads are separate, so a process may end between two of them; it is
 * then passed over or reported as nullopt.
 */
#include "common/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  // A line cut at 511 bytes still serves, as only the fields up to the process group are used.
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The last parenthesis ends the name: "7 (a) b) S 1 7" yields state S, parent 1 and group 7.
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
    // Names such as "self" convert to 0, and a number with other characters after it leaves `end`
    // short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    const std::optional<ProcStat> stat = read_proc_stat(static_cast<pid_t>(pid));
    if (stat && !visit(*stat)) break;
  }
  ::closedir(dir);
  // Also true when `visit` stopped the walk early: the result tells only that /proc could be
  // opened.
  return true;
}

std::vector<pid_t> process_descendants(pid_t root, bool with_ended) {
  struct Entry {
    pid_t pid = 0;
    pid_t parent = 0;
    bool live = false;
  };
  std::vector<Entry> all;
  visit_proc_stats([&](const ProcStat& p) {
    all.push_back({p.pid, p.parent, p.live()});
    return true;
  });
  std::vector<pid_t> tree = {root};
  std::vector<bool> taken(all.size(), false);
  // A child may be listed before its parent, so passes repeat until one adds nothing. With root 10
  // and the entries 30 (parent 20) and 20 (parent 10), the first pass takes 20, the second 30, and
  // the third ends the loop. `taken` keeps an entry from being added twice.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (taken[i] || std::find(tree.begin(), tree.end(), all[i].parent) == tree.end()) continue;
      taken[i] = true;
      tree.push_back(all[i].pid);
      grew = true;
    }
  }
  std::vector<pid_t> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Ended processes are dropped only now, so that one still named as a parent keeps its children
    // in the tree. The result follows the order of /proc, not the depth.
    if (taken[i] && (with_ended || all[i].live)) out.push_back(all[i].pid);
  }
  return out;
}

std::optional<uid_t> process_real_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long uid = -1;
    if (!(fields >> uid) || uid < 0) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<std::string> process_start_environment(pid_t pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!file) return std::nullopt;
  for (std::string entry; std::getline(file, entry, '\0');) {
    // The '=' test keeps PATH from matching "PATH_X=1", and the size test makes that index valid.
    // An entry "A=" gives an empty string, not nullopt.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string describe_process(pid_t pid) {
  std::string text = "pid " + std::to_string(pid);
  const std::string base = "/proc/" + std::to_string(pid);
  if (const auto uid = process_real_uid(pid)) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    const bool named = ::getpwuid_r(*uid, &entry, buffer, sizeof buffer, &found) == 0 && found;
    // A user id without a password entry is shown as its number.
    text += ", user " + (named ? terminal_line(entry.pw_name, 64) : std::to_string(*uid));
  }
  std::ifstream cmdline_file(base + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  // Arguments are separated by NUL bytes; the trailing ones are already gone, so "sudo\0-n\0"
  // becomes "sudo -n" with no blank at the end.
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  if (!cmdline.empty()) text += ": " + terminal_line(cmdline, 200);
  return text;
}

}  // namespace corvane::common
