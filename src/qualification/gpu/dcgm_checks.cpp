// DCGM access (discovery with the host engine ensured) and the DCGM diagnostic at levels 3 -> 2 -> 1.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/dcgm.hpp"
#include "environment/node.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::gpu {

namespace {

using common::Json;
using environment::get_int;
using environment::require_section;

// Name, stage, status and summary are fixed per outcome; result() adds the text that varies from
// run to run.
constexpr FixedOutcome kAccessMissing{"dcgm_access", "gpu", "SKIP", "DCGM not installed on this node"};
constexpr FixedOutcome kAccessUnavailable{"dcgm_access", "gpu", "WARN", "DCGM CLI unavailable"};
constexpr FixedOutcome kAccessOk{"dcgm_access", "gpu", "PASS", "DCGM discovery succeeded"};

// Of these four, kDiagNonJson is decided inside a single level and stops the descent; kDiagCuda
// and kDiagIncomplete are chosen only after every level has left a note.
constexpr FixedOutcome kDiagMissing{"dcgm_diag", "gpu", "SKIP", "DCGM diagnostics unavailable"};
constexpr FixedOutcome kDiagNonJson{"dcgm_diag", "gpu", "WARN", "DCGM diagnostic returned non-JSON output"};
constexpr FixedOutcome kDiagCuda{"dcgm_diag", "gpu", "SKIP",
                                 "Installed DCGM build does not support this host CUDA version"};
constexpr FixedOutcome kDiagIncomplete{"dcgm_diag", "gpu", "WARN", "DCGM diagnostic could not complete"};

// Compared with lower-cased output, so entries must be lower case. A match in non-JSON output
// turns it into a note and lets the next level run, instead of ending the check with kDiagNonJson.
constexpr std::string_view kMarkers[] = {"not supported", "not configured", "error"};

// Empty text splits into no lines, and front() on an empty vector would be undefined, hence the
// test.
std::string first_line_stripped(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(text);
  return lines.empty() ? std::string() : common::strip(lines.front());
}

// A note for a truthy runtime_error value: the text itself, anything else as JSON text.
std::string note_text(const Json& value) { return value.is_string() ? value.get<std::string>() : common::dumps(value); }

}  // namespace

// Both targets stay unset for the local node and are set together for a remote one, so one pair of
// calls serves both cases. Looking for dcgmi first separates a node without DCGM (SKIP) from one
// where discovery fails (WARN). The timeout is passed to the discovery only.
CheckResult check_dcgm_access(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  std::optional<std::string> target_node;
  std::optional<ConfigView> target_config;
  if (!environment::is_local_node(node_id)) {
    target_node = node_id;
    target_config = config;
  }
  if (!environment::shell_command_exists("dcgmi", target_node, target_config)) {
    return kAccessMissing.result("dcgmi not found");
  }
  return dcgm_access_result(
      environment::run_dcgm_discovery(target_node, target_config, {.ensure_hostengine = true, .timeout = timeout}),
      node_id);
}

CheckResult dcgm_access_result(const CommandResult& result, const std::string& node_id) {
  // An exit status of 0 with nothing on standard output counts as a failure too, which also means
  // the PASS below always has text to take a line from.
  if (result.returncode != 0 || result.stdout_text.empty()) {
    // The most telling text available becomes the value: standard error, then standard output,
    // then a sentence made here. With both streams empty and exit status 3 on node7 it reads
    // "dcgmi exit status 3 on node7".
    return kAccessUnavailable.result(!result.stderr_text.empty()   ? common::plain_shell_error(result.stderr_text)
                                     : !result.stdout_text.empty() ? result.stdout_text
                                     : result.returncode == 0
                                         ? "no output from dcgmi discovery on " + node_id
                                         : "dcgmi exit status " + std::to_string(result.returncode) + " on " + node_id);
  }
  return kAccessOk.result(first_line_stripped(result.stdout_text));
}

std::string dcgm_diag_command(std::int64_t level, std::int64_t timeout, std::int64_t expected_gpu_count) {
  std::string command = environment::dcgm_discovery_command({.ensure_hostengine = true});
  // Silencing keeps the discovery listing out of the output that is later parsed as JSON, and "||
  // true" discards its exit status, so a failed listing does not stand in the way of the
  // diagnostic. The newline makes the diagnostic a command of its own.
  command += " >/dev/null 2>&1 || true\n";
  command += "dcgmi diag -r " + std::to_string(level) + " -j -t " + std::to_string(timeout);
  // Indices are taken to run from 0 without gaps: a count of 4 gives " --gpuList 0,1,2,3".
  if (expected_gpu_count > 0) {
    command += " --gpuList ";
    for (std::int64_t i = 0; i < expected_gpu_count; ++i) {
      if (i != 0) command += ",";
      command += std::to_string(i);
    }
  }
  return command;
}

