#include "slurm/control.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/identifiers.hpp"

namespace corvane::slurm {

namespace {

constexpr const char* kScontrolMissing = "scontrol not found on PATH";

DrainResult run_update(std::string_view node_id, std::vector<std::string> command, std::string reason,
                       std::int64_t timeout) {
  if (!environment::command_exists("scontrol")) {
    return DrainResult{.node_id = std::string(node_id),
                       .succeeded = false,
                       .returncode = kMissingProgramReturnCode,
                       .stdout_text = "",
                       .stderr_text = kScontrolMissing,
                       .command = std::move(command),
                       .reason = std::move(reason),
                       .extra = {{"missing_binary", "scontrol"}}};
  }
  const environment::CommandResult r = environment::run_command(command, timeout);
  return DrainResult{.node_id = std::string(node_id),
                     .succeeded = r.returncode == 0,
                     .returncode = r.returncode,
                     .stdout_text = r.stdout_text,
                     .stderr_text = r.stderr_text,
                     .command = std::move(command),
                     .reason = std::move(reason)};
}

}  // namespace

void check_node_id(std::string_view node_id) {
  bool ok = !node_id.empty();
  for (char c : node_id) {
    const auto u = static_cast<unsigned char>(c);
    ok = ok && !(u <= 0x20 || u == 0x7F || c == '[' || c == ']' || c == ',');
  }
  if (!ok) {
    throw std::invalid_argument("invalid node name '" + common::first_chars(node_id, 80) +
                                "': give one node, without white space, brackets or commas");
  }
}

CancelResult cancel_job(std::string_view job_id, std::string_view reason, std::int64_t timeout) {
  check_job_id(job_id);
  CancelResult result{.job_id = std::string(job_id)};
  if (!reason.empty()) {
    result.terminate =
        environment::run_command({"scancel", "--signal", "TERM", "--full", std::string(job_id)}, timeout);
  }
  result.cancel = environment::run_command({"scancel", std::string(job_id)}, timeout);
  return result;
}

DrainResult drain_node(std::string_view node_id, std::string_view reason, std::int64_t timeout) {
  check_node_id(node_id);
  const std::string cleaned = common::replace_all(reason, "\"", "'");
  std::vector<std::string> command{"scontrol", "update", "NodeName=" + std::string(node_id), "State=drain",
                                   "Reason=\"" + cleaned + "\""};
  return run_update(node_id, std::move(command), std::string(reason), timeout);
}

DrainResult resume_node(std::string_view node_id, std::int64_t timeout) {
  check_node_id(node_id);
  std::vector<std::string> command{"scontrol", "update", "NodeName=" + std::string(node_id), "State=resume"};
  return run_update(node_id, std::move(command), "", timeout);
}

common::Json to_json(const DrainResult& result) {
  common::Json out = common::Json::object();
  out["node_id"] = result.node_id;
  out["succeeded"] = result.succeeded;
  out["returncode"] = result.returncode;
  out["stdout"] = result.stdout_text;
  out["stderr"] = result.stderr_text;
  out["command"] = result.command;
  out["reason"] = result.reason;
  out["extra"] = common::Json::object();
  for (const auto& [key, value] : result.extra) out["extra"][key] = value;
  return out;
}

}  // namespace corvane::slurm
