// The launch-script optimizer: the static rules over script texts, the runtime advice, the
// recorded run, and `corvane optimize`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "integrations/cli/commands.hpp"
#include "integrations/optimizer.hpp"
#include "registry/registry.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::integrations::optimizer_test {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::HasSubstr;
using testing_support::TempDir;

// The titles must match the optimizer's text to the letter. The first two also steer brief(),
// which compares them with a suggestion's title to decide whether its detail is added.
constexpr const char* kSleepTitle = "Remove idle sleep before launch";
constexpr const char* kOmpTitle = "Reduce OMP thread oversubscription";
constexpr const char* kCheckpointTitle = "Add explicit checkpointing";
constexpr const char* kPrecisionTitle = "Check mixed precision configuration";
constexpr const char* kGpuTitle = "Validate GPU request versus actual rank count";
constexpr const char* kLowTrustTitle = "Exclude low-trust nodes from the next run";
constexpr const char* kRecoveryTitle = "Enable confirm or auto recovery";

// Both markers, so that only the rule under test speaks.
constexpr const char* kMarked = "\n# checkpoint every 500 steps, bf16\n";

// A suggestion in short form: title and estimate, and the detail where it carries a value.
std::string brief(const Suggestion& s) {
  // float_repr keeps the decimal point of whole numbers, so an estimate of 6 hours reads "6.0" in
  // the expected strings.
  std::string out = s.title + " " + common::float_repr(s.estimated_gpu_hours_saved);
  if (s.title == kSleepTitle || s.title == kOmpTitle) out += " | " + s.detail;
  return out;
}

// Seconds and hours are passed as text, so that a case can state the exact digits quoted in the
// detail: `sleep 007` is quoted as 7, and a number too long for 64 bits keeps all its digits.
std::string sleep_brief(const std::string& seconds, const std::string& hours) {
  return std::string(kSleepTitle) + " " + hours + " | Found `sleep " + seconds +
         "` in the script. If GPUs are already allocated, this burns expensive time before work begins.";
}

// The default budget is the one reported under kDefaultCpuLimit. The one case with another limit,
// 128, expects no suggestion and so needs no other budget text.
std::string omp_brief(const std::string& threads, const std::string& budget = "32") {
  return std::string(kOmpTitle) + " 2.5 | `OMP_NUM_THREADS=" + threads + "` exceeds the assumed " + budget +
         " CPU budget and may cause dataloader contention.";
}

// Script order and duplicates are kept, so comparing the result with a list also checks the number
// and order of suggestions.
std::vector<std::string> briefs(const std::vector<Suggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(brief(s));
  return out;
}

