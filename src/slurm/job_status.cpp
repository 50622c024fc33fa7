/*
 * Finds the state of one batch job by running Slurm's command-line tools and reading their text.
 * poll_job_status asks squeue first; when that yields no usable row it asks sacct, and for a plain
 * id with a state it then compares sacct's rows with scontrol's records. Rows go through small
 * field parsers, and phase_for_state turns each state word into the phase that decides everything
 * later. Arrays and heterogeneous jobs are summed up by array_from_sacct_output, which
 * array_with_controller also uses by writing its merged tasks as sacct rows. Nothing is kept
 * between calls.
 */
#include "slurm/job_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/identifiers.hpp"
#include "slurm/job_output.hpp"

namespace corvane::slurm {

namespace {

// An exact, case-sensitive search, which is why phase_for_state upper-cases the word before it
// asks.
template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// The empty raw_state marks an answer without a state: poll_job_status tests it before it goes on
// to the controller check.
JobStatus without_state(std::string reason, std::string_view source) {
  return JobStatus{.raw_state = "",
                   .phase = std::string(kPhaseUnknown),
                   .exit_code = std::nullopt,
                   .node_list = "",
                   .reason = std::move(reason),
                   .source = std::string(source)};
}

// The number of tasks an array task id of sacct stands for: "5" one, a pending range
// "[3-10%2]" or "[1,4-6]" as many as it lists (at least one).
std::int64_t task_count(std::string_view spec) {
  // Anything not in brackets is a single task, so "5" counts one. "[3-10%2]" becomes "3-10" below
  // and counts 10 - 3 + 1 = 8; "[1,4-6]" counts 1 + 3 = 4.
  if (spec.size() < 2 || spec.front() != '[' || spec.back() != ']') return 1;
  spec = spec.substr(1, spec.size() - 2);
  spec = spec.substr(0, spec.find('%'));  // the limit of tasks running at once
  std::int64_t count = 0;
  // Each part is a single number or a "first-last" pair; a single number uses itself as both ends
  // and so adds one.
  for (const std::string& part : common::split(spec, ",")) {
    const std::vector<std::string> ends = common::split(part, "-");
    const auto first = common::parse_int(ends.front());
    const auto last = ends.size() == 2 ? common::parse_int(ends.back()) : first;
    // A part that cannot be read, runs backwards or spans more than ten million still counts as
    // one task, so a malformed row neither vanishes from the total nor swells it. The order
    // matters: both ends are known to exist before they are compared, and last is known not to be
    // below first before the subtraction.
    if (ends.size() > 2 || !first || !last || *last < *first || *last - *first > 10'000'000) {
      ++count;
      continue;
    }
    count += *last - *first + 1;
  }
  return std::max<std::int64_t>(count, 1);
}

}  // namespace

namespace detail {

// Collects the matching rows first, then sums them. For job 6 with rows "6_1|COMPLETED|0:0|n1",
// "6_2|FAILED|3:0|n2" and "6_[3-10]|PENDING|0:0|None assigned", the total is 10, the exit code 3,
// the nodes "n1,n2" and the reason "1 COMPLETED, 1 FAILED, 8 PENDING". The phase is running, since
// some tasks ended and others wait, and the state shown is PENDING.
std::optional<JobStatus> array_from_sacct_output(std::string_view job_id, const std::string& output, char separator) {
  struct Task {
    std::string state, phase, nodes;
    std::optional<std::int64_t> exit_code;
    std::int64_t count;
  };
  std::vector<Task> tasks;
  // The separator belongs to the prefix: "6_" matches "6_2" but neither "66_2" nor "6+0".
  const std::string prefix = std::string(job_id) + separator;
  for (const std::string& raw_line : common::splitlines(output)) {
    const std::vector<std::string> parts = common::split(common::strip(raw_line), "|");
    if (parts.size() < 4) continue;
    const std::string id = common::strip(parts[0]);
    // An id with a dot is a step such as "6_2.batch"; counting it would count its task twice.
    if (id.rfind(prefix, 0) != 0 || id.find('.') != std::string::npos) continue;
    const std::string task = id.substr(prefix.size());
    if (task.empty()) continue;
    // Only the first word is kept, so "CANCELLED by 12" is grouped with the other CANCELLED tasks.
    const std::vector<std::string> words = common::split_whitespace(parts[1], 1);
    if (words.empty()) continue;
    std::string nodes = common::strip(parts[3]);
    if (nodes == "None assigned") nodes.clear();
    // Only array rows can stand for several tasks; a component of a heterogeneous job is one row
    // each.
    tasks.push_back({words.front(), phase_for_state(words.front()), std::move(nodes), parse_sacct_exit(parts[2]),
                     separator == '_' ? task_count(task) : 1});
  }
  if (tasks.empty()) return std::nullopt;

  std::int64_t total = 0;
  std::vector<std::pair<std::string, std::int64_t>> by_state;  // in order of first appearance
  std::vector<std::string> nodes;
  std::optional<std::int64_t> worst;
  // Adds up task counts, not rows, so a pending range weighs as much as the tasks it lists and the
  // sums can be compared with total.
  const auto count_of = [&](std::string_view phase) {
    std::int64_t n = 0;
    for (const Task& t : tasks) n += t.phase == phase ? t.count : 0;
    return n;
  };
  for (const Task& t : tasks) {
    total += t.count;
    auto it = std::find_if(by_state.begin(), by_state.end(), [&](const auto& e) { return e.first == t.state; });
    if (it == by_state.end()) {
      by_state.emplace_back(t.state, t.count);
    } else {
      it->second += t.count;
    }
    if (!t.nodes.empty() && std::find(nodes.begin(), nodes.end(), t.nodes) == nodes.end()) nodes.push_back(t.nodes);
    // The largest code wins, and rows whose code could not be read are passed over; worst stays
    // absent only when no row had one.
    if (t.exit_code && (!worst || *t.exit_code > *worst)) worst = t.exit_code;
  }
  const std::int64_t running = count_of(kPhaseRunning), queued = count_of(kPhaseQueued);
  const std::int64_t failed = count_of(kPhaseFailed), done = count_of(kPhaseDone);
  std::string_view phase = kPhaseUnknown;
  // The order of these tests sets the precedence: a failed task does not make the array failed
  // while others still run or wait.
  if (running > 0 || (queued > 0 && failed + done > 0)) {
    phase = kPhaseRunning;
  } else if (queued > 0) {
    // Nothing runs or has ended here, so a difference from total means tasks of unknown phase.
    // Three PENDING tasks beside one unrecognised state give running, not queued.
    phase = queued == total ? kPhaseQueued : kPhaseRunning;
  } else if (failed > 0) {
    // Reached only when no task runs or waits, so a failure now settles the whole array, even
    // beside tasks of unknown phase.
    phase = kPhaseFailed;
  } else if (done == total) {
    // Done needs every task to be done; a single task of unknown phase leaves the aggregate
    // unknown.
    phase = kPhaseDone;
  }
  // The state shown: that of the first task in the phase, else of the first waiting one.
  std::string raw_state = tasks.front().state;
  // A running phase may come from a mix of ended and waiting tasks, with no task itself running;
  // the second pass then finds a waiting one. If neither phase matches, the first row's state
  // stays.
  for (std::string_view wanted : {phase, kPhaseQueued}) {
    const auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.phase == wanted; });
    if (it != tasks.end()) {
      raw_state = it->state;
      break;
    }
  }
  std::vector<std::string> counts;
  for (const auto& [state, n] : by_state) counts.push_back(std::to_string(n) + " " + state);
  JobStatus status{.raw_state = raw_state,
                   .phase = std::string(phase),
                   .exit_code = worst,
                   .node_list = common::join(nodes, ","),
                   .reason = common::join(counts, ", "),
                   .source = std::string(kSourceSacct)};
  // The separator alone tells the two kinds apart, and just one of the two counts is set; to_json
  // writes whichever is present.
  if (separator == '_') {
    status.array_tasks = total;
  } else {
    status.het_components = total;
  }
  return status;
}

}  // namespace detail

