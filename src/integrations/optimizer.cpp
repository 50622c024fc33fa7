/*
 * Turns a launch script and the registry's history into an ordered list of suggestions with
 * estimated GPU hours. optimize_target drives it: read_script loads the text, analyze_text applies
 * the fixed patterns and marker tests, and runtime_suggestions looks at the node rows and the
 * latest job. Both rule functions build their entries through make and keep no state between
 * calls; the only shared objects are the three compiled patterns. The registry is read only after
 * the script has been analysed, and it is written once, after the whole result map is built.
 */
#include "integrations/optimizer.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "registry/registry.hpp"

namespace corvane::integrations {

using common::Json;

namespace {

// RE2's \s leaves out \v and \x1c-\x1f, which count as whitespace in the written patterns.
constexpr std::string_view kSpace = "[\\t-\\r\\x1c-\\x1f ]";

// Each \s becomes a bracketed class of its own, so a written pattern may use \s only outside
// brackets, as the present three do.
std::string compiled_form(std::string_view pattern) { return common::replace_all(pattern, "\\s", kSpace); }

// A run of ASCII digits: its text without leading zeros ("0" for zeros only) and its value as a
// double. Runs of any length are read without overflow.
struct DigitRun {
  std::string digits;
  double value = 0.0;
};

DigitRun read_digits(std::string_view run) {
  // The loop stops before the last character, so "007" becomes "7" and "000" becomes "0". An empty
  // run stays empty and has the value 0.
  std::size_t first = 0;
  while (first + 1 < run.size() && run[first] == '0') ++first;
  DigitRun out{std::string(run.substr(first)), 0.0};
  out.value = std::strtod(out.digits.c_str(), nullptr);  // exact up to 2^53, nearest double above
  return out;
}

// Whether a digit run (without leading zeros) is greater than `limit`, compared exactly.
bool exceeds(const std::string& digits, std::int64_t limit) {
  // Digit runs carry no sign, so each of them is above a negative limit. Otherwise the longer
  // number is the larger, and with equal lengths text order is numeric order: "100" beats "32" by
  // length, "33" beats it by its last digit. This holds only because leading zeros were removed
  // beforehand.
  if (limit < 0) return true;
  const std::string bound = std::to_string(limit);
  if (digits.size() != bound.size()) return digits.size() > bound.size();
  return digits > bound;
}

// Larger files are not launch scripts; the limit keeps a wrong path from exhausting memory.
constexpr std::size_t kMaxScriptBytes = std::size_t{256} * 1024 * 1024;

// Only regular files are read, so a FIFO or device given as the script cannot hang the call.
std::string read_script(const std::filesystem::path& path) {
  std::string text;
  // The substr(12) below cuts off "cannot read ", which is 12 characters long. The message of
  // FileReadError has to keep that prefix, or the rewritten text loses the wrong part; a message
  // shorter than 12 characters would make substr throw std::out_of_range.
  try {
    text = common::read_regular_file(path, kMaxScriptBytes);
  } catch (const common::FileReadError& e) {
    // "cannot read PATH: reason" -> "cannot read script PATH: reason"
    throw ScriptReadError("cannot read script " + std::string(e.what()).substr(12));
  }
  if (!common::is_valid_utf8(text))
    throw ScriptReadError("cannot read script " + path.string() + ": it is not UTF-8 text");
  return text;
}

Suggestion make(std::string title, std::string detail, double hours, std::string_view category) {
  return Suggestion{std::move(title), std::move(detail), hours, std::string(category)};
}

// A missing key and a wrong type are reported by different exceptions, so callers can tell them
// apart. Booleans are tested first because JSON does not count them as numbers; null is refused
// like a string.
double trust_score_of(const Json& row) {
  if (!row.is_object()) throw std::invalid_argument("a node row is not a map");
  const auto it = row.find("trust_score");
  if (it == row.end()) throw MissingKeyError("trust_score", "a node row");
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (!it->is_number()) {
    throw std::invalid_argument("trust_score " + common::dumps(*it) + " of a node row is not a number");
  }
  return it->get<double>();
}

}  // namespace

Json Suggestion::to_json() const {
  Json map = Json::object();
  map["title"] = title;
  map["detail"] = detail;
  map["estimated_gpu_hours_saved"] = estimated_gpu_hours_saved;
  map["category"] = category;
  return map;
}

// The function-local static is built on the first call, and C++ makes that initialisation safe
// between threads. The other two accessors work the same way.
const common::Regex& sleep_pattern() {
  static const common::Regex pattern(compiled_form(kSleepPattern));
  return pattern;
}

const common::Regex& omp_pattern() {
  static const common::Regex pattern(compiled_form(kOmpPattern));
  return pattern;
}

const common::Regex& gpu_pattern() {
  static const common::Regex pattern(compiled_form(kGpuPattern));
  return pattern;
}

std::vector<Suggestion> analyze_text(std::string_view text, std::int64_t cpu_limit) {
  const std::vector<common::RegexMatch> sleeps = sleep_pattern().find_all(text);
  std::vector<Suggestion> out;
  // Beyond one entry per sleep, the rules below add at most four: threads, checkpointing,
  // precision and device list.
  out.reserve(sleeps.size() + 4);

  for (const common::RegexMatch& match : sleeps) {
    const DigitRun seconds = read_digits(match.str(1));
    // The estimate is seconds / 3600 * 8, rounded to two places: `sleep 900` gives 0.25 * 8 = 2.0
    // and `sleep 60` gives 0.13. The detail shows the number without leading zeros.
    out.push_back(make("Remove idle sleep before launch",
                       "Found `sleep " + seconds.digits +
                           "` in the script. If GPUs are already allocated, this burns expensive time before work "
                           "begins.",
                       common::round_half_even(seconds.value / 3600.0 * 8.0, 2), kStaticCategory));
  }

  // With the default limit of 32, a value of 64 is reported and 32 itself is not, since only a
  // strictly greater count exceeds the budget.
  if (const auto match = omp_pattern().search(text)) {
    const DigitRun threads = read_digits(match->str(1));
    if (exceeds(threads.digits, cpu_limit)) {
      out.push_back(make("Reduce OMP thread oversubscription",
                         "`OMP_NUM_THREADS=" + threads.digits + "` exceeds the assumed " + std::to_string(cpu_limit) +
                             " CPU budget and may cause dataloader contention.",
                         2.5, kStaticCategory));
    }
  }

  // The lower-case copy serves the marker tests only; the patterns run on the original text and
  // stay case-sensitive. A marker counts wherever it occurs, even inside a longer word.
  const std::string lowered = common::to_lower_ascii(text);
  if (lowered.find("checkpoint") == std::string::npos && lowered.find("save_interval") == std::string::npos) {
    out.push_back(make("Add explicit checkpointing",
                       "No checkpoint cadence was detected. Recovery is much harder if a node fails mid-run.", 6.0,
                       kStaticCategory));
  }
  // Both spellings are needed, because "bfloat16" does not contain "bf16".
  if (lowered.find("bf16") == std::string::npos && lowered.find("bfloat16") == std::string::npos) {
    out.push_back(make("Check mixed precision configuration",
                       "No BF16 or bfloat16 markers were found. Modern H100-class hardware usually expects mixed "
                       "precision for good throughput.",
                       4.0, kStaticCategory));
  }

  // A comma in the captured value marks a list: `CUDA_VISIBLE_DEVICES=0,1` qualifies,
  // `--gres=gpu:8` does not. The first list ends the search, so this advice appears at most once.
  bool device_list = false;
  for (const common::RegexMatch& match : gpu_pattern().find_all(text)) {
    if (match.str(1).find(',') != std::string::npos) {
      device_list = true;
      break;
    }
  }
  if (device_list) {
    out.push_back(make("Validate GPU request versus actual rank count",
                       "The script mixes explicit device lists and scheduler GPU settings. That pattern often causes "
                       "silent underutilization.",
                       1.5, kStaticCategory));
  }
  return out;
}

std::vector<Suggestion> analyze_script(const std::filesystem::path& path, std::int64_t cpu_limit) {
  const std::string text = read_script(path);
  return analyze_text(text, cpu_limit);
}

std::vector<Suggestion> runtime_suggestions(const std::optional<Json>& job, const std::vector<Json>& node_rows) {
  std::vector<Suggestion> out;
  std::size_t low_trust = 0;
  for (const Json& row : node_rows) {
    // The comparison is strict, so a score of exactly 0.7 is not low. A bad row throws here and
    // ends the call without partial advice.
    if (trust_score_of(row) < kLowTrustThreshold) ++low_trust;
  }
  if (low_trust > 0) {
    out.push_back(make("Exclude low-trust nodes from the next run",
                       std::to_string(low_trust) +
                           " nodes are below the suspect threshold. Use `corvane exclude-list --format slurm` before "
                           "the next launch.",
                       3.0, kRuntimeCategory));
  }
  // The type of "status" is checked before it is read, because converting a non-string would
  // throw; such a status simply gives no advice.
  if (job && job->is_object() && !job->empty()) {
    const auto status = job->find("status");
    if (status != job->end() && status->is_string() && status->get<std::string>() == "failed") {
      out.push_back(make("Enable confirm or auto recovery",
                         "The latest job ended in failure. V2 recovery mode can prepare or execute checkpoint, drain, "
                         "and relaunch flows automatically.",
                         5.5, kRuntimeCategory));
    }
  }
  return out;
}

Json optimize_target(const std::filesystem::path& path, registry::TrustRegistry& registry) {
  std::vector<Suggestion> suggestions = analyze_script(path, kDefaultCpuLimit);

  // Without a latest job, `job` stays empty and the failure rule is skipped; node trust is still
  // judged.
  const std::optional<registry::JobRecord> latest = registry.latest_job();
  std::optional<Json> job;
  if (latest) job = latest->to_json();
  std::vector<Json> rows;
  for (const registry::NodeRecord& node : registry.list_nodes()) rows.push_back(node.to_json());
  // Runtime advice is appended after the static advice, and the summary count covers both.
  const std::vector<Suggestion> runtime = runtime_suggestions(job, rows);
  suggestions.insert(suggestions.end(), runtime.begin(), runtime.end());

  Json result = Json::object();
  result["target"] = path.string();
  result["summary"] = suggestions.empty()
                          ? std::string("No obvious optimization issues found.")
                          : "Found " + std::to_string(suggestions.size()) + " optimization opportunities.";
  Json list = Json::array();
  for (const Suggestion& suggestion : suggestions) list.push_back(suggestion.to_json());
  result["suggestions"] = std::move(list);

  // The values are taken back out of `result`, so the registry gets the same target, summary and
  // suggestions as the caller. Recording comes last so that an earlier exception leaves no entry.
  registry.record_optimizer_run(result["target"].get<std::string>(), std::string(kScriptRunKind),
                                result["summary"].get<std::string>(), result["suggestions"]);
  return result;
}

}  // namespace corvane::integrations