// Each row gives a script and the exact list of suggestions it must produce. An empty list means
// that no rule may fire, so near misses are tested as strictly as matches.
TEST(AnalyzeScript, RulesOverScriptTexts) {
  // These two suggestions come from something absent from the script, which is why even an empty
  // text gets both.
  const std::string ckpt = std::string(kCheckpointTitle) + " 6.0";
  const std::string bf16 = std::string(kPrecisionTitle) + " 4.0";
  const std::string gpu = std::string(kGpuTitle) + " 1.5";
  struct Case {
    std::string text;
    std::vector<std::string> expected;
    // Rows that leave this out get the default limit. Only the row with 128 sets it, to show that
    // 64 threads are fine under a larger budget.
    std::int64_t cpu_limit = kDefaultCpuLimit;
  };
  // The sleep estimates follow seconds / 450, rounded to two places: 3600 gives 8.0, 60 gives
  // 0.1333 and so 0.13, and 1 gives 0.0022 and so 0.0, which is still reported. Only the leading
  // whole digits count: `30m` is read as 30 and `1.5` as 1. The word must be lower case, stand
  // alone and be followed by white space, so `nosleep 30` and `time.sleep(5)` give nothing.
  const std::vector<Case> cases = {
      {"", {ckpt, bf16}},
      // Idle sleeps: one suggestion each, in script order, estimates to two places.
      {std::string("sleep 3600") + kMarked, {sleep_brief("3600", "8.0")}},
      {std::string("sleep 900") + kMarked, {sleep_brief("900", "2.0")}},
      {std::string("sleep 60") + kMarked, {sleep_brief("60", "0.13")}},
      {std::string("sleep 30") + kMarked, {sleep_brief("30", "0.07")}},
      {std::string("sleep 5") + kMarked, {sleep_brief("5", "0.01")}},
      {std::string("sleep 1\nsleep 0") + kMarked, {sleep_brief("1", "0.0"), sleep_brief("0", "0.0")}},
      {std::string("sleep 007") + kMarked, {sleep_brief("7", "0.02")}},
      {std::string("sleep 30m; sleep 1.5") + kMarked, {sleep_brief("30", "0.07"), sleep_brief("1", "0.0")}},
      {std::string("sleep\n\t 60 && sleep\v5") + kMarked, {sleep_brief("60", "0.13"), sleep_brief("5", "0.01")}},
      {std::string("Sleep 30\nnosleep 30\nsleep $DELAY\ntime.sleep(5)\nsleep_5") + kMarked, {}},
      // Digit runs beyond 64 bits: exact digits, the value as a double.
      {std::string("sleep 000123456789012345678901234567890") + kMarked,
       {sleep_brief("123456789012345678901234567890", "2.7434842002743484e+26")}},
      // Thread oversubscription: the first setting only, above the budget.
      {std::string("export OMP_NUM_THREADS=64") + kMarked, {omp_brief("64")}},
      {std::string("OMP_NUM_THREADS=32") + kMarked, {}},
      {std::string("OMP_NUM_THREADS = 64") + kMarked, {omp_brief("64")}},
      {std::string("OMP_NUM_THREADS\t=\n064") + kMarked, {omp_brief("64")}},
      {std::string("OMP_NUM_THREADS=8\nOMP_NUM_THREADS=64") + kMarked, {}},
      {std::string("OMP_NUM_THREADS=64") + kMarked, {}, 128},
      {std::string("OMP_NUM_THREADS=99999999999999999999999") + kMarked, {omp_brief("99999999999999999999999")}},
      {std::string("export OMP_NUM_THREADS=\"64\"") + kMarked, {}},
      // Markers anywhere, any case, comments and option names included.
      {"# Checkpoint hourly\n", {bf16}},
      {"SAVE_INTERVAL=100", {bf16}},
      {"python train.py --no-checkpoint", {bf16}},
      {"--bf16", {ckpt}},
      {"dtype=BF16", {ckpt}},
      {"torch.bfloat16", {ckpt}},
      // GPU settings: a device list among them, one suggestion however many.
      {std::string("CUDA_VISIBLE_DEVICES=0,1,2,3") + kMarked, {gpu}},
      {std::string("#SBATCH --gres=gpu:8\ntorchrun --nproc_per_node=8 train.py") + kMarked, {}},
      {std::string("#SBATCH --gres=gpu:a100:8,9") + kMarked, {}},
      {std::string("export CUDA_VISIBLE_DEVICES=\"0,1\"\ntorchrun --nproc_per_node 8,9") + kMarked, {}},
      {std::string("CUDA_VISIBLE_DEVICES=0,1 --gres=gpu:2,3\nCUDA_VISIBLE_DEVICES=4,5") + kMarked, {gpu}},
      // Every rule at once, in rule order.
      {"sleep 60\nOMP_NUM_THREADS=64\nCUDA_VISIBLE_DEVICES=0,1",
       {sleep_brief("60", "0.13"), omp_brief("64"), ckpt, bf16, gpu}},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace names the script that was being
    // analyzed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(briefs(analyze_text(c.text, c.cpu_limit)), c.expected);
  }
}

// Whole Suggestion values are compared here, including the detail and category that briefs()
// leaves out for these two titles.
TEST(AnalyzeScript, ReadsTheFileAndRefusesWhatIsNotUtf8Text) {
  TempDir dir("corvane-optimizer");
  // An empty file triggers just the two rules about missing markers.
  const auto script = dir.write("train.sh", "");
  const std::vector<Suggestion> expected = {
      {kCheckpointTitle, "No checkpoint cadence was detected. Recovery is much harder if a node fails mid-run.", 6.0,
       "static"},
      {kPrecisionTitle,
       "No BF16 or bfloat16 markers were found. Modern H100-class hardware usually expects mixed precision for good "
       "throughput.",
       4.0, "static"},
  };
  EXPECT_EQ(analyze_script(script), expected);
  // The two bytes c3 a9 are one valid UTF-8 character, so the file is accepted, and its comment
  // holds both markers, which leaves nothing to suggest.
  EXPECT_EQ(analyze_script(dir.write("utf8.sh", "# caf\xc3\xa9 checkpoint bf16\n")), std::vector<Suggestion>{});

  // A FIFO is refused at once rather than waited on.
  const fs::path fifo = dir.path() / "fifo.sh";
  // If the FIFO were not created, its path would be refused as missing and the loop would pass
  // without testing a FIFO at all.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In the Latin-1 file, byte e9 would open a three-byte UTF-8 sequence, but a newline follows it.
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test.
  for (const fs::path& bad :
       {dir.path() / "missing.sh", dir.path(), dir.write("latin1.sh", "# caf\xe9\nsleep 5\n"), fifo}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(analyze_script(bad), ScriptReadError);
  }
}

