#include "common/process_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace corvane::common {

namespace {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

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
    return std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ProcessIdentity> process_identity(int64_t pid) {
  const std::optional<int64_t> ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{.host = host_name(), .boot_id = boot_id(), .pid = pid, .start_ticks = *ticks};
}

bool process_is_running(const ProcessIdentity& identity) {
  if (process_is_gone(identity)) return false;
  std::ifstream in("/proc/" + std::to_string(identity.pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

ProcessIdentity current_process_identity() {
  const int64_t pid = ::getpid();
  return ProcessIdentity{
      .host = host_name(), .boot_id = boot_id(), .pid = pid, .start_ticks = start_ticks(pid).value_or(0)};
}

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
  if (host == value.end() || !host->is_string() || boot == value.end() || !boot->is_string() || pid == value.end() ||
      !pid->is_number_integer() || start == value.end() || !start->is_number_integer()) {
    return std::nullopt;
  }
  return ProcessIdentity{.host = host->get<std::string>(),
                         .boot_id = boot->get<std::string>(),
                         .pid = pid->get<int64_t>(),
                         .start_ticks = start->get<int64_t>()};
}

bool process_is_gone(const ProcessIdentity& identity) {
  if (identity.host.empty() || identity.host != host_name() || identity.pid <= 0) return false;
  const std::string boot = boot_id();
  if (boot.empty() || identity.boot_id.empty()) return false;
  if (identity.boot_id != boot) return true;
  const std::optional<int64_t> started = start_ticks(identity.pid);
  return !started || *started != identity.start_ticks;
}

bool process_has_ended(const ProcessIdentity& identity) {
  if (process_is_gone(identity)) return true;
  if (identity.host.empty() || identity.host != host_name() || identity.boot_id != boot_id()) return false;
  return !process_is_running(identity);
}

}  // namespace corvane::common