namespace {

// The steps of `job_id` ("<id>.<step>") that failed: a failing state, an exit code or a signal;
// without the batch step when `with_batch` is false (its exit is the job's own).
std::vector<std::string> failed_steps(std::string_view job_id, const std::string& output, bool with_batch = true) {
  // Works on the same sacct text as from_sacct_output, which joins the result into the reason. The
  // row "7.0|FAILED|7:0|n1" of job 7 gives "step 7.0 FAILED (exit code 7)".
  std::vector<std::string> failed;
  const std::string prefix = std::string(job_id) + ".";
  for (const std::string& raw_line : common::splitlines(output)) {
    const std::vector<std::string> parts = common::split(common::strip(raw_line), "|");
    if (parts.size() < 4) continue;
    const std::string id = common::strip(parts[0]);
    // The size test drops an id that ends right after the dot and so names no step.
    if (id.rfind(prefix, 0) != 0 || id.size() == prefix.size()) continue;
    if (!with_batch && id == prefix + "batch") continue;
    const std::vector<std::string> words = common::split_whitespace(parts[1], 1);
    const std::string state = words.empty() ? "" : words.front();
    const auto code = parse_sacct_exit(parts[2]);
    const auto signal = parse_sacct_signal(parts[2]);
    // A step is left out only if all three signs are absent; an exit code that cannot be read
    // counts as 0 here.
    if (phase_for_state(state) != kPhaseFailed && code.value_or(0) == 0 && !signal) continue;
    std::string text = "step " + id + (state.empty() ? "" : " " + state);
    // A signal is named in preference to the exit code. A step reading "OUT_OF_MEMORY" with
    // "0:125" gets neither suffix, because 125 is above kHighestSignal and the code is 0, so its
    // state alone explains it.
    if (signal) {
      text += " (signal " + std::to_string(*signal) + ")";
    } else if (code && *code != 0) {
      text += " (exit code " + std::to_string(*code) + ")";
    }
    failed.push_back(std::move(text));
  }
  return failed;
}

}  // namespace