TEST(RuntimeSuggestions, LowTrustNodesThenAFailedJob) {
  // Every row has the same node id, so the count of 3 expected below shows that rows are counted,
  // not distinct ids.
  auto rows = [](std::initializer_list<double> scores) {
    std::vector<Json> out;
    for (double s : scores) out.push_back(Json{{"node_id", "n"}, {"trust_score", s}});
    return out;
  };
  // The estimate does not grow with the number of low-trust nodes: one row below the threshold and
  // three rows both expect 3.0.
  const std::string low_one = std::string(kLowTrustTitle) + " 3.0";
  const std::string recovery = std::string(kRecoveryTitle) + " 5.5";
  const Json failed{{"status", "failed"}};
  struct Case {
    // No job at all and a job without a status are separate inputs; neither may lead to recovery
    // advice.
    std::optional<Json> job;
    std::vector<Json> rows;
    std::vector<std::string> expected;
  };
  // The threshold is exclusive: 0.7 passes and 0.69 is low. The status must be exactly "failed",
  // so "FAILED" and "error" give no recovery advice. When both rules apply, the low-trust advice
  // comes first.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}},
      {std::nullopt, rows({0.7, 1.0}), {}},
      {std::nullopt, rows({0.7, 0.69}), {low_one}},
      {failed, rows({0.1, 0.5, 0.69, 0.9}), {low_one, recovery}},
      {Json{{"status", "FAILED"}}, {}, {}},
      {Json{{"status", "error"}}, {}, {}},
      {Json{{"job_id", "j1"}}, {}, {}},
      {Json::object(), {}, {}},
      {failed, {}, {recovery}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job ? c.job->dump() : "no job");
    EXPECT_EQ(briefs(runtime_suggestions(c.job, c.rows)), c.expected);
  }
  // at(0) throws on an empty list, so a missing suggestion fails the test instead of reading past
  // the end.
  const auto three = runtime_suggestions(std::nullopt, rows({0.1, 0.5, 0.69}));
  EXPECT_EQ(three.at(0).detail,
            "3 nodes are below the suspect threshold. Use `corvane exclude-list --format slurm` before the next "
            "launch.");
  EXPECT_EQ(three.at(0).category, "runtime");
  // The wording stays plural for a single node.
  EXPECT_TRUE(runtime_suggestions(std::nullopt, rows({0.2})).at(0).detail.starts_with("1 nodes are below"));

  // An absent score and a score of the wrong type are different errors, and null counts as the
  // wrong type.
  EXPECT_THROW(runtime_suggestions(std::nullopt, {Json{{"node_id", "n"}}}), MissingKeyError);
  EXPECT_THROW(runtime_suggestions(std::nullopt, {Json{{"trust_score", "low"}}}), std::invalid_argument);
  EXPECT_THROW(runtime_suggestions(std::nullopt, {Json{{"trust_score", nullptr}}}), std::invalid_argument);
}

// GoogleTest builds a new fixture for each test, so no run or node carries over. The directory is
// declared before the registry whose database lies in it; members are destroyed in reverse order,
// so the registry goes first.
class OptimizeTarget : public testing::Test {
 protected:
  // The status is "ok" whatever the score, so any low-trust advice in these tests comes from the
  // score alone.
  void node(const std::string& id, double score) {
    registry.ensure_node(id);
    registry.set_node_status(id, "ok", score);
  }
  void failed_job() {
    registry.start_job("job-1", "torchrun train.py", Json::object());
    registry.finish_job("job-1", "failed", {"a"});
  }

  TempDir dir{"corvane-optimize"};
  registry::TrustRegistry registry{dir.path() / "trust.db"};
};

// The empty script gives two static suggestions and the failed job one runtime suggestion, which
// makes the 3 in the summary.
TEST_F(OptimizeTarget, JoinsStaticAndRuntimeAdviceAndRecordsTheRun) {
  const auto script = dir.write("train.sh", "");
  failed_job();
  const Json result = optimize_target(script, registry);
  EXPECT_EQ(result["target"], script.string());
  EXPECT_EQ(result["summary"], "Found 3 optimization opportunities.");
  std::vector<std::string> titles;
  for (const Json& s : result["suggestions"]) titles.push_back(s["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{kCheckpointTitle, kPrecisionTitle, kRecoveryTitle}));
  // Keys come out in insertion order. A JSON type that sorts them would put "category" first here,
  // and "suggestions" before "target" in the whole result.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result["suggestions"][2].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "detail", "estimated_gpu_hours_saved", "category"}));
  EXPECT_EQ(result.begin().key(), "target");

  const auto runs = registry.list_optimizer_runs();
  // This must stop the test on a mismatch, since runs[0] is read next.
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].target, result["target"]);
  EXPECT_EQ(runs[0].kind, "script");
  EXPECT_EQ(runs[0].summary, result["summary"]);
  EXPECT_EQ(runs[0].suggestions, result["suggestions"]);
}

