/*
 * Runs shell commands and Python payloads on a node and turns what they print into typed answers
 * for the checks. Payloads travel as here-documents: heredoc_command wraps the script,
 * run_node_shell_checked sends it, combined_output merges both streams and last_json_object picks
 * the answer out of any surrounding noise. The same shell route serves kernel log reads,
 * executable discovery, the remote GPU inventory and the NUMA-bound probe. Two results are
 * remembered under a mutex: the Python installation for each PATH, and the inventory held by an
 * InventoryOnce.
 */
#include "qualification/node_exec.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_core.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"

namespace corvane::qualification {

namespace {

// Tries a plain read first, then sudo with -n, which fails instead of prompting for a password.
// The final "true" makes an unreadable log look like empty output with status 0.
constexpr std::string_view kDmesgBase = "dmesg 2>/dev/null || sudo -n dmesg 2>/dev/null || true";

// Refuses a program holding a line that would close the here-document.
void require_sendable(const std::string& program) {
  // Walks the program line by line and throws before anything is sent. In "a\nPY" the second line
  // matches and is refused, while " PY" passes, because the shell closes a here-document only on
  // the exact word.
  std::size_t start = 0;
  while (start <= program.size()) {
    std::size_t end = program.find('\n', start);
    if (end == std::string::npos) end = program.size();
    if (std::string_view(program).substr(start, end - start) == "PY") {
      throw PayloadError(
          "Python payload holds a line that is exactly \"PY\", which would end its here-document early; "
          "rename or indent it");
    }
    start = end + 1;
  }
}

std::optional<common::Json> json_object_line(std::string_view line) {
  // The caller passes a stripped line. The length test comes first because front() and back() on
  // an empty view are undefined.
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
  auto parsed = common::try_parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

// ---- Shell seam and kernel log --------------------------------------------------------------

CommandResult run_node_shell_checked(const std::string& node_id, const ConfigView& config, const std::string& command,
                                     std::int64_t timeout) {
  return environment::run_node_shell(node_id, config, command, timeout);
}

std::string dmesg_command(const std::optional<std::string>& grep_expr) {
  // Without a filter the whole log is returned.
  if (!grep_expr || grep_expr->empty()) return std::string(kDmesgBase);
  // Quoting keeps the filter one word; "-e" keeps one that begins with "-" from being read as
  // options of grep ("-v" would invert the match, "--file=..." read patterns from a file).
  const std::string flag = grep_expr->front() == '-' ? "-e " : "";
  // The parentheses matter: a pipe binds tighter than "||", so without them grep would read only
  // from the last alternative. The closing "|| true" turns grep's status 1 for "no match" into 0,
  // so an empty result does not look like a failed command.
  return "(" + std::string(kDmesgBase) + ") | grep -Ei " + flag + common::shell_quote(*grep_expr) + " || true";
}

CommandResult run_dmesg_shell(const std::string& node_id, const ConfigView& config,
                              const std::optional<std::string>& grep_expr, std::int64_t timeout) {
  return run_node_shell_checked(node_id, config, dmesg_command(grep_expr), timeout);
}

// ---- Python payloads ------------------------------------------------------------------------

std::string heredoc_command(std::string_view script) { return heredoc_command("python3", script); }

std::string heredoc_command(std::string_view prefix, std::string_view script) {
  // Stripping comes before the check so that the text examined is exactly the text sent.
  std::string program = common::strip(script);
  require_sendable(program);
  std::string command(prefix);
  // The lone "-" makes Python read its program from standard input. Quoting 'PY' stops the shell
  // from expanding "$" and backticks inside the script.
  command += " - <<'PY'\n";
  command += program;
  // The closing word must stand on a line of its own, and the strip above has removed any trailing
  // newline, so one is added here.
  command += "\nPY";
  return command;
}

// Standard output comes first with standard error on a new line after it, so the last line of one
// cannot run into the first of the other.
std::string combined_output(const CommandResult& result) {
  std::string text;
  if (!result.stdout_text.empty()) text = result.stdout_text;
  if (!result.stderr_text.empty()) {
    if (!text.empty()) text += '\n';
    text += result.stderr_text;
  }
  return common::strip(text);
}

std::optional<common::Json> last_json_object(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(text);
  // The search runs backwards, so the last object wins and banners or progress lines before it do
  // no harm. A line such as "note {x}" passes the cheap test but is refused by json_object_line,
  // as it does not begin with a brace.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Cheap test on the raw line first: only lines that could hold an object get stripped.
    std::string_view raw(*it);
    const auto first = raw.find('{');
    const auto last = raw.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) continue;
    if (auto object = json_object_line(common::strip(raw))) return object;
  }
  return std::nullopt;
}

std::variant<std::string, CheckResult> remote_python(const std::string& node_id, const ConfigView& config,
                                                     std::string_view script, std::int64_t timeout) {
  const CommandResult result = environment::run_node_shell(node_id, config, heredoc_command(script), timeout);
  if (result.returncode != 0) {
    // The first non-empty text is shown: standard error, then standard output, then the node's
    // name, so the failure has something to show even when the command printed nothing.
    const std::string& value =
        !result.stderr_text.empty() ? result.stderr_text : (!result.stdout_text.empty() ? result.stdout_text : node_id);
    return kRemotePythonFailed.result(value);
  }
  return result.stdout_text;
}

JsonAnswer run_python_json(const std::string& node_id, const ConfigView& config, std::string_view script,
                           std::int64_t timeout) {
  const CommandResult result = run_node_shell_checked(node_id, config, heredoc_command(script), timeout);
  std::string text = combined_output(result);
  // A non-zero status discards any JSON that was printed; the text is still handed back so the
  // caller can show the reason.
  if (result.returncode != 0 || text.empty()) {
    if (text.empty()) text = std::string(kPythonExecutionFailed);
    return {std::nullopt, std::move(text)};
  }
  // The answer may be empty here too, when the command succeeded but printed no JSON object.
  // Callers must test it before use. It is taken before text is moved from.
  auto answer = last_json_object(text);
  return {std::move(answer), std::move(text)};
}

std::string PythonInstallation::base_interpreter() const {
  // A base_prefix of "/usr" gives "/usr/bin/python3"; whether that file exists is left to the
  // caller.
  return (std::filesystem::path(base_prefix) / "bin" / "python3").string();
}

std::optional<PythonInstallation> current_python_installation() {
  static std::mutex mutex;
  static std::map<std::string, std::optional<PythonInstallation>> cache;
  const char* path_env = std::getenv("PATH");
  // PATH decides which python3 is found, so it is the cache key: a changed PATH leads to a new
  // probe. An unset PATH shares the entry of an empty one.
  const std::string key = path_env ? path_env : "";
  // The lock is held during the probe as well, so threads asking at the same time wait for one
  // probe instead of starting several.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::optional<PythonInstallation> found;
  const CommandResult probe =
      environment::run_command({"python3", "-c", std::string(embedded::base_interpreter_probe_py)}, 15);
  if (probe.returncode == 0) {
    const auto lines = common::splitlines(probe.stdout_text);
    // Exactly two non-blank lines are accepted; any other shape counts as no installation found.
    if (lines.size() == 2 && !common::strip(lines[0]).empty() && !common::strip(lines[1]).empty()) {
      found = PythonInstallation{common::strip(lines[0]), common::strip(lines[1])};
    }
  }
  // A failed probe is stored too and is not repeated for the same PATH while the process lives.
  cache.emplace(key, found);
  return found;
}

JsonAnswer run_python_json_with_base_fallback(const std::string& node_id, const ConfigView& config,
                                              std::string_view script, std::int64_t timeout,
                                              const BaseFallbackOptions& options) {
  // The first answer is the default: every condition below that does not hold returns it
  // unchanged. The retry is for a local node whose payload answered "skip" with one of the listed
  // summaries.
  JsonAnswer first = run_python_json(node_id, config, script, timeout);
  if (!environment::is_local_node(node_id)) return first;
  if (!options.retry_skip_summaries || options.retry_skip_summaries->empty()) return first;
  if (!first.answer) return first;
  const common::Json& answer = *first.answer;
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string() || status->get_ref<const std::string&>() != "skip") {
    return first;
  }
  std::string summary;
  if (const auto it = answer.find("summary"); it != answer.end()) {
    // The summary as text: a string as it is, anything else in its JSON form.
    summary = it->is_string() ? it->get<std::string>() : common::dumps(*it);
  }
  // The summary must match a listed one in full, not in part. An answer without a summary is
  // looked up as an empty string.
  if (!options.retry_skip_summaries->count(summary)) return first;