namespace detail {

// Reads the job's own row first and falls back to the task or component rows only if that gave no
// state. The step rows are read again at the end, once the phase is known.
JobStatus from_sacct_output(std::string_view job_id, const std::string& output) {
  std::string state;
  std::string node_list;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  for (const std::string& raw_line : common::splitlines(output)) {
    const std::string line = common::strip(raw_line);
    if (line.empty()) continue;
    const std::vector<std::string> parts = common::split(line, "|");
    if (parts.size() < 4) continue;
    if (common::strip(parts[0]) != job_id) continue;  // step rows and other jobs never count
    const std::vector<std::string> words = common::split_whitespace(parts[1], 1);
    // The state is replaced by each matching row, even by an empty one, while the nodes and the
    // exit code keep their earlier value when a later row has none.
    state = words.empty() ? "" : words.front();
    // sacct's "None assigned": a job that never ran has no nodes.
    if (std::string nodes = common::strip(parts[3]); !nodes.empty() && nodes != "None assigned") {
      node_list = std::move(nodes);
    }
    // Code and signal are replaced together, so they always describe the same row.
    if (auto code = parse_sacct_exit(parts[2])) {
      exit_code = code;
      signal = parse_sacct_signal(parts[2]);
    }
  }
  // An id with "_" or "+" already names one task or component, so there is nothing below it to add
  // up.
  const bool plain_id = job_id.find_first_of("_+") == std::string_view::npos;
  if (state.empty() && plain_id) {
    // Array rows are tried before component rows; each search sees only ids with its own
    // separator.
    if (std::optional<JobStatus> array = array_from_sacct_output(job_id, output)) return std::move(*array);
    if (std::optional<JobStatus> het = array_from_sacct_output(job_id, output, '+')) return std::move(*het);
  }
  if (state.empty()) return without_state("no sacct record", kSourceSacct);
  JobStatus status{.raw_state = state,
                   .phase = phase_for_state(state),
                   .exit_code = exit_code,
                   .node_list = node_list,
                   .reason = "",
                   .source = std::string(kSourceSacct)};
  status.signal = signal;
  // A timed-out job's own row often reads 0:0; its batch step says which signal ended it.
  if (!status.signal && status.phase == kPhaseFailed) {
    for (const std::string& raw_line : common::splitlines(output)) {
      const std::vector<std::string> parts = common::split(common::strip(raw_line), "|");
      if (parts.size() >= 4 && common::strip(parts[0]) == std::string(job_id) + ".batch") {
        // Touched only when the job's own row gave no signal, so the batch step's signal never
        // replaces the job's.
        status.signal = parse_sacct_signal(parts[2]);
      }
    }
  }
  // The failed steps are named whatever the batch script's exit: a batch that ended 0 after a
  // step failed leaves the job done, and a failed job's own exit code may not say what failed
  // (FAILED 90:0 with step 0 OUT_OF_MEMORY).
  if (status.phase == kPhaseDone) status.reason = common::join(failed_steps(job_id, output), "; ");
  if (status.phase == kPhaseFailed) status.reason = common::join(failed_steps(job_id, output, false), "; ");
  return status;
}

// Merges both sources task by task, writes the result as sacct rows and lets
// array_from_sacct_output sum them. If the controller has task 0 COMPLETED and task 1 FAILED for
// job 13 while sacct has only "13_0", task 0 comes from sacct and task 1 from the controller. The
// phase is failed, and the reason "1 COMPLETED, 1 FAILED; not yet in accounting: task 1".
std::optional<JobStatus> array_with_controller(std::string_view job_id, const std::string& output,
                                               const std::string& controller) {
  struct Task {
    std::string id;  // the task id, or "[range]" for tasks held as one record
    std::string state, exit_field, nodes;
  };
  // A state of unknown phase counts as not ended, so such a task is treated as still waiting
  // below.
  const auto ended = [](const std::string& state) {
    const std::string phase = phase_for_state(state);
    return phase == kPhaseDone || phase == kPhaseFailed;
  };
  // The controller's records of the array: each task's own, and the tasks not started as one.
  std::vector<Task> live;
  for (const std::string& line : common::splitlines(controller)) {
    if (common::strip(line).empty()) continue;
    const auto fields = scontrol_record_fields(line);
    // A missing key reads as "", so a record without array fields is skipped by the test below.
    const auto get = [&fields](const char* key) {
      const auto it = fields.find(key);
      return it == fields.end() ? std::string() : it->second;
    };
    std::string task = get("ArrayTaskId");
    // Records of other jobs, and those that carry no task id, are no tasks of this array.
    if (get("ArrayJobId") != job_id || task.empty()) continue;
    const bool range = task.find_first_of("-,[") != std::string::npos;
    // Stripping first leaves exactly one pair of brackets whether or not the record had them.
    // "4-10" becomes "[4-10]", the form that task_count reads as 7 tasks and that the "[" tests
    // below recognise.
    if (range) task = "[" + common::strip(task, "[]") + "]";
    const std::vector<std::string> words = common::split_whitespace(get("JobState"), 1);
    std::string nodes = get("NodeList");
    if (nodes == "(null)") nodes.clear();
    live.push_back({std::move(task), words.empty() ? "" : words.front(), get("ExitCode"), std::move(nodes)});
  }
  // With no task from the controller there is nothing to compare, and poll_job_status keeps
  // sacct's own answer.
  if (live.empty()) return std::nullopt;

  // The accounting's rows of single tasks. The array's own row ("13", before its tasks are
  // recorded) stands for none of them.
  std::vector<Task> recorded;
  const std::string prefix = std::string(job_id) + "_";
  for (const std::string& raw_line : common::splitlines(output)) {
    const std::vector<std::string> parts = common::split(common::strip(raw_line), "|");
    if (parts.size() < 4) continue;
    const std::string id = common::strip(parts[0]);
    if (id.rfind(prefix, 0) != 0 || id.find('.') != std::string::npos) continue;
    std::string task = id.substr(prefix.size());
    if (task.empty() || task.front() == '[') continue;
    const std::vector<std::string> words = common::split_whitespace(parts[1], 1);
    recorded.push_back(
        {std::move(task), words.empty() ? "" : words.front(), common::strip(parts[2]), common::strip(parts[3])});
  }
  // Gives sacct's row only if it shows the task's end; a row still RUNNING there must not override
  // the controller. The pointer goes into recorded, which is not changed after this point.
  const auto recorded_end = [&](const std::string& task) -> const Task* {
    for (const Task& t : recorded) {
      if (t.id == task && ended(t.state)) return &t;
    }
    return nullptr;
  };

  std::vector<Task> merged;
  std::vector<std::string> unrecorded;
  // A single task takes sacct's row once that has its end, otherwise the controller's. Tasks that
  // have ended without such a row are remembered for the reason; an ended range is listed there
  // without its brackets.
  for (const Task& t : live) {
    if (t.id.front() == '[') {
      merged.push_back(t);
      if (ended(t.state)) unrecorded.push_back(common::strip(t.id, "[]"));
    } else if (const Task* r = recorded_end(t.id)) {
      merged.push_back(*r);
    } else {
      merged.push_back(t);
      if (ended(t.state)) unrecorded.push_back(t.id);
    }
  }
  // Pending ranges in the live records are what waits now: the accounting's are older.
  bool waiting = false;
  for (const Task& t : live) waiting = waiting || !ended(t.state);
  // Sacct's answer may stand only when both hold: no ended task is lacking there and the
  // controller shows none unfinished.
  if (unrecorded.empty() && !waiting) return std::nullopt;
  // As merged grows in this loop, the test also keeps a second row for the same task from being
  // counted twice.
  for (const Task& r : recorded) {
    const bool known = std::any_of(merged.begin(), merged.end(), [&r](const Task& t) { return t.id == r.id; });
    if (!known) merged.push_back(r);  // a task the controller has forgotten already
  }
  // A range in brackets is no number and sorts behind the single tasks; the stable sort keeps
  // several ranges in the order they came. Row order matters because the aggregate lists states by
  // first appearance.
  const auto order = [](const Task& t) { return common::parse_int(t.id).value_or(INT64_MAX); };
  std::stable_sort(merged.begin(), merged.end(),
                   [&order](const Task& a, const Task& b) { return order(a) < order(b); });
  // Compared as numbers, since text order would put task 10 before task 2.
  std::sort(unrecorded.begin(), unrecorded.end(), [](const std::string& a, const std::string& b) {
    return common::parse_int(a).value_or(INT64_MAX) < common::parse_int(b).value_or(INT64_MAX);
  });

  // The field order must match what array_from_sacct_output expects: id, state, exit code, nodes.
  // That function turns "None assigned" back into an empty node list.
  std::string rows;
  for (const Task& t : merged) {
    rows +=
        prefix + t.id + "|" + t.state + "|" + t.exit_field + "|" + (t.nodes.empty() ? "None assigned" : t.nodes) + "\n";
  }
  std::optional<JobStatus> status = array_from_sacct_output(job_id, rows);
  // The aggregate calls itself sacct's, so the source is corrected here.
  if (status) status->source = std::string(kSourceScontrol);
  if (status && !unrecorded.empty()) {
    status->reason += std::string(status->reason.empty() ? "" : "; ") + "not yet in accounting: task" +
                      (unrecorded.size() == 1 ? " " : "s ") + common::join(unrecorded, ", ");
  }
  return status;
}

}  // namespace detail