TEST_F(OptimizeTarget, NoAdviceIsStillARecordedRun) {
  // Both scores are at or above the threshold of 0.7, so the registry adds no advice to a script
  // that has none of its own.
  node("a", 0.7);
  node("b", 1.0);
  const auto script = dir.write("clean.sh", std::string("torchrun --nproc_per_node=8 train.py") + kMarked);
  // A relative path stays relative in the result and in the record.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back as soon as the call
  // returns.
  fs::current_path(dir.path());
  const Json result = optimize_target("clean.sh", registry);
  fs::current_path(cwd);
  // With no advice, the suggestions are an empty array, not null or a missing key.
  EXPECT_EQ(result, (Json{{"target", "clean.sh"},
                          {"summary", "No obvious optimization issues found."},
                          {"suggestions", Json::array()}}));
  const auto runs = registry.list_optimizer_runs();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].target, "clean.sh");
  EXPECT_EQ(runs[0].suggestions, Json::array());

  // One node below the threshold.
  node("c", 0.69);
  // The script still gives no static advice, so the single suggestion can only come from node c.
  const Json low = optimize_target(script, registry);
  ASSERT_EQ(low["suggestions"].size(), 1U);
  EXPECT_TRUE(low["suggestions"][0]["detail"].get<std::string>().starts_with("1 nodes are below"));
  EXPECT_EQ(low["summary"], "Found 1 optimization opportunities.");
}

TEST_F(OptimizeTarget, AnUnreadableScriptRecordsNothing) {
  // The failed job would give recovery advice, so an empty list of runs shows that the read error
  // ends the call before anything is recorded.
  failed_job();
  EXPECT_THROW(optimize_target(dir.path() / "missing.sh", registry), ScriptReadError);
  // Neither ff nor fe can occur in UTF-8, so this file exists but is refused for its content.
  EXPECT_THROW(optimize_target(dir.write("bad.sh", "\xff\xfe"), registry), ScriptReadError);
  EXPECT_TRUE(registry.list_optimizer_runs().empty());
}

using Outcome = testing_support::CliOutcome;

// Each call builds its own front end, so two calls share only what they find in the registry
// database.
Outcome run_cli(const std::vector<std::string>& args) {
  cli::FrontEnd frontend("corvane");
  add_commands(frontend);
  return testing_support::run_frontend(frontend, args);
}

TEST(OptimizeCommand, ShowsTheAdviceOrItsJson) {
  TempDir dir("corvane-optimize-cli");
  // The directory "reg" is not made by the test, so the command has to create it along with the
  // database.
  const std::string db = (dir.path() / "reg/trust.db").string();
  // The script has a sleep but neither marker, so three rules fire, in rule order.
  const auto script = dir.write("train.sh", "sleep 60\n").string();

  const Outcome text = run_cli({"--registry", db, "optimize", script});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Found 3 optimization opportunities.\n"
            "\n"
            "1. Remove idle sleep before launch\n"
            "   Estimated GPU hours saved: 0.13\n"
            "   Category: static\n"
            "   Found `sleep 60` in the script. If GPUs are already allocated, this burns expensive time before work "
            "begins.\n"
            "\n"
            "2. Add explicit checkpointing\n"
            "   Estimated GPU hours saved: 6.0\n"
            "   Category: static\n"
            "   No checkpoint cadence was detected. Recovery is much harder if a node fails mid-run.\n"
            "\n"
            "3. Check mixed precision configuration\n"
            "   Estimated GPU hours saved: 4.0\n"
            "   Category: static\n"
            "   No BF16 or bfloat16 markers were found. Modern H100-class hardware usually expects mixed precision "
            "for good throughput.\n");

  // Standard output is parsed as one JSON document, so the readable report must not be mixed into
  // it.
  const Outcome json = run_cli({"--registry", db, "optimize", script, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json parsed = common::parse_json(json.out);
  EXPECT_EQ(parsed["target"], script);
  EXPECT_EQ(parsed["suggestions"][0]["estimated_gpu_hours_saved"], 0.13);
  // The text run and the JSON run are both recorded, hence two entries.
  EXPECT_EQ(registry::TrustRegistry(db).list_optimizer_runs().size(), 2U);

  // An unreadable script: exit 1, and no registry is created for it.
  const std::string other_db = (dir.path() / "other/trust.db").string();
  const Outcome missing = run_cli({"--registry", other_db, "optimize", (dir.path() / "nope.sh").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("Error: cannot read script"));
  // The script has to be read before the registry is opened, or a mistyped path would leave an
  // empty database behind.
  EXPECT_FALSE(fs::exists(other_db));
}

}  // namespace
}  // namespace corvane::integrations::optimizer_test
