#include "slurm/job_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/identifiers.hpp"

namespace corvane::slurm {

namespace {

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

JobStatus without_state(std::string reason, std::string_view source) {
  return JobStatus{.raw_state = "",
                   .phase = std::string(kPhaseUnknown),
                   .exit_code = std::nullopt,
                   .node_list = "",
                   .reason = std::move(reason),
                   .source = std::string(source)};
}

// The job row of sacct's output; later rows for the same id override earlier ones.
JobStatus from_sacct_output(std::string_view job_id, const std::string& output) {
  std::string state;
  std::string node_list;
  std::optional<std::int64_t> exit_code;
  for (const std::string& raw_line : common::splitlines(output)) {
    const std::string line = common::strip(raw_line);
    if (line.empty()) continue;
    const std::vector<std::string> parts = common::split(line, "|");
    if (parts.size() < 4) continue;
    if (common::strip(parts[0]) != job_id) continue;  // step rows and other jobs never count
    const std::vector<std::string> words = common::split_whitespace(parts[1], 1);
    state = words.empty() ? "" : words.front();
    if (std::string nodes = common::strip(parts[3]); !nodes.empty()) node_list = std::move(nodes);
    if (auto code = parse_sacct_exit(parts[2])) exit_code = code;
  }
  if (state.empty()) return without_state("no sacct record", kSourceSacct);
  return JobStatus{.raw_state = state,
                   .phase = phase_for_state(state),
                   .exit_code = exit_code,
                   .node_list = node_list,
                   .reason = "",
                   .source = std::string(kSourceSacct)};
}

void check_id_form(std::string_view job_id) {
  if (!job_id.empty()) check_job_id(job_id);
}

}  // namespace

std::string phase_for_state(std::string_view state) {
  const std::vector<std::string> words = common::split_whitespace(common::to_upper_ascii(state), 1);
  const std::string token = words.empty() ? "" : words.front();
  if (member(kTerminalOkStates, token)) return std::string(kPhaseDone);
  if (member(kTerminalFailStates, token)) return std::string(kPhaseFailed);
  if (token == "PENDING" || token == "CONFIGURING" || token == "REQUEUED" || token == "SUSPENDED") {
    return std::string(kPhaseQueued);
  }
  if (member(kActiveStates, token)) return std::string(kPhaseRunning);
  return std::string(kPhaseUnknown);
}

std::optional<SqueueRow> parse_squeue_row(std::string_view row) {
  const std::vector<std::string> parts = common::split(row, "|");
  if (parts.size() < 3) return std::nullopt;
  SqueueRow out{
      .state = common::strip(parts[0]), .reason = common::strip(parts[1]), .node_list = common::strip(parts[2])};
  if (out.state.empty()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parse_sacct_exit(std::string_view field) {
  const std::string code = common::strip(field.substr(0, field.find(':')));
  if (code.empty()) return std::nullopt;
  return common::parse_int(code);
}

environment::CommandResult query_squeue(std::string_view job_id, std::int64_t timeout) {
  return environment::run_command({"squeue", "--noheader", "--job", std::string(job_id), "--format=%T|%R|%N"}, timeout);
}

environment::CommandResult query_sacct(std::string_view job_id, std::int64_t timeout) {
  return environment::run_command(
      {"sacct", "--noheader", "--parsable2", "--jobs", std::string(job_id), "--format=JobID,State,ExitCode,NodeList"},
      timeout);
}

JobStatus poll_job_status(std::string_view job_id, std::int64_t timeout) {
  check_id_form(job_id);
  if (job_id.empty()) return without_state("missing job id", kSourceMissing);

  const environment::CommandResult squeue = query_squeue(job_id, timeout);
  if (squeue.returncode == 0) {
    const std::string out = common::strip(squeue.stdout_text);
    if (!out.empty()) {
      const std::vector<std::string> lines = common::splitlines(out);
      if (auto row = parse_squeue_row(lines.front())) {
        return JobStatus{.raw_state = row->state,
                         .phase = phase_for_state(row->state),
                         .exit_code = std::nullopt,
                         .node_list = row->node_list,
                         .reason = row->reason,
                         .source = std::string(kSourceSqueue)};
      }
    }
  }

  if (!environment::command_exists("sacct")) return without_state("sacct unavailable", kSourceMissing);
  const environment::CommandResult sacct = query_sacct(job_id, timeout);
  if (sacct.returncode != 0 || common::strip(sacct.stdout_text).empty()) {
    return without_state(common::strip(sacct.stderr_text), kSourceSacct);
  }
  return from_sacct_output(job_id, sacct.stdout_text);
}

std::optional<std::int64_t> sacct_exit_code(std::string_view job_id, std::int64_t timeout) {
  check_id_form(job_id);
  if (job_id.empty() || !environment::command_exists("sacct")) return std::nullopt;
  return poll_job_status(job_id, timeout).exit_code;
}

common::Json to_json(const JobStatus& status) {
  common::Json out = common::Json::object();
  out["raw_state"] = status.raw_state;
  out["phase"] = status.phase;
  out["exit_code"] = status.exit_code ? common::Json(*status.exit_code) : common::Json(nullptr);
  out["node_list"] = status.node_list;
  out["reason"] = status.reason;
  out["source"] = status.source;
  return out;
}

}  // namespace corvane::slurm