namespace {

// An empty id passes, because the callers answer it themselves without running a command; any
// other must satisfy check_job_id before it reaches a command line.
void check_id_form(std::string_view job_id) {
  if (!job_id.empty()) check_job_id(job_id);
}

}  // namespace

namespace {

// The status of squeue's rows for one job, the first of which is `first`. A job array has a row
// for its waiting tasks (listed first) and one for each running task: while one runs the array
// does, on the running tasks' nodes (whose %R is their node list).
JobStatus from_squeue_rows(const SqueueRow& first, const std::vector<std::string>& lines) {
  JobStatus status{.raw_state = first.state,
                   .phase = phase_for_state(first.state),
                   .exit_code = std::nullopt,
                   .node_list = first.node_list,
                   .reason = first.reason,
                   .source = std::string(kSourceSqueue)};
  if (status.phase == kPhaseRunning) return status;
  std::vector<std::string> nodes, reasons;
  // Starts at the second line, since the first is already in `first`. The rows
  // "PENDING|Resources|", "RUNNING|n1|n1" and "RUNNING|n2|n2" give phase running, state RUNNING
  // and nodes "n1,n2".
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto row = parse_squeue_row(lines[i]);
    if (!row || phase_for_state(row->state) != kPhaseRunning) continue;
    // Must come before the phase is set at the end of the loop body: that is how only the first
    // running row gives the state.
    if (status.phase != kPhaseRunning) status.raw_state = row->state;
    if (!row->node_list.empty() && std::find(nodes.begin(), nodes.end(), row->node_list) == nodes.end()) {
      nodes.push_back(row->node_list);
    }
    if (!row->reason.empty() && std::find(reasons.begin(), reasons.end(), row->reason) == reasons.end()) {
      reasons.push_back(row->reason);
    }
    status.phase = std::string(kPhaseRunning);
  }
  // Replaces the waiting row's reason and nodes, which would otherwise describe tasks that are not
  // running.
  if (status.phase == kPhaseRunning) {
    status.node_list = common::join(nodes, ",");
    status.reason = common::join(reasons, ",");
  }
  return status;
}

}  // namespace