  const auto installation = current_python_installation();
  if (!installation) return first;
  const std::string base = installation->base_interpreter();
  // The error_code overload reports trouble with the path as "not there" instead of throwing.
  std::error_code ec;
  if (!std::filesystem::exists(base, ec)) return first;
  // Running the same interpreter again would only repeat the first attempt.
  if (base == installation->executable) return first;

  // The script is passed as an argument and not through a here-document, so the rule about "PY"
  // lines does not apply to this run.
  const CommandResult second = environment::run_command({base, "-c", common::strip(script)}, timeout);
  std::string text = combined_output(second);
  // A retry that fails, prints nothing or holds no JSON object is dropped in favour of the first
  // answer. One that does answer replaces it, even if it says "skip" again.
  if (second.returncode != 0 || text.empty()) return first;
  auto retried = last_json_object(text);
  if (!retried) return first;
  return {std::move(retried), std::move(text)};
}

// ---- Executables and GPU inventory ----------------------------------------------------------

std::string discovery_script(const std::vector<std::string>& candidates) {
  // Builds a script that tries the candidates in their given order, prints the first hit and
  // stops, so preferred names belong at the front. A candidate with a slash is tested as an
  // executable path; a bare name is looked up by the shell. With no hit, or no candidates, it
  // exits with 1.
  std::string script;
  for (const auto& candidate : candidates) {
    const std::string q = common::shell_quote(candidate);
    if (candidate.find('/') != std::string::npos) {
      script += "if [ -x " + q + " ]; then echo " + q + "; exit 0; fi\n";
    } else {
      // "--" keeps a name such as "-v" from being read as an option of `command` (which would
      // succeed without printing anything and pass a banner line off as the answer).
      script += "if command -v -- " + q + " >/dev/null 2>&1; then command -v -- " + q + "; exit 0; fi\n";
    }
  }
  script += "exit 1";
  return script;
}

