#pragma once
// How checks reach a node: the shell seam every check goes through, the kernel-log reader,
// the Python payload protocol (here-document transport, JSON answers, base-interpreter
// retry), executable discovery, the per-node GPU inventory and the NUMA-bound probe runner.
//
// None of these raise for what happens on the node: failures come back as return codes,
// absent answers or the fixed SKIP results below. They do raise for a payload that cannot be
// sent safely (PayloadError) and let configuration errors of the node runner through.
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "environment/config.hpp"
#include "environment/records.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification {

using environment::CommandResult;
using environment::ConfigView;

// A payload that cannot travel in the here-document: it holds a line that is exactly "PY",
// which would end the document early and hand the rest of the program to the shell.
struct PayloadError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// ---- Shell seam and kernel log --------------------------------------------------------------

inline constexpr std::int64_t kNodeShellTimeout = 30;

// The one way checks run command text on a node: environment::run_node_shell with the same
// arguments, its result returned unchanged (local host, ssh or srun by remote.mode).
CommandResult run_node_shell_checked(const std::string& node_id, const ConfigView& config, const std::string& command,
                                     std::int64_t timeout = kNodeShellTimeout);

// "dmesg 2>/dev/null || sudo -n dmesg 2>/dev/null || true"; with a non-empty filter
// "(<that>) | grep -Ei <filter shell-quoted> || true" ("-e " before a filter that begins with "-").
std::string dmesg_command(const std::optional<std::string>& grep_expr = std::nullopt);

// The kernel log of the node, optionally filtered by a case-insensitive extended regular
// expression. The command always exits 0 on the node; a non-zero return code means the
// runner could not run it at all.
CommandResult run_dmesg_shell(const std::string& node_id, const ConfigView& config,
                              const std::optional<std::string>& grep_expr = std::nullopt,
                              std::int64_t timeout = kNodeShellTimeout);

// ---- Python payloads ------------------------------------------------------------------------

inline constexpr std::int64_t kRemotePythonTimeout = 30;
inline constexpr std::int64_t kPythonJsonTimeout = 60;
// Text of a JSON answer pair for a failed run that printed nothing.
inline constexpr std::string_view kPythonExecutionFailed = "python execution failed";

// "python3 - <<'PY'\n" + stripped script + "\nPY". Throws PayloadError when a line of the
// stripped script is exactly "PY".
std::string heredoc_command(std::string_view script);

// `prefix` + " - <<'PY'\n" + stripped script + "\nPY", for callers that put something other
// than a bare "python3" before the document ("numactl ... python3"). Throws PayloadError as above.
std::string heredoc_command(std::string_view prefix, std::string_view script);

// Standard output then standard error, the non-empty ones joined by "\n", stripped.
std::string combined_output(const CommandResult& result);

// The last line of `text` (Python line breaks, each line stripped, empty lines dropped) that
// parses on its own as a JSON object (NaN / Infinity accepted); nullopt when none does. Lines
// that cannot be an object (not starting with "{" and ending with "}") are passed over without
// parsing, so long outputs cost linear time.
std::optional<common::Json> last_json_object(std::string_view text);

// (answer object or nullopt, combined output text of the run the answer came from).
struct JsonAnswer {
  std::optional<common::Json> answer{};
  std::string text{};
};

// Sends the payload through environment::run_node_shell. Return code 0: its standard output
// (possibly empty). Otherwise the "remote_python" SKIP result, value = stderr, else stdout,
// else the node id.
std::variant<std::string, CheckResult> remote_python(const std::string& node_id, const ConfigView& config,
                                                     std::string_view script,
                                                     std::int64_t timeout = kRemotePythonTimeout);

// Sends the payload through run_node_shell_checked. A non-zero return code or no output gives
// no answer (text: the combined output, or "python execution failed" when empty); otherwise
// the answer is last_json_object of the combined output.
JsonAnswer run_python_json(const std::string& node_id, const ConfigView& config, std::string_view script,
                           std::int64_t timeout = kPythonJsonTimeout);

struct BaseFallbackOptions {
  // Skip summaries that earn a second run under the base interpreter; absent or empty: never.
  std::optional<std::set<std::string>> retry_skip_summaries{};
};

// run_python_json, and on this host only, when the answer is {"status": "skip"} with a
// summary in the retry set, one more run of the payload as [base interpreter, "-c", script]
// (no shell, same time-out) whose last object line, if any, replaces the first answer
// together with that run's combined output. Every failure of the second run keeps the first pair.
JsonAnswer run_python_json_with_base_fallback(const std::string& node_id, const ConfigView& config,
                                              std::string_view script, std::int64_t timeout = kPythonJsonTimeout,
                                              const BaseFallbackOptions& options = {});

// The python3 found on this process's PATH, as it describes itself.
struct PythonInstallation {
  std::string executable{};              // sys.executable
  std::string base_prefix{};             // sys.base_prefix: the installation a virtual environment came from
  std::string base_interpreter() const;  // <base_prefix>/bin/python3
};

// Asks the python3 on PATH once per PATH value and remembers the answer for the process;
// nullopt when it cannot be asked (no python3, failure, unreadable answer).
std::optional<PythonInstallation> current_python_installation();