std::string phase_for_state(std::string_view state) {
  const std::vector<std::string> words = common::split_whitespace(common::to_upper_ascii(state), 1);
  const std::string token = words.empty() ? "" : words.front();
  if (member(kTerminalOkStates, token)) return std::string(kPhaseDone);
  if (member(kTerminalFailStates, token)) return std::string(kPhaseFailed);
  // Must be tested before kActiveStates, which holds these four words too and would make waiting
  // jobs running.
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
  // Without a colon the whole field is taken as the code, so "3" and "3:0" both give 3.
  const std::string code = common::strip(field.substr(0, field.find(':')));
  if (code.empty()) return std::nullopt;
  return common::parse_int(code);
}

std::optional<std::int64_t> parse_sacct_signal(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto signal = common::parse_int(common::strip(field.substr(colon + 1)));
  if (!signal || *signal <= 0 || *signal > kHighestSignal) return std::nullopt;
  return signal;
}

environment::CommandResult query_squeue(std::string_view job_id, std::int64_t timeout) {
  // The order of the three format fields is the one parse_squeue_row reads, so the two must change
  // together.
  return environment::run_command({"squeue", "--noheader", "--job", std::string(job_id), "--format=%T|%R|%N"}, timeout);
}

std::optional<std::int64_t> squeue_restart_count(std::string_view job_id, std::int64_t timeout) {
  check_id_form(job_id);
  if (job_id.empty()) return std::nullopt;
  const environment::CommandResult r =
      environment::run_command({"squeue", "--noheader", "--job", std::string(job_id), "--Format=RestartCnt"}, timeout);
  if (r.returncode != 0) return std::nullopt;
  const std::vector<std::string> lines = common::splitlines(common::strip(r.stdout_text));
  if (lines.empty()) return std::nullopt;
  const auto count = common::parse_int(common::strip(lines.front()));
  if (!count || *count < 0) return std::nullopt;
  return count;
}