std::optional<std::string> discover_executable(const std::string& node_id, const ConfigView& config,
                                               const std::vector<std::string>& candidates, std::int64_t timeout) {
  const CommandResult result = run_node_shell_checked(node_id, config, discovery_script(candidates), timeout);
  if (result.returncode != 0) return std::nullopt;
  const std::string out = common::strip(result.stdout_text);
  if (out.empty()) return std::nullopt;
  const auto lines = common::splitlines(out);
  // The script prints its answer last, so the last line is taken and anything a login shell
  // printed before it is ignored.
  std::string last = common::strip(lines.back());
  if (last.empty()) return std::nullopt;
  return last;
}

std::vector<common::Json> parse_inventory_rows(std::string_view output) {
  std::vector<common::Json> rows;
  std::size_t start = 0;
  while (start < output.size()) {
    // Lines may end in "\n", "\r" or "\r\n".
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // Takes "\r\n" as one line end, so the "\n" does not produce an empty line of its own.
    if (end < output.size() && output[end] == '\r' && start < output.size() && output[start] == '\n') ++start;

    std::vector<std::string> fields = common::split(line, ",");
    // Five columns are needed: index, name, temperature, driver version and bus id. Shorter lines
    // are skipped and further columns are ignored.
    if (fields.size() < 5) continue;
    for (auto& f : fields) f = common::strip(f);
    const auto index = common::parse_int(fields[0]);
    if (!index) continue;  // not a GPU line (a warning that happens to hold commas)
    common::Json row = common::Json::object();
    row["index"] = *index;
    row["name"] = fields[1];
    // A temperature that does not parse becomes null and the row is kept, as the GPU is there even
    // if its sensor gives no reading.
    if (const auto temperature = common::parse_real(fields[2]); temperature && !fields[2].empty()) {
      row["temperature_c"] = *temperature;
    } else {
      row["temperature_c"] = nullptr;
    }
    // Empty text becomes null, so readers can tell a missing value from a real one.
    row["driver_version"] = fields[3].empty() ? common::Json(nullptr) : common::Json(fields[3]);
    row["pci_bus_id"] = fields[4].empty() ? common::Json(nullptr) : common::Json(fields[4]);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

constexpr std::size_t kInventoryReasonLimit = 200;

// Whether a failed inventory query got as far as the node's own shell: its exit status is the
// shell's (127: no such command, 126: not executable) or nvidia-smi's own (2 to 125: no driver,
// no device, ...). 1 is also what a refused route, a time-out or srun's own failure gives, 255
// what ssh gives when it cannot connect, a negative status a signal: those are no answer.
bool query_ran_on_node(std::int64_t returncode) { return returncode >= 2 && returncode <= 127; }

}  // namespace

NodeInventory inventory_for_node(const std::string& node_id, const ConfigView& config) {
  // Three outcomes are kept apart: "skip" when the node could not be asked, "error" when the query
  // met trouble on the node, and rows in "gpus". On the local node an error and rows can appear
  // together, because problems do not stop the GPUs that were read from being listed.
  NodeInventory inventory;
  if (environment::is_local_node(node_id)) {
    environment::GpuInventoryReport report = environment::read_gpu_inventory();
    if (!report.problems.empty()) {
      inventory.error = common::terminal_line(common::join(report.problems, "; "), kInventoryReasonLimit);
    }
    // Local rows get the same keys as those from parse_inventory_rows, so callers need not know
    // which route was used.
    for (const auto& gpu : report.gpus) {
      common::Json row = common::Json::object();
      row["index"] = gpu.index;
      row["name"] = gpu.name;
      row["temperature_c"] = gpu.temperature_c ? common::Json(*gpu.temperature_c) : common::Json(nullptr);
      row["driver_version"] = gpu.driver_version ? common::Json(*gpu.driver_version) : common::Json(nullptr);
      row["pci_bus_id"] = gpu.pci_bus_id ? common::Json(*gpu.pci_bus_id) : common::Json(nullptr);
      inventory.gpus.push_back(std::move(row));
    }
    return inventory;
  }
  const CommandResult result =
      environment::run_node_shell(node_id, config, std::string(kRemoteInventoryCommand), kRemoteInventoryTimeout);
  if (result.returncode != 0 && !query_ran_on_node(result.returncode)) {
    const std::string& value =
        !result.stderr_text.empty() ? result.stderr_text : (!result.stdout_text.empty() ? result.stdout_text : node_id);
    inventory.skip = kRemoteInventoryFailed.result(value);
    return inventory;
  }
  if (result.returncode != 0) {
    // The node's shell ran the query and nvidia-smi is missing or failed (no driver, no device):
    // the node shows no GPU, as this host's inventory does then.
    const std::string& said = !result.stderr_text.empty() ? result.stderr_text : result.stdout_text;
    // The message is cleaned and shortened before the emptiness test, so output that comes down to
    // nothing still gets the status text below.
    std::string reason = common::terminal_line(common::strip(common::plain_shell_error(said)), kInventoryReasonLimit);
    if (reason.empty()) reason = "nvidia-smi exited with status " + std::to_string(result.returncode);
    inventory.error = std::move(reason);
    return inventory;
  }
  // Status 0 without a readable row leaves the list empty with neither error nor skip set.
  inventory.gpus = parse_inventory_rows(result.stdout_text);
  return inventory;
}

}  // namespace corvane::qualification

