#include "slurm/control.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/identifiers.hpp"
#include "slurm/job_status.hpp"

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

// The start of scancel's error lines, which come with its name or without.
constexpr std::string_view kScancelName = "scancel: ";
constexpr std::string_view kScancelError = "scancel: error: ";

std::vector<std::string> scancel_errors(std::string_view stderr_text) {
  std::vector<std::string> errors;
  for (const std::string& line : common::splitlines(stderr_text)) {
    const std::string text = common::strip(line);
    for (const std::string_view prefix : {kScancelError, kScancelError.substr(kScancelName.size())}) {
      if (text.starts_with(prefix)) {
        errors.push_back(text.substr(prefix.size()));
        break;
      }
    }
  }
  return errors;
}

namespace {

// The job's state from squeue ("" when it lists none); for a job array the running state wins,
// as that is what a signal can reach.
std::string squeue_state(std::string_view job_id, std::int64_t timeout) {
  const environment::CommandResult r = query_squeue(job_id, timeout);
  if (r.returncode != 0) return "";
  std::string state;
  for (const std::string& line : common::splitlines(r.stdout_text)) {
    const auto row = parse_squeue_row(line);
    if (!row) continue;
    if (state.empty() || row->state == "RUNNING") state = row->state;
  }
  return state;
}

// Whether a signal can reach the job's processes: a running job's. Slurm refuses to signal a
// suspended one ("Job can not be altered now, try again later") and scancel retries that until
// its time-out, while the cancellation itself ends it at once.
bool takes_signals(std::string_view state) { return state == "RUNNING"; }

// Slurm's words for a job that ended before the cancel reached it.
bool already_ended(std::string_view error) {
  return error.find("already completing or completed") != std::string_view::npos;
}

}  // namespace

CancelResult cancel_job(std::string_view job_id, std::string_view reason, std::int64_t timeout) {
  check_job_id(job_id);
  CancelResult result{.job_id = std::string(job_id)};
  if (!reason.empty()) {
    // A queued job has nothing to signal, and scancel would wait on it until its time-out.
    result.state_before = squeue_state(job_id, timeout);
    if (takes_signals(result.state_before)) {
      result.terminate =
          environment::run_command({"scancel", "--signal", "TERM", "--full", std::string(job_id)}, timeout);
    }
  }
  result.cancel = environment::run_command({"scancel", "--verbose", std::string(job_id)}, timeout);
  result.errors = scancel_errors(result.cancel.stderr_text);
  if (result.terminate && result.terminate->returncode == 0) {
    // The TERM ended the job before the cancel came: that is the cancellation asked for.
    std::erase_if(result.errors, already_ended);
  }
  if (result.cancel.returncode != 0 && result.errors.empty()) {
    const std::string said = common::strip(result.cancel.stderr_text);
    if (!said.empty()) result.errors.push_back(said);
  }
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

std::optional<std::string> node_state(std::string_view node_id, std::int64_t timeout) {
  check_node_id(node_id);
  const environment::CommandResult r =
      environment::run_command({"scontrol", "show", "node", "--oneliner", std::string(node_id)}, timeout);
  if (r.returncode != 0) return std::nullopt;
  // "NodeName=node01 Arch=x86_64 ... State=IDLE+DRAIN ThreadsPerCore=1 ..."
  for (const std::string& field : common::split_whitespace(r.stdout_text)) {
    if (field.starts_with("State=") && field.size() > 6) return field.substr(6);
  }
  return std::nullopt;
}

bool drain_flagged(std::string_view state) {
  for (const std::string& flag : common::split(common::to_upper_ascii(state), "+")) {
    if (flag.starts_with("DRAIN")) return true;
  }
  return false;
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
