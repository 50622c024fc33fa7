#include "slurm/cli/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/frontend.hpp"
#include "cli/run_paths.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/private_file.hpp"
#include "common/regex.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "environment/process.hpp"
#include "slurm/batch_script.hpp"
#include "slurm/control.hpp"
#include "slurm/identifiers.hpp"
#include "slurm/job_output.hpp"
#include "slurm/job_status.hpp"
#include "slurm/output_follow.hpp"
#include "slurm/submission.hpp"

namespace corvane::slurm {

namespace {

using common::Json;
using environment::ConfigView;
using environment::Empty;

constexpr const char* kDefaultJobName = "corvane";
// Without a checkpoint directory, scripts and logs go to a private directory in the submitting
// user's home: shared between the login and compute nodes on a cluster, unlike /tmp, and read
// by nobody else.
constexpr const char* kPrivateJobDir = ".corvane/slurm";
constexpr const char* kScriptSubdir = "scripts";
constexpr const char* kLogSubdir = "logs";
constexpr double kFollowPollInterval = 1.0;  // seconds between reads at the end of the output
// Seconds to wait for the output file of a job that has just left the queue and runs; while it
// is queued or running the wait is as long as it takes.
constexpr double kFollowOpenTimeout = 60.0;
constexpr auto kJobCheckInterval = std::chrono::seconds(2);

constexpr const char* kScriptHelp =
    "Renders the batch script for COMMAND from the cluster.slurm settings of --config and prints it "
    "(or writes it to --output). The words of COMMAND are shell-quoted; for a shell line use "
    "bash -c 'LINE'. Unless cluster.slurm.output_pattern is set, the job writes to "
    "CHECKPOINT_DIR/logs/JOB_NAME-%j.out; without a checkpoint directory to ~/.corvane/slurm/logs/JOB_NAME-%j.out "
    "(slurm submit creates that directory, owner-only; Slurm does not create it).\n"
    "Exit status: 0 when the script was rendered, 1 on a configuration or argument error, 2 for usage "
    "errors.";
constexpr const char* kSubmitHelp =
    "Renders the batch script for COMMAND, writes it to the script directory (mode 0700), creates the "
    "job's log directory and submits the script with sbatch. Prints the job id, or the submission "
    "record with --json, and says on standard error where the job's output goes. Without a checkpoint "
    "directory (--checkpoint-dir, paths.checkpoint_dir) scripts and logs go to ~/.corvane/slurm, "
    "created owner-only.\n"
    "Exit status: 0 when Slurm accepted the job, 1 when sbatch refused it, could not run or printed "
    "no job id.";
constexpr const char* kTailHelp =
    "Prints the output file of a batch job: from scontrol while Slurm knows the job, else the path "
    "`corvane slurm submit` recorded, else sacct's record where this Slurm keeps one, or --file. A job "
    "array's tasks are shown one after another, each under a line naming the task, and the tasks that "
    "failed are named at the end. With --follow, waits for the file as long as the job is queued or "
    "running (saying so once), then keeps printing new lines until the job (each task in turn) is "
    "neither queued nor running, and prints what is left; Slurm knowing nothing of the job (squeue and "
    "sacct both failing) ends a follow only when it says so three times in a row.\n"
    "Exit status: 0 when the output was shown, 1 when it cannot be found or read, 2 for usage errors (a job id that "
    "is no Slurm job id), 128 + N when signal N ends a follow (130 for Ctrl-C).";

constexpr const char* kStatusHelp =
    "Asks squeue, then sacct, for the job's phase (queued, running, done, failed, unknown), state, exit code "
    "and nodes. A job array is running while one of its tasks runs; until the accounting has every task's end, "
    "the tasks are read from scontrol (source scontrol) and the ones it lacks are named.\n"
    "Exit status: 0 when Slurm gave the job's state, 1 when it could not (sacct missing or failing, no record), 2 "
    "for usage errors (a job id that is no Slurm job id).";
constexpr const char* kCancelHelp =
    "Cancels the job with scancel. With --reason, every process of a running job (the batch shell included) "
    "gets SIGTERM first; a queued job has none and is cancelled at once. The reason itself is not passed on.\n"
    "Exit status: 0 when Slurm cancelled the job, 1 with Slurm's words when it did not (an unknown job, one "
    "that had ended already, a refusal), 2 for usage errors (a job id that is no Slurm job id).";
constexpr const char* kDrainHelp =
    "Sets the node to DRAIN with scontrol update; running jobs finish, no new ones start.\n"
    "Exit status: 0 when scontrol succeeded, 1 with Slurm's text when it failed or is missing.";
constexpr const char* kResumeHelp =
    "Sets the node back to RESUME with scontrol update.\n"
    "Exit status: 0 when scontrol succeeded, 1 with Slurm's text when it failed or is missing (a node that is not "
    "drained is said to be so).";

std::filesystem::path private_job_dir() { return common::home_directory() / kPrivateJobDir; }

std::string trimmed_setting(const ConfigView& slurm, std::string_view key) {
  const Json* value = environment::find_value(slurm, key, Empty::as_absent);
  return value ? common::strip(environment::to_text(*value, slurm.key_path(key))) : "";
}

// YAML 1.1 reads an unquoted 30:00 as the base-60 number 1800: say how to write the time so
// that it stays text, showing it as the number was most likely written.
std::string quote_advice(const Json& number) {
  const std::string advice = "; put the time in quotes, e.g. time_limit: ";
  if (!number.is_number_integer() || number.get<std::int64_t>() <= 0 || number.get<std::int64_t>() >= 100 * 3600) {
    return advice + "\"30:00\"";
  }
  const std::int64_t seconds = number.get<std::int64_t>();
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return advice + "\"" + text + "\" (YAML reads an unquoted " + text + " as the number " + std::to_string(seconds) +
         ")";
}

// The time limit and signal of the settings must be in Slurm's forms: sbatch would otherwise
// refuse the script only at submission, or take a signal it cannot send.
void check_settings(const Json& config) {
  const ConfigView slurm = environment::section_if_map(environment::section(ConfigView(config), "cluster"), "slurm");
  if (const std::string limit = trimmed_setting(slurm, "time_limit"); !validate_time_limit(limit)) {
    const Json* raw = environment::find_value(slurm, "time_limit", Empty::as_absent);
    throw environment::ConfigError(slurm.key_path("time_limit"),
                                   "invalid configuration key " + slurm.key_path("time_limit") + ": '" + limit +
                                       "' is no Slurm time limit ([days-]hours:minutes[:seconds])" +
                                       (raw != nullptr && raw->is_number() ? quote_advice(*raw) : ""));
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
  bool private_default = false;  // checkpoint_dir is the private directory in the home
  std::string script;
};

// The job's output file as Slurm will name it: the job id and name put in for %j and %x ("%%"
// is a "%"); other placeholders stay as they are.
std::string output_file(std::string_view pattern, const std::string& job_id, const std::string& job_name) {
  return expand_output_pattern(pattern, {.job_id = job_id, .job_name = job_name});
}

Rendered render(const cli::Context& ctx) {
  check_settings(ctx.config());
  Rendered r{.job_name = ctx.text("job_name").value_or(kDefaultJobName),
             .checkpoint_dir = cli::checkpoint_dir(ctx, "")};
  r.private_default = r.checkpoint_dir.empty();
  if (r.private_default) r.checkpoint_dir = private_job_dir().string();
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

common::ExitStatus cmd_script(cli::Context& ctx) {
  const Rendered r = render(ctx);
  if (auto path = ctx.text("output")) {
    write_script_file(*path, r.script);
  } else {
    ctx.out() << r.script << std::flush;
  }
  return common::kExitOk;
}

common::ExitStatus cmd_submit(cli::Context& ctx) {
  const Rendered r = render(ctx);
  const std::filesystem::path checkpoints(r.checkpoint_dir);
  const std::string script_dir = ctx.text("script_dir").value_or((checkpoints / kScriptSubdir).string());
  if (r.private_default) {
    common::ensure_private_directory(checkpoints);
    common::ensure_private_directory(checkpoints / kLogSubdir);
    if (!ctx.has("script_dir")) common::ensure_private_directory(script_dir);
  }
  ensure_log_dirs(ctx.config(), r.checkpoint_dir, r.job_name);
  const SubmissionResult result =
      submit_sbatch(ctx.config(), r.script, SubmitOptions{.script_dir = script_dir, .job_name = r.job_name});
  const bool json = ctx.flag("json");
  if (json) ctx.out() << common::output_json(to_json(result)) << "\n" << std::flush;
  const std::string said =
      common::terminal_line(common::rstrip(!result.stderr_text.empty() ? result.stderr_text : result.stdout_text));
  if (result.job_id.empty()) {
    return cli::failure(ctx, "sbatch did not accept " + result.script_path.string() + " (exit status " +
                                 std::to_string(result.returncode) + ")" + (said.empty() ? "" : ": " + said));
  }
  if (!json) ctx.out() << result.job_id << "\n" << std::flush;
  const std::string output = resolve_output_pattern(slurm_settings(ctx.config()), r.checkpoint_dir, r.job_name);
  ctx.err() << "Job " << result.job_id << " writes its output to " << output_file(output, result.job_id, r.job_name)
            << " (corvane slurm tail " << result.job_id << " --follow)\n";
  try {
    // What `corvane recover` resubmits for this job, and where `corvane slurm tail` finds its
    // output once Slurm has forgotten it.
    record_job_script(result.job_id, result.script_path);
    // %j stays: a job array's tasks each have their own id.
    record_job_output(result.job_id, output_file(output, "%j", r.job_name));
  } catch (const std::exception& e) {
    common::report_warning(ctx.err(),
                           "job " + result.job_id + " was not recorded for a recovery and for slurm tail: " + e.what());
  }
  if (result.returncode != 0) {
    common::report_warning(ctx.err(), "sbatch exited with status " + std::to_string(result.returncode) +
                                          " after queueing job " + result.job_id + (said.empty() ? "" : ": " + said));
  }
  return common::kExitOk;
}

// Answers in a row that know nothing of a followed job (squeue and sacct both failing or silent:
// a controller restarting, say) before the job counts as ended; until then it is still on.
constexpr int kUnknownAnswersToEnd = 3;

// Whether the job is still queued or running (squeue, then sacct). An answer that knows nothing
// of it counts, in `unknown_answers`, towards kUnknownAnswersToEnd; any other resets the count.
bool job_active(const std::string& job_id, int& unknown_answers) {
  const JobStatus status = poll_job_status(job_id);
  if (status.phase == kPhaseUnknown) return ++unknown_answers < kUnknownAnswersToEnd;
  unknown_answers = 0;
  return status.phase == kPhaseQueued || status.phase == kPhaseRunning;
}

// A stop test for tail_output: true once the job has ended, asking Slurm at most every two
// seconds.
std::function<bool()> ended_test(const std::string& job_id, bool finished = false) {
  auto checked = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto done = std::make_shared<bool>(finished);
  auto unknown_answers = std::make_shared<int>(0);
  return [job_id, checked, done, unknown_answers] {
    const auto now = std::chrono::steady_clock::now();
    if (!*done && (!*checked || now - **checked >= kJobCheckInterval)) {
      *checked = now;
      *done = !job_active(job_id, *unknown_answers);
    }
    return *done;
  };
}

// Why a followed job's output file never came, from Slurm's last word on the job: a job cancelled
// (while it was pending, say) is said to be.
std::string no_output_file(const std::string& job_id, const std::string& shown_path, const JobStatus& last) {
  if (common::to_upper_ascii(last.raw_state).starts_with("CANCELLED")) {
    return "job " + job_id + " was cancelled (" + common::terminal_line(last.raw_state) +
           ") before it wrote its output file " + shown_path;
  }
  return "the output file " + shown_path + " of job " + job_id + " did not appear";
}

// One output file: printed, or with `follow` waited for and followed until the job has ended.
common::ExitStatus tail_one(cli::Context& ctx, const std::string& job_id, const std::string& path, bool follow) {
  auto print = [&ctx](const std::string& line) { ctx.out() << line << "\n" << std::flush; };
  const std::string shown_path = common::terminal_line(path);  // a path scontrol gave
  if (!follow) {
    if (!std::filesystem::exists(path)) {
      return cli::failure(ctx, "the output file " + shown_path + " of job " + job_id + " does not exist");
    }
    tail_output(
        path, print, [] { return true; }, TailOptions{.open_timeout = 0});
    return common::kExitOk;
  }
  // A job may wait in the queue for hours before Slurm creates its output file: wait as long as
  // it is queued or running, and say once what is waited for.
  bool told_queued = false;
  int running_polls = 0;
  int unknown_answers = 0;
  bool finished = false;
  JobStatus last;  // Slurm's last word on the job while its file was waited for
  while (!std::filesystem::exists(path)) {
    const JobStatus status = poll_job_status(job_id);
    last = status;
    if (status.phase == kPhaseUnknown) {
      // Nothing known of the job this time: asked again before it counts as ended.
      if (++unknown_answers >= kUnknownAnswersToEnd) {
        finished = true;
        break;
      }
    } else if (status.phase == kPhaseQueued) {
      unknown_answers = 0;
      if (!told_queued) {
        // squeue puts a pending job's reason in parentheses: "(JobHeldUser)".
        const std::string reason = common::strip(common::terminal_line(status.reason), "()");
        ctx.err() << "Waiting for job " << job_id << " to start (" << common::terminal_line(status.raw_state)
                  << (reason.empty() ? "" : ", " + reason) << "); its output goes to " << shown_path << "\n"
                  << std::flush;
        told_queued = true;
      }
    } else if (status.phase == kPhaseRunning) {
      unknown_answers = 0;
      // Slurm creates the file a moment after the job starts; say so only when it stays away.
      if (++running_polls == 2 && !std::filesystem::exists(path)) {
        ctx.err() << "Job " << job_id << " is running; waiting for its output file " << shown_path << "\n"
                  << std::flush;
      }
    } else {
      finished = true;
      break;
    }
    if (std::filesystem::exists(path)) break;
    std::this_thread::sleep_for(kJobCheckInterval);
  }
  // squeue is asked at most every two seconds, not before every line.
  tail_output(path, print, ended_test(job_id, finished),
              TailOptions{.poll_interval = kFollowPollInterval, .open_timeout = kFollowOpenTimeout});
  if (!std::filesystem::exists(path)) {
    return cli::failure(ctx, no_output_file(job_id, shown_path, finished ? last : JobStatus{}));
  }
  return common::kExitOk;
}

std::string task_header(const std::string& job_id, const TaskOutput& task) {
  return "==> job " + job_id + " task " + common::terminal_line(task.task_id) +
         (task.state.empty() ? "" : " (" + common::terminal_line(task.state) + ")") + ": " +
         common::terminal_line(task.path) + " <==";
}

// After an array's output: which tasks failed (or that none did), from Slurm's latest word.
void report_task_states(cli::Context& ctx, const std::string& job_id) {
  const JobOutputs now = find_job_outputs(job_id);
  std::vector<std::string> failed;
  for (const TaskOutput& task : now.tasks) {
    if (phase_for_state(task.state) == kPhaseFailed) failed.push_back(task.task_id + " (" + task.state + ")");
  }
  if (!failed.empty()) {
    ctx.err() << "Job " << job_id << ": failed " << (failed.size() == 1 ? "task: " : "tasks: ")
              << common::terminal_line(common::join(failed, ", ")) << "\n";
  }
  if (!now.pending_tasks.empty()) {
    ctx.err() << "Job " << job_id << ": tasks " << common::terminal_line(now.pending_tasks) << " have not started\n";
  }
}

// Every task's output of a job array, each under a header naming the task; with `follow`, each
// task in turn is followed until it has ended, and tasks that start later are taken up too.
common::ExitStatus tail_array(cli::Context& ctx, const std::string& job_id, JobOutputs outputs, bool follow) {
  auto print = [&ctx](const std::string& line) { ctx.out() << line << "\n" << std::flush; };
  std::set<std::string> shown;
  int missing = 0;
  int unknown_answers = 0;
  for (;;) {
    const TaskOutput* next = nullptr;
    for (const TaskOutput& task : outputs.tasks) {
      if (!task.path.empty() && !shown.contains(task.task_id)) {
        next = &task;
        break;
      }
    }
    if (!next) {
      if (!follow || !job_active(job_id, unknown_answers)) break;
      std::this_thread::sleep_for(kJobCheckInterval);
      outputs = find_job_outputs(job_id);
      continue;
    }
    const TaskOutput task = *next;
    shown.insert(task.task_id);
    ctx.out() << task_header(job_id, task) << "\n" << std::flush;
    if (!follow) {
      if (!std::filesystem::exists(task.path)) {
        ctx.out() << "(no output file)\n";
        ++missing;
        continue;
      }
      tail_output(
          task.path, print, [] { return true; }, TailOptions{.open_timeout = 0});
      continue;
    }
    tail_output(task.path, print, ended_test(task.job_id),
                TailOptions{.poll_interval = kFollowPollInterval, .open_timeout = kFollowOpenTimeout});
    if (!std::filesystem::exists(task.path)) {
      ctx.out() << "(no output file)\n";
      ++missing;
    }
    outputs = find_job_outputs(job_id);
  }
  report_task_states(ctx, job_id);
  return shown.empty() || missing == static_cast<int>(shown.size()) ? common::kExitFailed : common::kExitOk;
}

// The job id of the command line; a word that is no Slurm job id is a usage error.
std::string given_job_id(const cli::Context& ctx) {
  std::string job_id = ctx.text("job_id").value_or("");
  try {
    check_job_id(job_id);
  } catch (const std::invalid_argument& e) {
    throw cli::UsageError(e.what());
  }
  return job_id;
}

// What Slurm still knows of a job scontrol no longer shows, asked as `slurm status` asks (squeue,
// then sacct): "Slurm's controller no longer holds job 12 (sacct has it COMPLETED)", or "Slurm
// no longer knows job 12" when neither knows it.
std::string job_known_as(const std::string& job_id) {
  const JobStatus status = poll_job_status(job_id);
  if (status.raw_state.empty()) return "Slurm no longer knows job " + job_id;
  return "Slurm's controller no longer holds job " + job_id + " (" + status.source + " has it " +
         common::terminal_line(status.raw_state) + ")";
}

common::ExitStatus cmd_tail(cli::Context& ctx) {
  const std::string job_id = given_job_id(ctx);
  const bool follow = ctx.flag("follow");
  if (auto file = ctx.text("file")) return tail_one(ctx, job_id, *file, follow);
  JobOutputs outputs = find_job_outputs(job_id);
  if (outputs.tasks.empty() && outputs.pending_tasks.empty()) {
    return cli::failure(ctx, "cannot find the output file of job " + job_id + ": " + job_known_as(job_id) +
                                 ", `corvane slurm submit` recorded no output path for it, and sacct keeps none "
                                 "here; give it with --file");
  }
  if (outputs.source != "scontrol") {
    ctx.err() << job_known_as(job_id) << "; its output file is from " << outputs.source << "\n";
  }
  if (outputs.array) return tail_array(ctx, job_id, std::move(outputs), follow);
  return tail_one(ctx, job_id, outputs.tasks.front().path, follow);
}

std::string describe(const std::string& job_id, const JobStatus& s) {
  // A cancelled job is one of the failed phase to a program reading the record; to the operator
  // it is cancelled.
  const bool cancelled = common::to_upper_ascii(s.raw_state).starts_with("CANCELLED");
  // What Slurm said (state, node list, reason) is outside text: shown with its control
  // characters replaced.
  std::string text = "job " + job_id + ": " + (cancelled ? std::string("cancelled") : s.phase) + " (" +
                     common::terminal_line(s.raw_state) + ")";
  if (s.array_tasks)
    text += ", array of " + std::to_string(*s.array_tasks) + (*s.array_tasks == 1 ? " task" : " tasks");
  if (s.het_components) text += ", heterogeneous job of " + std::to_string(*s.het_components) + " components";
  // sacct's exit code of a job that ran out of memory or was requeued says nothing of its own
  // ("0:125", "0:0"): the state is named instead.
  const std::string state = common::to_upper_ascii(s.raw_state);
  if (s.signal) {
    text += ", ended by signal " + std::to_string(*s.signal);
  } else if (state.starts_with("OUT_OF_MEMORY")) {
    text += ", ran out of memory";
    if (s.exit_code.value_or(0) != 0) text += ", exit code " + std::to_string(*s.exit_code);
  } else if (state.starts_with("REQUEUED") || s.restarts.value_or(0) > 0) {
    text += ", requeued: it waits to run again";
  } else if (s.exit_code) {
    text += ", exit code " + std::to_string(*s.exit_code);
  }
  if (!s.node_list.empty()) text += ", nodes " + common::terminal_line(s.node_list);
  if (!s.reason.empty() && s.reason != s.node_list) text += ", reason " + common::terminal_line(s.reason);
  return text + " [" + s.source + "]";
}

common::ExitStatus cmd_status(cli::Context& ctx) {
  const std::string job_id = given_job_id(ctx);
  JobStatus status = poll_job_status(job_id);
  // squeue's state of a requeued job is PENDING again, as for one never run: its restart count
  // tells them apart.
  if (status.source == kSourceSqueue && status.phase == kPhaseQueued) status.restarts = squeue_restart_count(job_id);
  if (ctx.flag("json")) {
    common::Json record = to_json(status);
    record["job_id"] = job_id;
    ctx.out() << common::output_json(record) << "\n";
  }
  if (status.raw_state.empty()) {
    // Neither squeue nor sacct lists the job (sacct answers such a question with nothing).
    if (status.reason.empty() || status.reason == "no sacct record") {
      return cli::failure(ctx, "Slurm knows no job " + job_id + " (neither squeue nor sacct lists it)");
    }
    return cli::failure(ctx, "cannot tell the state of job " + job_id + ": " + status.reason);
  }
  if (!ctx.flag("json")) ctx.out() << describe(job_id, status) << "\n";
  return common::kExitOk;
}

std::string slurm_text(const environment::CommandResult& r) {
  const std::string said = common::terminal_line(common::rstrip(r.stderr_text.empty() ? r.stdout_text : r.stderr_text));
  return " (exit status " + std::to_string(r.returncode) + ")" + (said.empty() ? "" : ": " + said);
}

common::ExitStatus cmd_cancel(cli::Context& ctx) {
  const std::string job_id = given_job_id(ctx);
  const bool with_reason = ctx.text("reason").has_value();
  const CancelResult result = cancel_job(job_id, ctx.text("reason").value_or(""));
  if (result.terminate) {
    if (result.terminate->returncode == 0) {
      ctx.out() << "Sent SIGTERM to every process of job " << job_id << "\n";
    } else {
      common::report_warning(ctx.err(), "SIGTERM to job " + job_id + " failed" + slurm_text(*result.terminate));
    }
  } else if (with_reason && result.state_before == "SUSPENDED") {
    ctx.out() << "Job " << job_id << " is suspended: Slurm takes no signal for it, the cancellation ends it\n";
  } else if (with_reason && !result.state_before.empty()) {
    ctx.out() << "Job " << job_id << " is " << common::to_lower_ascii(common::terminal_line(result.state_before))
              << ": no process to send SIGTERM to\n";
  }
  if (!result.succeeded()) {
    std::string message =
        "job " + job_id + " was not cancelled (scancel exit status " + std::to_string(result.cancel.returncode) + ")";
    for (const std::string& error : result.errors) message += ": " + error;
    return cli::failure(ctx, message);
  }
  ctx.out() << "Cancelled job " << job_id << "\n";
  return common::kExitOk;
}

common::ExitStatus report_update(cli::Context& ctx, const DrainResult& r, const std::string& done) {
  if (!r.succeeded) {
    const std::string& said = r.stderr_text.empty() ? r.stdout_text : r.stderr_text;
    return cli::failure(ctx, environment::pretty_command(r.command) + " failed (exit status " +
                                 std::to_string(r.returncode) + ")" + (said.empty() ? "" : ": " + said));
  }
  ctx.out() << done << "\n";
  return common::kExitOk;
}

common::ExitStatus cmd_drain(cli::Context& ctx) {
  const std::string node = ctx.text("node").value_or("");
  const std::string reason = ctx.text("reason").value_or("");
  return report_update(ctx, drain_node(node, reason), "Drained node " + node + " (reason: " + reason + ")");
}

common::ExitStatus cmd_resume(cli::Context& ctx) {
  const std::string node = ctx.text("node").value_or("");
  const DrainResult result = resume_node(node);
  // Slurm refuses to resume a node that is not drained ("Invalid node state specified"): say so.
  if (!result.succeeded && (result.stderr_text + result.stdout_text).find("Invalid node state") != std::string::npos) {
    if (const auto state = node_state(node); state && !drain_flagged(*state)) {
      return cli::failure(ctx,
                          "node " + node + " is not drained (Slurm has it " + *state + "): there is nothing to resume");
    }
  }
  return report_update(ctx, result, "Resumed node " + node);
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
              {.help = "Checkpoint directory of the default log path (default: paths.checkpoint_dir, else "
                       "~/.corvane/slurm, private to you)",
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
      .option("--file", {.help = "The output file (default: the job's StdOut from scontrol, else as recorded)",
                         .metavar = "FILE"})
      .handler(cmd_tail);
}

}  // namespace corvane::slurm