namespace corvane::checks {

InventoryOnce::InventoryOnce(Query query) : query_(std::move(query)) {}

// The lambda owns copies of the node id and the configuration, so the object can outlive the
// caller's arguments; the view is made from the owned copy when the query runs.
InventoryOnce::InventoryOnce(std::string node_id, common::Json config)
    : query_([node_id = std::move(node_id), config = std::move(config)] {
        return qualification::inventory_for_node(node_id, qualification::ConfigView(config));
      }) {}

qualification::NodeInventory InventoryOnce::get() {
  // Callers that arrive during the query wait here and then receive the same stored inventory.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!asked_) {
    // Set before the query so that one that throws also counts as asked and is not run again.
    asked_ = true;
    try {
      inventory_ = query_();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  // A stored exception is thrown again on every call, so later callers see the same failure as the
  // first and not an empty inventory.
  if (error_) std::rethrow_exception(error_);
  return inventory_;
}

}  // namespace corvane::checks

namespace corvane::qualification {

NodeInventory inventory_of(const std::string& node_id, const ConfigView& config, InventoryOnce* shared) {
  // Without a shared object each call makes a fresh query.
  return shared ? shared->get() : inventory_for_node(node_id, config);
}

// ---- NUMA-bound probe -----------------------------------------------------------------------

std::string numa_command(std::string_view numactl, std::string_view script, std::int64_t numa_node) {
  const std::string n = std::to_string(numa_node);
  // Processor and memory are bound to the same NUMA node, so the payload runs on that node's cores
  // with memory from that node. The numactl path is quoted, as it may hold spaces.
  return heredoc_command(common::shell_quote(numactl) + " --cpunodebind=" + n + " --membind=" + n + " python3", script);
}

std::optional<common::Json> NumaProbeRunner::operator()(std::int64_t numa_node) const {
  const std::string command = numa_command(numactl, script, numa_node);
  // Floor division, as the callers' budgets are split in two whole halves.
  const std::int64_t half = timeout >= 0 ? timeout / 2 : -((-timeout + 1) / 2);
  const CommandResult result = run_node_shell_checked(node_id, config, command, half);
  const std::string text = combined_output(result);
  // A failed run, empty output and output without a JSON object all come back as nullopt, so the
  // caller cannot tell them apart.
  if (result.returncode != 0 || text.empty()) return std::nullopt;
  return last_json_object(text);
}

// ---- Fixed outcomes -------------------------------------------------------------------------

CheckResult FixedOutcome::result(std::string value, common::Json details) const {
  // Joins the constant parts of an outcome with the value and details of one run. The texts are
  // copied into strings, so the result does not depend on the outcome object.
  CheckResult r;
  r.name = std::string(name);
  r.stage = std::string(stage);
  r.status = std::string(status);
  r.summary = std::string(summary);
  r.value = std::move(value);
  r.details = std::move(details);
  return r;
}

}  // namespace corvane::qualification