// ---- Executables and GPU inventory ----------------------------------------------------------

inline constexpr std::int64_t kDiscoveryTimeout = 15;

// One line per candidate, then "exit 1", joined by "\n". A candidate holding "/" gets
// `if [ -x Q ]; then echo Q; exit 0; fi`, any other `if command -v -- Q >/dev/null 2>&1; then
// command -v -- Q; exit 0; fi` (Q the shell-quoted candidate).
std::string discovery_script(const std::vector<std::string>& candidates);

// The first usable candidate on the node: the path itself for a path, what `command -v`
// prints for a name; nullopt when none is usable or the node cannot be asked. The last line
// of the output counts, so a login banner before it does no harm.
std::optional<std::string> discover_executable(const std::string& node_id, const ConfigView& config,
                                               const std::vector<std::string>& candidates,
                                               std::int64_t timeout = kDiscoveryTimeout);

inline constexpr std::string_view kRemoteInventoryCommand =
    "nvidia-smi --query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id --format=csv,noheader,nounits";
inline constexpr std::int64_t kRemoteInventoryTimeout = 20;

// GPU entries (maps with "index", "name", "temperature_c", "driver_version", "pci_bus_id"; the
// last three null when not reported) and, for a remote node that could not be asked, the
// "node_access" SKIP result with an empty list. A remote node whose shell ran the query but
// whose nvidia-smi is missing or failed has no GPU entries and `error`, why ("nvidia-smi not
// found", nvidia-smi's own first words): its GPUs are not visible, which is no reason to skip.
// On this host `error` says why an installed AMD tool gave no GPUs or no temperatures, when no
// other tool took its place (see environment::GpuInventoryReport).
struct NodeInventory {
  std::vector<common::Json> gpus{};
  std::optional<CheckResult> skip{};
  std::optional<std::string> error{};
};

// The rows of the remote query's output: lines split at every comma, fields stripped; lines of
// fewer than five fields, or whose first field is not an integer, are skipped; a third field
// that is not a number reads as null.
std::vector<common::Json> parse_inventory_rows(std::string_view output);

// This host: environment::read_gpu_inventory (nothing runs through the node shell, never a
// SKIP). Any other node: kRemoteInventoryCommand through environment::run_node_shell with 20 s;
// the SKIP only when the query did not reach the node's shell (see NodeInventory).
NodeInventory inventory_for_node(const std::string& node_id, const ConfigView& config);

}  // namespace corvane::qualification

namespace corvane::checks {

// The node's GPU inventory as one run sees it: the query runs at the first get(), and every
// later get() gives the same inventory again, or throws again what the query threw. A node run
// makes one and hands it to everything that reads the inventory, so the node is asked once per
// run however many checks judge the answer. Safe to share between threads.
// Declared in checks/base/base.hpp, whose check context carries it.
class InventoryOnce {
 public:
  using Query = std::function<qualification::NodeInventory()>;
  explicit InventoryOnce(Query query);
  // qualification::inventory_for_node(node_id, config), with its own copy of the configuration.
  InventoryOnce(std::string node_id, common::Json config);
  InventoryOnce(const InventoryOnce&) = delete;
  InventoryOnce& operator=(const InventoryOnce&) = delete;

  qualification::NodeInventory get();

 private:
  std::mutex mutex_;
  Query query_;
  bool asked_ = false;
  qualification::NodeInventory inventory_{};
  std::exception_ptr error_{};
};

}  // namespace corvane::checks

namespace corvane::qualification {

using checks::InventoryOnce;

// The shared inventory when there is one, else inventory_for_node(node_id, config).
NodeInventory inventory_of(const std::string& node_id, const ConfigView& config, InventoryOnce* shared);

// ---- NUMA-bound probe -----------------------------------------------------------------------

// <numactl quoted> --cpunodebind=N --membind=N python3 - <<'PY' ... PY. Throws PayloadError.
std::string numa_command(std::string_view numactl, std::string_view script, std::int64_t numa_node);

// Runs one probe program bound to one NUMA node at a time; made once, called per NUMA node.
struct NumaProbeRunner {
  std::string node_id{};
  common::Json config = common::Json::object();
  std::string numactl{};
  std::string script{};
  std::int64_t timeout = 240;  // each call gets half of it (floor division)

  // The probe's last JSON object line; nullopt when the run fails or prints none.
  std::optional<common::Json> operator()(std::int64_t numa_node) const;
};

// ---- Fixed outcomes -------------------------------------------------------------------------

// A check outcome fixed in the code: name, stage, status and summary. result() makes a new
// CheckResult of it, with a reading or error text and details where the check has them.
struct FixedOutcome {
  std::string_view name;
  std::string_view stage;
  std::string_view status;
  std::string_view summary;
  CheckResult result(std::string value = {}, common::Json details = common::Json::object()) const;
};

inline constexpr FixedOutcome kRemotePythonFailed{"remote_python", "system", "SKIP", "Remote python execution failed"};
inline constexpr FixedOutcome kRemoteInventoryFailed{"node_access", "system", "SKIP",
                                                     "Remote GPU inventory could not be collected"};

}  // namespace corvane::qualification