// Runs the levels from the most thorough down and stops at the first one that decides anything;
// the notes of the undecided ones are merged into a single result.
std::vector<CheckResult> check_dcgm_diag(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const bool present = environment::is_local_node(node_id)
                           ? environment::shell_command_exists("dcgmi")
                           : environment::shell_command_exists("dcgmi", node_id, config);
  if (!present) return {kDiagMissing.result("dcgmi missing")};

  // Read only after dcgmi was found, so a node without it gets its SKIP even when the
  // configuration has no cluster section, which would throw here. The default of 0 leaves out the
  // GPU list.
  const std::int64_t expected = get_int(require_section(config, "cluster"), "expected_gpu_count", 0);
  std::vector<std::string> notes;
  for (const std::int64_t level : kDcgmDiagLevels) {
    // The same timeout goes to dcgmi as its -t option and to the shell run around it, and each
    // level gets it in full.
    DcgmLevelOutcome outcome = dcgm_diag_level_result(
        run_node_shell_checked(node_id, config, dcgm_diag_command(level, timeout, expected), timeout), level);
    // An outcome carries either results or a note, so empty results mean that the note is set and
    // a lower level is worth trying.
    if (!outcome.results.empty()) return std::move(outcome.results);
    notes.push_back(std::move(outcome.note));
  }
  return {dcgm_diag_notes_result(notes)};
}

// Judges by the output alone; the exit status is not looked at. Returned results end the descent
// in check_dcgm_diag, a returned note continues it.
DcgmLevelOutcome dcgm_diag_level_result(const CommandResult& result, std::int64_t level) {
  const std::string level_text = std::to_string(level);
  // Standard error is consulted only when standard output is empty, so messages there can't spoil
  // a JSON document.
  const std::string& output = !result.stdout_text.empty() ? result.stdout_text : result.stderr_text;
  if (output.empty()) return {.note = "level " + level_text + ": no output"};
  const std::optional<Json> document = common::try_parse_json(output);
  if (!document) {
    const std::string lowered = common::to_lower_ascii(output);
    const bool marked = std::any_of(std::begin(kMarkers), std::end(kMarkers),
                                    [&](std::string_view m) { return common::contains(lowered, m); });
    if (!marked) return {.results = {kDiagNonJson.result(first_line_stripped(output))}};
    return {.note = first_line_stripped(output)};
  }
  // Points into `document`, which outlives it. Without a known title the whole document serves as
  // the section.
  const Json* section = &*document;
  if (document->is_object()) {
    // DCGM 3 names its document "DCGM GPU Diagnostic", DCGM 4 "DCGM Diagnostic".
    for (const char* key : {"DCGM GPU Diagnostic", "DCGM Diagnostic"}) {
      if (const auto it = document->find(key); it != document->end()) {
        section = &*it;
        break;
      }
    }
  }
  if (section->is_object()) {
    // A truthy runtime_error outweighs any status entries in the same document: the level yields a
    // note and no sub-test results.
    const auto error = section->find("runtime_error");
    if (error != section->end() && common::is_truthy(*error)) return {.note = note_text(*error)};
  }
  // Walks the whole document, not just the section, so status objects outside the titled part are
  // reported as well.
  const std::vector<DcgmStatusEntry> entries = walk_dcgm_statuses(*document);
  if (entries.empty()) return {.note = "level " + level_text + ": diagnostic JSON did not expose sub-tests"};
  DcgmLevelOutcome outcome;
  outcome.results.reserve(entries.size());
  for (const DcgmStatusEntry& entry : entries) {
    const std::string word = common::to_lower_ascii(common::strip(entry.status));
    // A status word that dcgm_status does not recognise becomes WARN, so an unfamiliar answer
    // neither passes nor fails the node.
    const std::string status(dcgm_status(word).value_or(kStatusWarn));
    CheckResult r;
    // The name is reduced to an identifier while summary and value keep the original spelling:
    // test "PCIe Bandwidth" on GPU 0 is named "dcgm_pcie_bandwidth_gpu0" and has the value
    // "gpu=0". Without a GPU id the suffix is dropped and the test name is the value.
    r.name = "dcgm_" + sanitize_dcgm_name(entry.test_name);
    if (entry.gpu_id) r.name += "_gpu" + *entry.gpu_id;
    r.stage = std::string(kStageGpu);
    r.status = status;
    r.summary = "DCGM " + entry.test_name + " " + common::to_lower_ascii(status);
    r.value = entry.gpu_id ? "gpu=" + *entry.gpu_id : entry.test_name;
    // Records which level decided. As a numeric metric it also takes part in the fleet percentile
    // ranking.
    r.details = Json{{"metrics", Json{{"dcgm_level", static_cast<double>(level)}}}};
    outcome.results.push_back(std::move(r));
  }
  return outcome;
}

// Repeated notes are dropped and first occurrences keep their order, so the notes X, Y, X give "X
// | Y". Notes that carry a level number differ and all stay.
CheckResult dcgm_diag_notes_result(const std::vector<std::string>& notes) {
  std::vector<std::string> unique;
  for (const std::string& note : notes) {
    if (std::find(unique.begin(), unique.end(), note) == unique.end()) unique.push_back(note);
  }
  const std::string message = common::join(unique, " | ");
  // One level naming the CUDA mismatch is enough to make the whole check a SKIP. Only the
  // comparison is lower-cased; the reported message keeps its case.
  if (common::contains(common::to_lower_ascii(message), "unsupported cuda version")) return kDiagCuda.result(message);
  return kDiagIncomplete.result(message);
}

}  // namespace corvane::qualification::gpu
