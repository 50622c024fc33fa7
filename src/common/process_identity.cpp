/*
 * Tells a process from a later one that was given the same pid, by keeping host, boot id and start
 * time with the pid, and signals a process only after these match. An identity is taken from a
 * pid, may be stored as JSON, and is later compared with what /proc says now. process_is_gone is
 * the basic test, on which process_is_running and process_has_ended build. signal_own_process
 * makes its own checks, in an order that matters, around a pidfd.
 */
#include "common/process_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fd.hpp"

#include <nlohmann/json.hpp>

namespace corvane::common {

namespace {

std::string host_name() {
  // The last byte is kept out of the call and stays zero, so a name that was cut is still
  // terminated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Empty when the file cannot be read; process_is_gone and signal_own_process take an empty id as
// unknown, not as a match.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Field 22 of /proc/PID/stat; nullopt when there is no such process. The command name (field
// 2) may hold blanks and parentheses, so the fields are counted after its last ')'.
std::optional<int64_t> start_ticks(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (the state) comes first here; field 22 is the 20th from it.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    // stoll throws when the field is no number or does not fit; both count as unreadable.
    return std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ProcessIdentity> process_identity(int64_t pid) {
  const std::optional<int64_t> ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  // Start ticks count from boot, so the same pid and ticks can come up again after a restart; the
  // boot id keeps the two apart.
  return ProcessIdentity{.host = host_name(), .boot_id = boot_id(), .pid = pid, .start_ticks = *ticks};
}

bool process_is_running(const ProcessIdentity& identity) {
  if (process_is_gone(identity)) return false;
  std::ifstream in("/proc/" + std::to_string(identity.pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  // A blank stands between the parenthesis and the state: in "7 (sh) S 1" `close` is 5 and the
  // state is at 7.
  const char state = stat[close + 2];
  // A zombie keeps its entry and its start time, so process_is_gone does not notice it; only the
  // state shows that it has ended.
  return state != 'Z' && state != 'X' && state != 'x';
}

ProcessIdentity current_process_identity() {
  const int64_t pid = ::getpid();
  return ProcessIdentity{
      .host = host_name(), .boot_id = boot_id(), .pid = pid, .start_ticks = start_ticks(pid).value_or(0)};
}

// The keys and types here are those identity_from_json requires; a change to one has to be made in
// the other.
Json identity_to_json(const ProcessIdentity& identity) {
  Json j = Json::object();
  j["host"] = identity.host;
  j["boot_id"] = identity.boot_id;
  j["pid"] = identity.pid;
  j["start_ticks"] = identity.start_ticks;
  return j;
}

std::optional<ProcessIdentity> identity_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto host = value.find("host");
  const auto boot = value.find("boot_id");
  const auto pid = value.find("pid");
  const auto start = value.find("start_ticks");
  // Each iterator is compared with end() before it is dereferenced, so the order within each pair
  // matters. Values are not judged: a pid of 0 or less passes here and is dealt with by
  // process_is_gone and signal_own_process.
  if (host == value.end() || !host->is_string() || boot == value.end() || !boot->is_string() || pid == value.end() ||
      !pid->is_number_integer() || start == value.end() || !start->is_number_integer()) {
    return std::nullopt;
  }
  return ProcessIdentity{.host = host->get<std::string>(),
                         .boot_id = boot->get<std::string>(),
                         .pid = pid->get<int64_t>(),
                         .start_ticks = start->get<int64_t>()};
}

// True only on evidence; false can also mean that it cannot be told, as for an identity from
// another host or with an unknown boot id.
bool process_is_gone(const ProcessIdentity& identity) {
  if (identity.host.empty() || identity.host != host_name() || identity.pid <= 0) return false;
  const std::string boot = boot_id();
  if (boot.empty() || identity.boot_id.empty()) return false;
  // No process outlives its boot, so a different id settles it without a look at the pid.
  if (identity.boot_id != boot) return true;
  const std::optional<int64_t> started = start_ticks(identity.pid);
  // A pid in use again shows by its start: an identity with 500 ticks is gone when the process
  // there now has 900.
  return !started || *started != identity.start_ticks;
}

bool process_has_ended(const ProcessIdentity& identity) {
  if (process_is_gone(identity)) return true;
  // process_is_gone may have said false only because it could not tell. Another host or a boot id
  // that does not match is therefore answered with false here, before the local /proc entry of
  // that pid is consulted.
  if (identity.host.empty() || identity.host != host_name() || identity.boot_id != boot_id()) return false;
  return !process_is_running(identity);
}

namespace {

// Through syscall(): not every C library declares the wrappers (or declares them for C++).
int open_pidfd(int64_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  // Reported as a kernel without the call would report it, so signal_own_process falls back to
  // kill() in both cases.
  errno = ENOSYS;
  return -1;
#endif
}

int send_through_pidfd(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd, (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Whether the executable of `pid` is the file this process runs; the reason when it is not.
std::optional<std::string> other_program(int64_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat theirs {};
  struct stat ours {};
  if (::stat(link.c_str(), &theirs) != 0) {
    return "pid " + std::to_string(pid) + "'s program cannot be read (" + std::strerror(errno) + ")";
  }
  if (::stat("/proc/self/exe", &ours) != 0) {
    return std::string("this program's own file cannot be read (") + std::strerror(errno) + ")";
  }
  // Device and inode identify the file whatever its path. A process started before the program
  // file was replaced by a new one still runs the old inode, and so counts as another program.
  if (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) return std::nullopt;
  std::error_code error;
  // The path serves only the message; if the link cannot be read it is empty and the wording falls
  // back to "another program".
  const std::string program = std::filesystem::read_symlink(link, error).string();
  return "pid " + std::to_string(pid) + " runs " + (program.empty() ? std::string("another program") : program) +
         ", not this program";
}

}  // namespace

// Opens the pidfd before looking at /proc and sends through it, so that a pid reused in between
// does not get the signal. `gone` means the process meant is no longer there, `refused` that it
// must not or could not be signalled.
OwnSignal signal_own_process(const ProcessIdentity& identity, int sig) {
  using Result = OwnSignal::Result;
  const std::string pid_text = "pid " + std::to_string(identity.pid);
  // -1 is every process one may signal, 0 the caller's own group, 1 init.
  if (identity.pid <= 1) return {Result::refused, pid_text + " is no single process of its own"};
  // The empty test matters: if the boot id could not be read now either, two empty strings would
  // compare equal.
  if (identity.host.empty() || identity.host != host_name() || identity.boot_id.empty() ||
      identity.boot_id != boot_id()) {
    return {Result::refused, pid_text + " is not a process of this host since its last boot"};
  }
  Fd pidfd(open_pidfd(identity.pid));
  if (!pidfd.open() && errno == ESRCH) return {Result::gone, {}};
  // Read while the pidfd holds the process: it still runs afterwards, so they were its own.
  const std::optional<int64_t> started = start_ticks(identity.pid);
  if (!started) return {Result::gone, {}};
  // The pid now belongs to a later process, so the one that was meant has ended.
  if (*started != identity.start_ticks) return {Result::gone, {}};
  if (const auto other = other_program(identity.pid)) return {Result::refused, *other};
  // A signal to a zombie succeeds without any effect, so it is reported as gone instead of sent.
  if (!process_is_running(identity)) return {Result::gone, {}};
  if (pidfd.open()) {
    // Signal 0 delivers nothing and only tests existence and permission. Success after the reads
    // above shows that they described the process the pidfd holds.
    if (send_through_pidfd(pidfd.get(), 0) != 0) {
      if (errno == ESRCH) return {Result::gone, {}};
      return {Result::refused, pid_text + " cannot be signalled: " + std::strerror(errno)};
    }
    if (send_through_pidfd(pidfd.get(), sig) == 0) return {Result::sent, {}};
    // The process can still end between the probe and the signal itself.
    if (errno == ESRCH) return {Result::gone, {}};
    if (errno != ENOSYS) return {Result::refused, pid_text + " cannot be signalled: " + std::strerror(errno)};
  }
  // A kernel without pidfds: the checks above, then the signal by pid.
  if (::kill(static_cast<pid_t>(identity.pid), sig) == 0) return {Result::sent, {}};
  if (errno == ESRCH) return {Result::gone, {}};
  return {Result::refused, pid_text + " cannot be signalled: " + std::strerror(errno)};
}

}  // namespace corvane::common
