#include "slurm/cli/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>


#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "environment/process.hpp"
#include "slurm/batch_script.hpp"
#include "slurm/control.hpp"
#include "slurm/identifiers.hpp"
#include "slurm/job_status.hpp"
#include "slurm/output_follow.hpp"
#include "slurm/submission.hpp"

namespace corvane::slurm {

namespace {

using common::Json;
using environment::ConfigView;
using environment::Empty;

constexpr const char* kDefaultJobName = "corvane";
constexpr const char* kDefaultCheckpointDir = "/tmp";
constexpr const char* kScriptSubdir = "scripts";
constexpr double kFollowPollInterval = 1.0;  // seconds between reads at the end of the output
constexpr double kFollowOpenTimeout = 60.0;  // seconds to wait for the output file to appear
constexpr auto kJobCheckInterval = std::chrono::seconds(2);

constexpr const char* kScriptHelp =
    "Renders the batch script for COMMAND from the cluster.slurm settings of --config and prints it "
    "(or writes it to --output). The words of COMMAND are shell-quoted; for a shell line use "
    "bash -c 'LINE'. Unless cluster.slurm.output_pattern is set, the job writes to "
    "CHECKPOINT_DIR/logs/JOB_NAME-%j.out.\n"
    "Exit status: 0 when the script was rendered, 1 on a configuration or argument error, 2 for usage "
    "errors.";
constexpr const char* kSubmitHelp =
    "Renders the batch script for COMMAND, writes it to the script directory (mode 0700), creates the "
    "job's log directory and submits the script with sbatch. Prints the job id, or the submission "
    "record with --json.\n"
    "Exit status: 0 when Slurm accepted the job, 1 when sbatch refused it, could not run or printed "
    "no job id.";
constexpr const char* kTailHelp =
    "Prints the output file of a batch job (from scontrol, or --file). With --follow, keeps printing "
    "new lines until the job is neither queued nor running, then prints what is left.\n"
    "Exit status: 0 when the output was shown, 1 when it cannot be found or read.";

constexpr const char* kStatusHelp =
    "Asks squeue, then sacct, for the job's phase (queued, running, done, failed, unknown), state, exit code "
    "and nodes.\n"
    "Exit status: 0 when Slurm gave the job's state, 1 when it could not (sacct missing or failing, no record).";
constexpr const char* kCancelHelp =
    "Cancels the job with scancel. With --reason, every process of the job (the batch shell included) gets "
    "SIGTERM first; the reason itself is not passed on.\n"
    "Exit status: 0 when scancel succeeded, 1 with Slurm's text when it failed.";
constexpr const char* kDrainHelp =
    "Sets the node to DRAIN with scontrol update; running jobs finish, no new ones start.\n"
    "Exit status: 0 when scontrol succeeded, 1 with Slurm's text when it failed or is missing.";
constexpr const char* kResumeHelp =
    "Sets the node back to RESUME with scontrol update.\n"
    "Exit status: 0 when scontrol succeeded, 1 with Slurm's text when it failed or is missing.";

std::string checkpoint_dir(const cli::Context& ctx) {
  if (auto dir = ctx.text("checkpoint_dir")) return *dir;
  const ConfigView paths = environment::section_if_map(ConfigView(ctx.config()), "paths");
  std::string dir = environment::get_text(paths, "checkpoint_dir", "", Empty::as_absent);
  return dir.empty() ? kDefaultCheckpointDir : dir;
}

std::string trimmed_setting(const ConfigView& slurm, std::string_view key) {
  const Json* value = environment::find_value(slurm, key, Empty::as_absent);
  return value ? common::strip(environment::to_text(*value, slurm.key_path(key))) : "";
}

// The time limit and signal of the settings must be in Slurm's forms: sbatch would otherwise
// refuse the script only at submission, or take a signal it cannot send.
void check_settings(const Json& config) {
  const ConfigView slurm = environment::section_if_map(environment::section(ConfigView(config), "cluster"), "slurm");
  if (const std::string limit = trimmed_setting(slurm, "time_limit"); !validate_time_limit(limit)) {
    throw environment::ConfigError(slurm.key_path("time_limit"),
                                   "invalid configuration key " + slurm.key_path("time_limit") + ": '" + limit +
                                       "' is no Slurm time limit ([days-]hours:minutes[:seconds])");
  }
  if (const std::string signal = trimmed_setting(slurm, "signal"); !validate_signal_spec(signal)) {
    throw environment::ConfigError(slurm.key_path("signal"),
                                   "invalid configuration key " + slurm.key_path("signal") + ": '" + signal +
                                       "' is not a Slurm --signal value ([B:|R:]SIGNAL[@SECONDS])");
  }
}

struct Rendered {
  std::string job_name;
  std::string checkpoint_dir;
  std::string script;
};

Rendered render(const cli::Context& ctx) {
  check_settings(ctx.config());
  Rendered r{.job_name = ctx.text("job_name").value_or(kDefaultJobName), .checkpoint_dir = checkpoint_dir(ctx)};
  r.script = render_sbatch_script(ctx.config(), ctx.texts("command"),
                                  ScriptOptions{.job_name = r.job_name, .checkpoint_dir = r.checkpoint_dir});
  return r;
}

void write_script_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  auto fail = [&path]() {
    throw std::filesystem::filesystem_error("cannot write the script", path,
                                            std::error_code(errno, std::generic_category()));
  };
  if (fd < 0) fail();
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail();
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const bool ok = ::fchmod(fd, 0700) == 0;
  if (::close(fd) != 0 || !ok) fail();
}

int cmd_script(cli::Context& ctx) {
  const Rendered r = render(ctx);
  if (auto path = ctx.text("output")) {
    write_script_file(*path, r.script);
  } else {
    ctx.out() << r.script << std::flush;
  }
  return 0;
}

int cmd_submit(cli::Context& ctx) {
  const Rendered r = render(ctx);
  const std::string script_dir =
      ctx.text("script_dir").value_or((std::filesystem::path(r.checkpoint_dir) / kScriptSubdir).string());
  ensure_log_dirs(ctx.config(), r.checkpoint_dir, r.job_name);
  const SubmissionResult result =
      submit_sbatch(ctx.config(), r.script, SubmitOptions{.script_dir = script_dir, .job_name = r.job_name});
  const bool json = ctx.flag("json");
  if (json) ctx.out() << common::dumps(to_json(result), {.indent = 2}) << "\n" << std::flush;
  const std::string said = !result.stderr_text.empty() ? result.stderr_text : result.stdout_text;
  if (result.job_id.empty()) {
    ctx.err() << "Error: sbatch did not accept " << result.script_path.string() << " (exit status " << result.returncode
              << ")" << (said.empty() ? "" : ": " + said) << "\n";
    return 1;
  }
  if (!json) ctx.out() << result.job_id << "\n" << std::flush;
  if (result.returncode != 0) {
    ctx.err() << "Warning: sbatch exited with status " << result.returncode << " after queueing job " << result.job_id
              << (said.empty() ? "" : ": " + said) << "\n";
  }
  return 0;
}

// The output file of a job slurmctld still knows, from `scontrol show job -o` ("StdOut=...").
std::optional<std::string> job_output_path(const std::string& job_id) {
  const environment::CommandResult r = environment::run_command({"scontrol", "show", "job", "-o", job_id});
  if (r.returncode != 0) return std::nullopt;
  static const common::Regex std_out(R"((?:^| )StdOut=(.*?)(?: [A-Za-z]+=|$))");
  for (const std::string& line : common::splitlines(r.stdout_text)) {
    if (auto m = std_out.search(line); m && !m->str(1).empty()) return m->str(1);
  }
  return std::nullopt;
}

// Whether the job is still queued or running (squeue, then sacct).
bool job_active(const std::string& job_id) {
  const JobStatus status = poll_job_status(job_id);
  return status.phase == kPhaseQueued || status.phase == kPhaseRunning;
}

int cmd_tail(cli::Context& ctx) {
  const std::string job_id = ctx.text("job_id").value_or("");
  check_job_id(job_id);
  std::string path;
  if (auto file = ctx.text("file")) {
    path = *file;
  } else if (auto known = job_output_path(job_id)) {
    path = *known;
  } else {
    ctx.err() << "Error: cannot find the output file of job " << job_id
              << " (scontrol no longer knows the job); give it with --file\n";
    return 1;
  }
  auto print = [&ctx](const std::string& line) { ctx.out() << line << "\n" << std::flush; };
  if (!ctx.flag("follow")) {
    if (!std::filesystem::exists(path)) {
      ctx.err() << "Error: the output file " << path << " of job " << job_id << " does not exist\n";
      return 1;
    }
    tail_output(
        path, print, [] { return true; }, TailOptions{.open_timeout = 0});
    return 0;
  }
  // squeue is asked at most every two seconds, not before every line.
  std::optional<std::chrono::steady_clock::time_point> checked;
  bool finished = false;
  auto job_done = [&]() {
    const auto now = std::chrono::steady_clock::now();
    if (!finished && (!checked || now - *checked >= kJobCheckInterval)) {
      checked = now;
      finished = !job_active(job_id);
    }
    return finished;
  };
  tail_output(path, print, job_done,
              TailOptions{.poll_interval = kFollowPollInterval, .open_timeout = kFollowOpenTimeout});
  if (!std::filesystem::exists(path)) {
    ctx.err() << "Error: the output file " << path << " of job " << job_id << " did not appear\n";
    return 1;
  }
  return 0;
}

std::string describe(const std::string& job_id, const JobStatus& s) {
  std::string text = "job " + job_id + ": " + s.phase + " (" + s.raw_state + ")";
  if (s.array_tasks) text += ", array of " + std::to_string(*s.array_tasks) + (*s.array_tasks == 1 ? " task" : " tasks");
  if (s.exit_code) text += ", exit code " + std::to_string(*s.exit_code);
  if (!s.node_list.empty()) text += ", nodes " + s.node_list;
  if (!s.reason.empty() && s.reason != s.node_list) text += ", reason " + s.reason;
  return text + " [" + s.source + "]";
}

int cmd_status(cli::Context& ctx) {
  const std::string job_id = ctx.text("job_id").value_or("");
  check_job_id(job_id);
  const JobStatus status = poll_job_status(job_id);
  if (ctx.flag("json")) {
    common::Json record = to_json(status);
    record["job_id"] = job_id;
    ctx.out() << common::dumps(record, {.indent = 2}) << "\n";
  }
  if (status.raw_state.empty()) {
    ctx.err() << "Error: cannot tell the state of job " << job_id << ": "
              << (status.reason.empty() ? "sacct printed nothing" : status.reason) << "\n";
    return 1;
  }
  if (!ctx.flag("json")) ctx.out() << describe(job_id, status) << "\n";
  return 0;
}

std::string slurm_text(const environment::CommandResult& r) {
  const std::string& said = r.stderr_text.empty() ? r.stdout_text : r.stderr_text;
  return " (exit status " + std::to_string(r.returncode) + ")" + (said.empty() ? "" : ": " + said);
}

int cmd_cancel(cli::Context& ctx) {
  const std::string job_id = ctx.text("job_id").value_or("");
  const CancelResult result = cancel_job(job_id, ctx.text("reason").value_or(""));
  if (result.terminate) {
    if (result.terminate->returncode == 0) {
      ctx.out() << "Sent SIGTERM to every process of job " << job_id << "\n";
    } else {
      ctx.err() << "Warning: SIGTERM to job " << job_id << " failed" << slurm_text(*result.terminate) << "\n";
    }
  }
  if (!result.succeeded()) {
    ctx.err() << "Error: scancel " << job_id << " failed" << slurm_text(result.cancel) << "\n";
    return 1;
  }
  ctx.out() << "Cancelled job " << job_id << "\n";
  return 0;
}

int report_update(cli::Context& ctx, const DrainResult& r, const std::string& done) {
  if (!r.succeeded) {
    ctx.err() << "Error: " << environment::pretty_command(r.command) << " failed (exit status " << r.returncode << ")"
              << (r.stderr_text.empty() ? (r.stdout_text.empty() ? "" : ": " + r.stdout_text) : ": " + r.stderr_text)
              << "\n";
    return 1;
  }
  ctx.out() << done << "\n";
  return 0;
}

int cmd_drain(cli::Context& ctx) {
  const std::string node = ctx.text("node").value_or("");
  const std::string reason = ctx.text("reason").value_or("");
  return report_update(ctx, drain_node(node, reason), "Drained node " + node + " (reason: " + reason + ")");
}

int cmd_resume(cli::Context& ctx) {
  const std::string node = ctx.text("node").value_or("");
  return report_update(ctx, resume_node(node), "Resumed node " + node);
}

// The job's command: every word after the options (after "--" when the command has options of
// its own).
void add_command_words(cli::Command& command) {
  command.positional(
      "command", {.help = "The job's command and its arguments (put -- before a command with options)", .many = true});
}

void add_job_options(cli::Command& command) {
  command
      .option(
          "--job-name",
          {.help = "Job name (letters, digits, '.', '_', '-')", .default_value = kDefaultJobName, .metavar = "NAME"})
      .option("--checkpoint-dir",
              {.help = "Checkpoint directory of the default log path (default: paths.checkpoint_dir, else /tmp)",
               .metavar = "DIR"});
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& group = frontend.add_command(
      "slurm", "Slurm batch jobs and nodes: scripts, submission, status, output, cancellation, draining");

  auto& script = group.add_command("script", "Print the Slurm batch script for a command");
  script.footer(kScriptHelp);
  add_job_options(script);
  script
      .option("--output",
              {.help = "Write the script to this file (mode 0700) instead of printing it", .metavar = "FILE"})
      .handler(cmd_script);
  add_command_words(script);

  auto& submit = group.add_command("submit", "Write a batch script for a command and submit it with sbatch");
  submit.footer(kSubmitHelp);
  add_job_options(submit);
  submit
      .option("--script-dir",
              {.help = "Directory for the script file (default: CHECKPOINT_DIR/scripts)", .metavar = "DIR"})
      .flag("--json", "Print the submission record as JSON instead of the job id")
      .handler(cmd_submit);
  add_command_words(submit);

  auto& status = group.add_command("status", "Show the phase and exit code of a batch job");
  status.footer(kStatusHelp);
  status.positional("job_id", {.help = "Slurm job id"})
      .flag("--json", "Print the status record as JSON")
      .handler(cmd_status);

  auto& cancel = group.add_command("cancel", "Cancel a batch job");
  cancel.footer(kCancelHelp);
  cancel.positional("job_id", {.help = "Slurm job id"})
      .option("--reason", {.help = "Why; SIGTERM goes to every process of the job first", .metavar = "TEXT"})
      .handler(cmd_cancel);

  auto& drain = group.add_command("drain", "Drain a node: Slurm schedules no new work on it");
  drain.footer(kDrainHelp);
  drain.positional("node", {.help = "Node name, as Slurm knows it"})
      .option("--reason", {.help = "Reason shown by Slurm", .required = true, .metavar = "TEXT"})
      .handler(cmd_drain);

  auto& resume = group.add_command("resume", "Resume a drained node");
  resume.footer(kResumeHelp);
  resume.positional("node", {.help = "Node name, as Slurm knows it"}).handler(cmd_resume);

  auto& tail = group.add_command("tail", "Print (or follow) a batch job's output file");
  tail.footer(kTailHelp);
  tail.positional("job_id", {.help = "Slurm job id"})
      .flag("--follow", "Keep printing new lines until the job has ended")
      .option("--file", {.help = "The output file (default: the job's StdOut from scontrol)", .metavar = "FILE"})
      .handler(cmd_tail);
}

}  // namespace corvane::slurm