environment::CommandResult query_sacct(std::string_view job_id, std::int64_t timeout) {
  // The parsers index these four columns by position and split on the "|" that --parsable2 puts
  // between them, so a new column belongs at the end.
  return environment::run_command(
      {"sacct", "--noheader", "--parsable2", "--jobs", std::string(job_id), "--format=JobID,State,ExitCode,NodeList"},
      timeout);
}

// The timeout applies to each command separately, so a call that needs squeue, sacct and scontrol
// can wait for up to three of them.
JobStatus poll_job_status(std::string_view job_id, std::int64_t timeout) {
  check_id_form(job_id);
  if (job_id.empty()) return without_state("missing job id", kSourceMissing);

  const environment::CommandResult squeue = query_squeue(job_id, timeout);
  // A failing squeue is no error here, as it may simply no longer know a finished job; a failure,
  // empty output or an unreadable first row all lead on to sacct.
  if (squeue.returncode == 0) {
    const std::string out = common::strip(squeue.stdout_text);
    if (!out.empty()) {
      const std::vector<std::string> lines = common::splitlines(out);
      if (auto row = parse_squeue_row(lines.front())) return from_squeue_rows(*row, lines);
    }
  }

  if (!environment::command_exists("sacct")) return without_state("sacct unavailable", kSourceMissing);
  const environment::CommandResult sacct = query_sacct(job_id, timeout);
  if (sacct.returncode != 0 || common::strip(sacct.stdout_text).empty()) {
    return without_state(common::strip(sacct.stderr_text), kSourceSacct);
  }
  JobStatus status = detail::from_sacct_output(job_id, sacct.stdout_text);
  // The accounting may lag the controller by seconds (an array that has left the queue may have
  // only its own row, PENDING, or COMPLETED): checked against the controller's task records while
  // those last.
  if (!status.raw_state.empty() && job_id.find_first_of("_+.") == std::string_view::npos &&
      environment::command_exists("scontrol")) {
    // Reached only for a plain id that has a state. If scontrol fails, or the merge finds nothing
    // to add, sacct's status is returned as it was.
    const environment::CommandResult shown =
        environment::run_command({"scontrol", "show", "job", "-o", std::string(job_id)}, timeout);
    if (shown.returncode == 0) {
      if (auto merged = detail::array_with_controller(job_id, sacct.stdout_text, shown.stdout_text)) return *merged;
    }
  }
  return status;
}

std::optional<std::int64_t> sacct_exit_code(std::string_view job_id, std::int64_t timeout) {
  check_id_form(job_id);
  if (job_id.empty() || !environment::command_exists("sacct")) return std::nullopt;
  // Goes through the full poll, so a job still in the queue gives no code, and an array gives the
  // largest code among its tasks.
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
  // The exit code is written even when absent, as null, but these optional keys are left out
  // altogether, so a reader must test for them.
  if (status.array_tasks) out["array_tasks"] = *status.array_tasks;
  if (status.het_components) out["het_components"] = *status.het_components;
  if (status.signal) out["signal"] = *status.signal;
  // poll_job_status leaves this unset; a caller that wants it fills it in from
  // squeue_restart_count.
  if (status.restarts) out["restarts"] = *status.restarts;
  return out;
}

}  // namespace corvane::slurm
