/*
 * Describes this host to the hosted service from environment variables, the system host name and a
 * count of GPU lines printed by a tool. The display name and the fallback node id both come from
 * host_name(), so a source installed for a test changes both. That source is the only shared state
 * and sits behind a mutex; the rest is read afresh on each call.
 */
#include "hosted/identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"
#include "environment/process.hpp"

namespace corvane::hosted {

namespace {

std::mutex host_name_mutex;
std::function<std::string()> host_name_source;

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::string host_name() {
  {
    // The lock stays held while the source runs, so a source must not call host_name() or the
    // setter itself.
    std::lock_guard lock(host_name_mutex);
    if (host_name_source) return host_name_source();
  }
  char buf[HOST_NAME_MAX + 2] = {};
  // The last byte is withheld from the call and stays zero, which keeps the text terminated even
  // when a long name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the host name");
  }
  return std::string(buf);
}

void set_host_name_source_for_testing(std::function<std::string()> source) {
  std::lock_guard lock(host_name_mutex);
  host_name_source = std::move(source);
}

std::string detect_source() {
  if (is_set("SLURM_JOB_ID")) return "slurm";
  if (is_set("SKYPILOT_CLUSTER_NAME") || is_set("SKYPILOT_TASK_ID")) return "skypilot";
  return "ssh";
}

std::string detect_name() {
  std::string name = host_name();
  return name.empty() ? std::string("cluster") : name;
}

std::string detect_node_id() {
  const char* raw = std::getenv("CORVANE_NODE_ID");
  if (const std::string given = common::strip(raw ? raw : ""); !given.empty()) {
    return common::first_chars(given, kMaxNodeIdLength);
  }
  const std::string host = host_name();
  // "gpu07.rack2" gives "gpu07"; without a dot find() returns npos and the whole name is kept.
  return common::first_chars(host.substr(0, host.find('.')), kMaxNodeIdLength);
}

std::int64_t detect_gpu_count() {
  static const std::string kTool = "nvidia-smi";
  const environment::CommandResult r =
      environment::run_command({kTool, "--query-gpu=name", "--format=csv,noheader"}, kGpuCountTimeout);
  if (r.returncode != 0) {
    // A tool that is there but cannot be started is a fault of the host, not "no GPUs".
    const std::string missing = "[Errno " + std::to_string(ENOENT) + "]";
    // The closing bracket in `missing` keeps "[Errno 2]" from also matching "[Errno 20]". The
    // quoted tool name at the end ties the message to starting the tool; any other failure falls
    // through to 0.
    if (r.stderr_text.starts_with("[Errno ") && !r.stderr_text.starts_with(missing) &&
        r.stderr_text.ends_with(": '" + kTool + "'")) {
      throw std::runtime_error("cannot run " + kTool + ": " + r.stderr_text);
    }
    return 0;
  }
  std::int64_t count = 0;
  for (const std::string& line : common::splitlines(r.stdout_text)) {
    if (!common::strip(line).empty()) ++count;
  }
  return count;
}

}  // namespace corvane::hosted
