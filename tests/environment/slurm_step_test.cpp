// The srun argument vector, allocation membership, the queue allowance and configuration errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/slurm_step.hpp"
#include "support/fake_tools.hpp"

namespace slurm_step_test {

namespace env = corvane::environment;
using corvane::common::Json;
using corvane::testing_support::FakeOutput;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;
using testing::HasSubstr;
using Args = std::vector<std::string>;

namespace {

const Args kFixed = {"srun", "--overlap", "--job-name=corvane-check"};

// Joins the groups in the order given, so a case can keep kFixed apart from the words it is really
// about.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fake srun and scontrol on PATH and a controlled allocation environment.
struct SlurmKit {
  // Members are destroyed in reverse order, so vars goes first, while tools still exists.
  FakeTools tools;
  ScopedEnv vars;
  // Absent and empty differ here: nullopt for scontrol registers no fake at all, and nullopt for a
  // list unsets its variable, while an empty string sets it to an empty value.
  explicit SlurmKit(std::optional<FakeOutput> scontrol = FakeOutput{.out = "gpu01\ngpu02\n"},
                    std::optional<std::string> job_nodelist = "gpu[01-02]",
                    std::optional<std::string> nodelist = std::nullopt) {
    tools.add_recorder("srun", {.out = "step out\n", .err = "step err\n", .exit_code = 0}, "", false);
    if (scontrol) tools.add_recorder("scontrol", *scontrol, "", false);
    // This assignment replaces vars as a whole, so the two list variables have to be set after it.
    // Unsetting them matters as well: tests started inside a real Slurm job would otherwise
    // inherit that job's lists.
    vars = tools.activate();
    job_nodelist ? vars.set("SLURM_JOB_NODELIST", *job_nodelist) : vars.unset("SLURM_JOB_NODELIST");
    nodelist ? vars.set("SLURM_NODELIST", *nodelist) : vars.unset("SLURM_NODELIST");
  }
};

// Each case fixes the two variables and scontrol's answer, then checks both the verdict and the
// node list handed to scontrol. Doubt counts as outside: a missing or failing scontrol, or no
// list, gives false. Names must match as whole strings, so gpu01 is not gpu01.cluster.local and
// GPU01 is not gpu01.
TEST(AllocationMembership, ExpandsTheNodeListAndComparesExactly) {
  struct Case {
    std::string name;
    std::optional<FakeOutput> scontrol;
    std::optional<std::string> job_nodelist;
    std::optional<std::string> nodelist;
    std::string node;
    bool inside;
    std::optional<std::string> expanded;  // the node list scontrol got; nullopt: scontrol not run
  };
  const FakeOutput two{.out = "gpu01\ngpu02\n"};
  const std::vector<Case> cases = {
      {"member", two, "gpu[01-02]", std::nullopt, "gpu02", true, "gpu[01-02]"},
      {"not a member", two, "gpu[01-02]", std::nullopt, "gpu03", false, "gpu[01-02]"},
      {"blanks around lines", FakeOutput{.out = "  gpu01  \r\n\n\tgpu02\n"}, "gpu[01-02]", std::nullopt, "gpu02", true,
       "gpu[01-02]"},
      {"empty id never matches a blank line", FakeOutput{.out = "gpu01\n\n \n"}, "x", std::nullopt, "", false, "x"},
      {"job list empty, step list used", two, "", "gpu[01-02]", "gpu01", true, "gpu[01-02]"},
      {"job list unset, step list used", two, std::nullopt, "gpu[01-02]", "gpu01", true, "gpu[01-02]"},
      {"job list preferred", two, "gpu01", "other", "gpu01", true, "gpu01"},
      {"no list at all", two, std::nullopt, std::nullopt, "gpu01", false, std::nullopt},
      {"both lists empty", two, "", "", "gpu01", false, std::nullopt},
      {"scontrol fails", FakeOutput{.out = "gpu01\n", .exit_code = 1}, "gpu01", std::nullopt, "gpu01", false, "gpu01"},
      {"scontrol missing", std::nullopt, "gpu01", std::nullopt, "gpu01", false, std::nullopt},
      {"short name against full names", FakeOutput{.out = "gpu01.cluster.local\n"}, "gpu01", std::nullopt, "gpu01",
       false, "gpu01"},
      {"full name against short names", two, "gpu01", std::nullopt, "gpu01.cluster.local", false, "gpu01"},
      {"case differs", two, "gpu01", std::nullopt, "GPU01", false, "gpu01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kit for each case starts with no recorded calls, so the count below belongs to this
    // case alone.
    SlurmKit kit(c.scontrol, c.job_nodelist, c.nodelist);
    EXPECT_EQ(env::node_in_current_allocation(c.node), c.inside);
    if (!c.scontrol) continue;
    const auto calls = kit.tools.calls("scontrol");
    if (c.expanded) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].args, (Args{"show", "hostnames", *c.expanded}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// Each vector is checked twice, first as build_srun_command returns it and then as the fake srun
// received it through run_slurm_shell. Inside the allocation, partition, GPU count, account, qos
// and constraint are left out, while node list, extra arguments and module loads stay. A GPU count
// of 0 drops --gpus, yet an empty partition is still sent.
TEST(RunSlurmShell, BuildsTheStepArgumentVector) {
  const std::string full = R"({"cluster": {"slurm": {
      "partition": "batch", "gpus_per_node": 8, "account": "acct", "qos": "high", "constraint": "h100",
      "extra_args": ["--exclusive"], "module_loads": ["cuda/12.1", "nccl"]}}})";
  struct Case {
    std::string name;
    std::string config;
    std::optional<std::string> job_nodelist;  // gpu01 is in "gpu[01-02]"
    std::string command;
    Args expected;
  };
  const std::string cmd = "nvidia-smi -L";
  const std::vector<Case> cases = {
      {"inside, defaults", "{}", "gpu[01-02]", cmd,
       concat({kFixed, {"--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc", cmd}})},
      {"outside, defaults", "{}", "gpu[05-06]", cmd,
       concat({kFixed, {"--partition", "gpu", "--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc", cmd}})},
      {"no allocation, empty slurm section", R"({"cluster": {"slurm": {}}})", std::nullopt, cmd,
       concat({kFixed, {"--partition", "gpu", "--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc", cmd}})},
      {"outside, everything set", full, std::nullopt, cmd,
       concat({kFixed,
               {"--partition", "batch", "--gpus", "8", "--account", "acct", "--qos", "high", "--constraint", "h100",
                "--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "--exclusive", "bash", "-lc",
                "module load cuda/12.1; module load nccl; nvidia-smi -L"}})},
      {"inside, everything set", full, "gpu[01-02]", cmd,
       concat({kFixed,
               {"--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "--exclusive", "bash", "-lc",
                "module load cuda/12.1; module load nccl; nvidia-smi -L"}})},
      {"empty partition is still sent", R"({"cluster": {"slurm": {"partition": "", "gpus_per_node": 0}}})",
       std::nullopt, cmd,
       concat({kFixed, {"--partition", "", "--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc", cmd}})},
      {"empty optional options are left out",
       R"({"cluster": {"slurm": {"account": "", "qos": "", "constraint": "", "extra_args": [], "module_loads": []}}})",
       std::nullopt, cmd,
       concat({kFixed, {"--partition", "gpu", "--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc", cmd}})},
      {"gpus as text, several extra args in order",
       R"({"cluster": {"slurm": {"gpus_per_node": "4", "extra_args": ["--mem", "0", "--exclusive"]}}})", std::nullopt,
       cmd,
       concat({kFixed,
               {"--partition", "gpu", "--gpus", "4", "--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "--mem", "0",
                "--exclusive", "bash", "-lc", cmd}})},
      {"module names are shell-quoted",
       R"({"cluster": {"slurm": {"module_loads": ["cuda/12.1", "x; touch /tmp/pwned", "it's"]}}})", "gpu01", cmd,
       concat({kFixed,
               {"--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc",
                "module load cuda/12.1; module load 'x; touch /tmp/pwned'; module load 'it'\"'\"'s'; nvidia-smi -L"}})},
      {"command reaches bash unchanged", "{}", "gpu01", "echo \"$HOME\" 'a;b' $((1+1)); exit 3",
       concat({kFixed,
               {"--nodelist", "gpu01", "--nodes=1", "--ntasks=1", "bash", "-lc",
                "echo \"$HOME\" 'a;b' $((1+1)); exit 3"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer puts gpu01 inside only for gpu[01-02]. An unset list compares unequal to the text
    // and gets the other answer, which goes unused because scontrol is not run then.
    SlurmKit kit(FakeOutput{.out = c.job_nodelist == "gpu[01-02]" ? "gpu01\ngpu02\n" : "gpu05\ngpu06\n"},
                 c.job_nodelist);
    // The plain gpu01 list also means inside, so the gpu05 and gpu06 answer from the constructor
    // has to be replaced.
    if (c.job_nodelist == "gpu01") kit.tools.add_recorder("scontrol", {.out = "gpu01\n"}, "", false);
    const Json config = Json::parse(c.config);
    // This call builds the vector without starting srun; run_slurm_shell builds it again, which is
    // why two scontrol calls are expected whenever a list is set.
    EXPECT_EQ(env::build_srun_command("gpu01", config, c.command), c.expected);
    const auto r = env::run_slurm_shell("gpu01", config, c.command, 10);
    EXPECT_EQ(r, (env::CommandResult{c.expected, 0, "step out", "step err"}));
    const auto calls = kit.tools.calls("srun");
    ASSERT_EQ(calls.size(), 1u);
    // The recorder logs what follows the program name, so the leading srun is dropped from the
    // expected words.
    EXPECT_EQ(calls[0].args, Args(c.expected.begin() + 1, c.expected.end()));
    // One membership question per vector built.
    EXPECT_EQ(kit.tools.calls("scontrol").size(), c.job_nodelist ? 2u : 0u);
  }
}

// The step's shell sees the text byte for byte: a fake srun that runs its trailing words.
TEST(RunSlurmShell, StepRunsTheTextAsLocalBashWould) {
  // No scontrol and no lists: the step is built as outside an allocation, so --partition is among
  // the words to skip.
  SlurmKit kit(std::nullopt, std::nullopt);
  // Takes the place of the kit's recorder. The loop shifts away srun options up to the first word
  // equal to bash, then exec runs bash -lc with the text, so output and exit status are the text's
  // own.
  kit.tools.add("srun", "while [ \"$1\" != bash ]; do shift; done\nexec \"$@\"");
  for (const std::string text :
       {"echo \"a'b\" 'c\"d'; echo $((6*7)) | cat", "printf '%s\\n' x y; exit 5", "cat <<'EOF'\n$HOME stays\nEOF"}) {
    const auto local = env::run_shell(text, 10);
    const Json config = Json::object();
    const auto step = env::run_slurm_shell("gpu01", config, text, 10);
    EXPECT_EQ(step.returncode, local.returncode) << text;
    EXPECT_EQ(step.stdout_text, local.stdout_text) << text;
  }
}

// The queue allowance is added to the caller's time-out: observed through the time-out text of
// a step that never ends.
TEST(RunSlurmShell, AddsTheQueueAllowanceToTheTimeout) {
  struct Case {
    std::string config;
    std::int64_t timeout;
    std::string limit;
  };
  // The limit is the allowance plus the caller's time-out: -119 + 120 gives 1, and 10 - 9 gives 1.
  // Text is read with the blanks around it ignored, and 1.9 is cut to 1, so 1 + 1 gives 2 where
  // rounding up would give 3.
  const std::vector<Case> cases = {
      {"{}", -119, "after 1 seconds"},  // default allowance of 120
      {R"({"cluster": {"slurm": {"queue_timeout": "1"}}})", 1, "after 2 seconds"},
      {R"({"cluster": {"slurm": {"queue_timeout": " 1 "}}})", 0, "after 1 seconds"},
      {R"({"cluster": {"slurm": {"queue_timeout": 1.9}}})", 1, "after 2 seconds"},
      {R"({"cluster": {"slurm": {"queue_timeout": -9}}})", 10, "after 1 seconds"},
  };
  for (const auto& c : cases) {
    SlurmKit kit(std::nullopt, std::nullopt);
    // Sleeps far longer than any limit in the table, so the step can end early only by the
    // time-out.
    kit.tools.add_recorder("srun", {}, "sleep 30", false);
    const auto start = std::chrono::steady_clock::now();
    const Json config = Json::parse(c.config);
    const auto r = env::run_slurm_shell("gpu01", config, "true", c.timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.config;
    EXPECT_EQ(r.returncode, 1) << c.config;
    EXPECT_THAT(r.stderr_text, HasSubstr("timed out " + c.limit)) << c.config;
  }
  // A huge allowance does not overflow the sum.
  SlurmKit kit(std::nullopt, std::nullopt);
  // Adding 30 to the largest 64-bit value cannot be represented; the step still has to run and end
  // with the fake's exit code 0.
  Json config = {{"cluster", {{"slurm", {{"queue_timeout", std::numeric_limits<std::int64_t>::max()}}}}}};
  EXPECT_EQ(env::run_slurm_shell("gpu01", config, "true", 30).returncode, 0);
}

// Each bad value is tried through run_slurm_shell and through run_node_shell, and both must throw
// a ConfigError naming the exact key. The kit's defaults put gpu01 inside the allocation, where
// --partition and --gpus are not sent, yet a null partition or a GPU count spelled as a word still
// fails: checking does not wait for the membership answer.
TEST(RunSlurmShell, UnusableConfigurationFailsBeforeAnythingRuns) {
  struct Case {
    const char* config;
    const char* key;
  };
  // Null is an error, not a request for the default. The text 9.5 is refused although the number
  // 1.9 is accepted in the time-out test, 1e300 exceeds 64 bits, and a bad list element is
  // reported with its index.
  const std::vector<Case> cases = {
      {R"({"cluster": {"slurm": {"queue_timeout": "abc"}}})", "cluster.slurm.queue_timeout"},
      {R"({"cluster": {"slurm": {"queue_timeout": "9.5"}}})", "cluster.slurm.queue_timeout"},
      {R"({"cluster": {"slurm": {"queue_timeout": null}}})", "cluster.slurm.queue_timeout"},
      {R"({"cluster": {"slurm": {"queue_timeout": [120]}}})", "cluster.slurm.queue_timeout"},
      {R"({"cluster": {"slurm": {"queue_timeout": 1e300}}})", "cluster.slurm.queue_timeout"},
      {R"({"cluster": {"slurm": {"gpus_per_node": "eight"}}})", "cluster.slurm.gpus_per_node"},
      {R"({"cluster": {"slurm": {"extra_args": "--exclusive"}}})", "cluster.slurm.extra_args"},
      {R"({"cluster": {"slurm": {"module_loads": [["cuda"]]}}})", "cluster.slurm.module_loads[0]"},
      {R"({"cluster": {"slurm": {"partition": null}}})", "cluster.slurm.partition"},
      {R"({"cluster": {"slurm": ["partition"]}})", "cluster.slurm"},
      {R"({"cluster": {"slurm": "gpu"}})", "cluster.slurm"},
      {R"({"cluster": "slurm"})", "cluster"},
  };
  for (const auto& c : cases) {
    SlurmKit kit;
    const Json config = Json::parse(c.config);
    for (const char* mode : {"direct", "dispatch"}) {
      try {
        // Compares the characters; comparing mode with a literal directly would compare pointers.
        if (std::string(mode) == "direct") {
          env::run_slurm_shell("gpu01", config, "true");
        } else {
          // The copy gains remote.mode, which sends run_node_shell down the srun path; config
          // itself is const and stays as parsed.
          Json routed = config;
          routed["remote"] = {{"mode", "slurm"}};
          env::run_node_shell("gpu01", routed, "true");
        }
        ADD_FAILURE() << "no error for " << c.config;
      } catch (const env::ConfigError& e) {
        EXPECT_EQ(e.key_path(), c.key) << c.config;
        EXPECT_THAT(e.what(), HasSubstr(c.key)) << c.config;
      }
    }
    EXPECT_TRUE(kit.tools.calls("srun").empty()) << c.config;
    EXPECT_TRUE(kit.tools.calls("scontrol").empty()) << c.config;
  }
}

}  // namespace

}  // namespace slurm_step_test
