// GPU burn stress, kernel straggler and short training probe: verdict tables on canned answers
// and program output, a stand-in burn program found on the node's PATH, the GPU-count gates,
// and the payloads against a stand-in torch module and CPU PyTorch dressed up as CUDA devices.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/compute_fixture.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::compute::test::stress_probes_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Each configuration carries one expected GPU count. One GPU is enough for the burn stress but
// stays below the straggler check's minimum of two, so a test that wants the straggler payload to
// run has to use kTwoGpus.
const Json kOneGpu = gpu_config(1);
const Json kTwoGpus = gpu_config(2);

// Stands for a payload that printed parseable JSON: the object and the text it was printed as.
// no_answer below leaves the object empty, which makes the verdict functions fall back to the text
// and report its last line, or "unavailable" when there is none.
JsonAnswer answer(const Json& object) { return {object, common::dumps(object)}; }
JsonAnswer no_answer(const std::string& text) { return {std::nullopt, text}; }

// Both streams are stripped as a whole, not line by line. The final newline goes, but the tab that
// starts the last line stays, which is why the tables expect "\tGPU 1: OK" and not "GPU 1: OK".
CommandResult finished(int rc, const std::string& out, const std::string& err = "") {
  CommandResult r;
  r.returncode = rc;
  r.stdout_text = common::strip(out);
  r.stderr_text = common::strip(err);
  return r;
}

// Progress of a healthy two-GPU burn as the program prints it: an "errors" counter per GPU.
const std::string kHealthyBurn =
    "GPU 0: NVIDIA H100 80GB HBM3 (UUID: GPU-6f1c)\n"
    "GPU 1: NVIDIA H100 80GB HBM3 (UUID: GPU-9a2e)\n"
    "Initialized device 0 with 81008 MB of memory (80463 MB available, using 72417 MB of it), using FLOATS\n"
    "Initialized device 1 with 81008 MB of memory (80463 MB available, using 72417 MB of it), using FLOATS\n"
    "10.0%  proc'd: 3296 (43512 Gflop/s) - 3296 (43498 Gflop/s)   errors: 0 - 0   temps: 51 C - 49 C \n"
    "53.3%  proc'd: 16480 (43540 Gflop/s) - 16480 (43527 Gflop/s)   errors: 0 - 0   temps: 63 C - 61 C \n"
    "100.0%  proc'd: 32960 (43538 Gflop/s) - 32960 (43520 Gflop/s)   errors: 0 - 0   temps: 68 C - 66 C \n"
    "Killing processes.. done\n\nTested 2 GPUs:\n\tGPU 0: OK\n\tGPU 1: OK\n";

// ---- GPU burn stress ------------------------------------------------------------------------

TEST(GpuBurnProgramResult, ExitCodeThenTroubleInTheOutput) {
  struct Row {
    std::string name;
    CommandResult run;
    std::string status, summary, value;
  };
  std::string counted = kHealthyBurn;
  // The search text includes "temps: 63" so that it hits only the 53.3% line, and 13 is the length
  // of "errors: 0 - 0", so the temperatures stay in place. The 100% line still shows zeros: an
  // error counted midway must be noticed even when the last progress line is quiet, and so must
  // one in the second GPU's counter.
  counted.replace(counted.find("errors: 0 - 0   temps: 63"), 13, "errors: 0 - 7");
  // The value is the last line of output for a warning and for a failure that printed something,
  // with standard error's line chosen over standard output's. A silent failure gives "failed", and
  // a pass gives the run time. Standard error alone is not trouble: the note about memory use
  // still passes.
  const std::vector<Row> rows = {
      {"healthy progress with zero counters", finished(0, kHealthyBurn), "PASS",
       "gpu-burn stress completed successfully", "30s"},
      {"an error count above zero", finished(0, counted), "WARN", "gpu-burn reported warnings", "\tGPU 1: OK"},
      {"a faulty gpu",
       finished(0, "100.0%  proc'd: 10 - 10   errors: 0 - 0\nTested 2 GPUs:\n\tGPU 0: OK\n\tGPU 1: FAULTY"), "WARN",
       "gpu-burn reported warnings", "\tGPU 1: FAULTY"},
      {"an error message in capitals", finished(0, "ERROR: couldn't init a GPU test\ndone"), "WARN",
       "gpu-burn reported warnings", "done"},
      {"failure on standard error", finished(0, "100.0% errors: 0", "cuMemAlloc failed"), "WARN",
       "gpu-burn reported warnings", "cuMemAlloc failed"},
      {"exit 1, silent", finished(1, ""), "FAIL", "gpu-burn returned a non-zero exit code", "failed"},
      {"exit 2 with an error text", finished(2, "running", "error: no CUDA-capable device is detected"), "FAIL",
       "gpu-burn returned a non-zero exit code", "error: no CUDA-capable device is detected"},
      {"exit 0, only a quiet standard error", finished(0, "", "note: using 90% of memory"), "PASS",
       "gpu-burn stress completed successfully", "30s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = gpu_burn_program_result(row.run);
    EXPECT_EQ(r.name, "gpu_burn_stress");
    EXPECT_EQ(r.stage, "gpu");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // The program's verdict carries no metrics, even on a pass; only the fallback payload's result
    // fills in gpu_burn_tflops.
    EXPECT_EQ(r.details, Json::object());
  }
  // The word "error" alone must not count as trouble, since a healthy burn prints it on each
  // progress line. What counts is the numbers after it: a list made up of zeros, also one written
  // "00", is quiet in upper or lower case.
  for (const char* quiet : {"errors: 0", "Errors: 00 - 0 - 0", "error=0", ""}) {
    EXPECT_FALSE(gpu_burn_reports_trouble(quiet)) << quiet;
  }
  // Each counter of a dash-separated list has to be looked at, so "0 - 0 - 12" is trouble because
  // of its third number, and "0 - 10" must not pass for ending in a zero. "errors:" with no number
  // after it cannot be shown to be zero and counts as trouble too.
  for (const char* trouble : {"errors: 1", "errors: 0 - 0 - 12", "error=3", "Errors: 0 - 10", "errors:", "FAILED",
                              "failure", "gpu 3 faulty"}) {
    EXPECT_TRUE(gpu_burn_reports_trouble(trouble)) << trouble;
  }
  // The 30 is the run time in seconds that a pass reports as "30s"; the two have to change
  // together. A path without special characters is left unquoted.
  EXPECT_EQ(gpu_burn_command("/usr/local/bin/gpu_burn"), "/usr/local/bin/gpu_burn 30");
  EXPECT_EQ(gpu_burn_command("/opt/my tools/gpu-burn"), "'/opt/my tools/gpu-burn' 30");
  // A single-quoted shell string cannot contain an apostrophe. The quote is therefore closed, the
  // apostrophe added inside double quotes, and the quote opened again, which the shell joins back
  // into the one word /opt/it's/gpu_burn.
  EXPECT_EQ(gpu_burn_command("/opt/it's/gpu_burn"), "'/opt/it'\"'\"'s/gpu_burn' 30");
}

// The fallback has no FAIL: an answer that is missing, unreadable or a skip says nothing about the
// GPU and gives SKIP, with the reason as the value.
TEST(GpuBurnFallbackResult, Answers) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string status, value;
    std::optional<double> metric;
  };
  // A missing status is not a skip, so an empty object passes with zero figures. Numbers may
  // arrive as text. The figure 1.005 prints as 1.00 because the nearest double lies just below
  // 1.005, while the metric keeps the unrounded value.
  const std::vector<Row> rows = {
      {"measured", answer({{"status", "pass"}, {"loops", 900}, {"elapsed_s", 20.01}, {"tflops", 85.5}}), "PASS",
       "900 loops 85.50 TFLOPS", 85.5},
      {"empty object", answer(Json::object()), "PASS", "0 loops 0.00 TFLOPS", 0.0},
      {"text figures", answer({{"loops", "12"}, {"tflops", "1.005"}}), "PASS", "12 loops 1.00 TFLOPS", 1.005},
      {"payload skip", answer({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}), "SKIP",
       "torch.cuda unavailable", std::nullopt},
      {"skip without summary", answer({{"status", "skip"}}), "SKIP", "skip", std::nullopt},
      {"no answer", no_answer("Traceback\ntorch.cuda.OutOfMemoryError: CUDA out of memory"), "SKIP",
       "torch.cuda.OutOfMemoryError: CUDA out of memory", std::nullopt},
      {"empty output", no_answer(""), "SKIP", "unavailable", std::nullopt},
      {"figure not a number", answer({{"loops", 3}, {"tflops", "fast"}}), "SKIP", "tflops is not a number: \"fast\"",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = gpu_burn_fallback_result(row.run);
    EXPECT_EQ(r.name, "gpu_burn_stress");
    EXPECT_EQ(r.stage, "gpu");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.status == "PASS" ? "Sustained CUDA stress completed" : "GPU stress tool unavailable");
    EXPECT_EQ(r.value, row.value);
    // The optional separates "no metrics expected" from a metric of 0.0, which the empty object
    // must still report. The comparison is made on the dumped text because JSON equality treats 0
    // and 0.0 as the same number.
    if (row.metric) {
      EXPECT_EQ(common::dumps(r.details), common::dumps(Json{{"metrics", {{"gpu_burn_tflops", *row.metric}}}}));
    } else {
      EXPECT_EQ(r.details, Json::object());
    }
  }
}

class StressProbes : public LocalNode {
 protected:
  // A burn program named `name` in a directory with a blank in its name, on the node's PATH
  // only; it logs its arguments and prints `out`, exiting with `rc`.
  fs::path burn_program(const std::string& name, const std::string& out, int rc = 0) {
    // The blank in the directory name makes the quoting of the command count: unquoted, the shell
    // would split the path at the blank and find no program.
    const fs::path dir = tools.root() / "burn tools";
    // The output goes to a file that the script prints with cat, so percent signs, quotes and
    // backslashes in it are never interpreted by the shell or by printf.
    testing_support::write_file(tools.root() / "burn.out", out);
    const std::string log = common::shell_quote((tools.root() / "burn.args").string());
    // "$*" joins the arguments of one run into one line, so the number of lines in burn.args is
    // the number of runs. The log is appended to and not cleared when the program is written
    // again, so calls add up over a whole test.
    testing_support::write_file(dir / name,
                                "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + log + "\ncat " +
                                    common::shell_quote((tools.root() / "burn.out").string()) + "\nexit " +
                                    std::to_string(rc) + "\n",
                                true);
    tools.add_to_path(dir);
    tools.reactivate(env);
    return dir / name;
  }
  // The log comes into being with the first run. A missing file therefore means that the program
  // was never started, and gives an empty list instead of a read error.
  std::vector<std::string> burn_calls() const {
    const fs::path log = tools.root() / "burn.args";
    return fs::exists(log) ? common::splitlines(testing_support::read_file(log)) : std::vector<std::string>{};
  }

  // A pure-Python torch with `devices` CUDA devices whose products cost nothing, and a clock
  // that moves half a second each time it is read.
  void standin_torch(int devices) {
    // Importing this module replaces time.perf_counter in the time module itself, so a payload
    // that calls it through that module gets the slow, exact clock and its figures can be worked
    // out by hand. The time sits in a one-element list so that _tick can change it without a
    // global statement. matmul returns its first operand, which lets products be chained.
    standin_.write("torch/__init__.py", R"(import time as _time

_now = [0.0]

def _tick():
    _now[0] += 0.5
    return _now[0]

_time.perf_counter = _tick
float16 = "float16"

class cuda:
    @staticmethod
    def is_available():
        return True

    @staticmethod
    def device_count():
        return )" + std::to_string(devices) +
                                            R"(

    @staticmethod
    def set_device(index):
        pass

    @staticmethod
    def synchronize():
        pass

    @staticmethod
    def empty_cache():
        pass

def randn(*shape, dtype=None, device=None):
    return (shape, dtype, device)

def matmul(a, b):
    return a
)");
    debian_python();
    // Python searches PYTHONPATH ahead of its installed packages, so this torch is imported even
    // on a host that has the real one.
    tools.set_env("PYTHONPATH", standin_.path().string());
    tools.reactivate(env);
  }

 private:
  // A member, because the payload imports from this directory long after standin_torch has
  // returned; a local one would be gone by then.
  testing_support::TempDir standin_;
};

TEST_F(StressProbes, TheBurnProgramIsFoundUnderItsSecondNameAndRunsThirtySeconds) {
  const fs::path program = burn_program("gpu-burn", kHealthyBurn);
  // This answer would pass as well, so a wrong turn into the fallback would not show in the
  // status. The summary, the value "30s" and anything_sent() tell the two ways apart.
  canned_python(R"({"status": "pass", "loops": 1, "tflops": 1})");
  const CheckResult r = check_gpu_burn_stress(kLocal, kTwoGpus, 60);
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "gpu-burn stress completed successfully");
  EXPECT_EQ(r.value, "30s");
  EXPECT_EQ(burn_calls(), std::vector<std::string>{"30"});
  EXPECT_FALSE(anything_sent()) << "the fallback payload is not sent when the program exists";

  // Writing the program again under the same name replaces both its output and its exit code; with
  // nothing printed, the value has to be "failed".
  burn_program("gpu-burn", "", 1);
  const CheckResult failed = check_gpu_burn_stress(kLocal, kTwoGpus, 60);
  EXPECT_EQ(failed.status, "FAIL");
  EXPECT_EQ(failed.value, "failed");

  std::string counted = kHealthyBurn;
  // Here the count is in the final progress line and belongs to the first GPU, the opposite of the
  // case in the table test. The program still exits with 0, so the check as a whole gives WARN.
  counted.replace(counted.find("errors: 0 - 0   temps: 68"), 13, "errors: 2 - 0");
  burn_program("gpu-burn", counted);
  EXPECT_EQ(check_gpu_burn_stress(kLocal, kTwoGpus, 60).status, "WARN");
}

TEST_F(StressProbes, WithoutTheProgramTheFallbackPayloadRuns) {
  canned_python(R"({"status": "pass", "loops": 900, "elapsed_s": 20.0, "tflops": 85.5})");
  const CheckResult r = check_gpu_burn_stress(kLocal, kOneGpu, 60);
  EXPECT_EQ(r.summary, "Sustained CUDA stress completed");
  EXPECT_EQ(r.value, "900 loops 85.50 TFLOPS");
  // Proves that the real payload was sent, stripped and closed with one newline, although the
  // answer came from canned_python.
  EXPECT_EQ(sent_program(), common::strip(gpu_burn_payload()) + "\n");

  // The real payload on this host: no CUDA, its own skip.
  debian_python();
  const CheckResult skipped = check_gpu_burn_stress(kLocal, kOneGpu, 60);
  EXPECT_EQ(skipped.status, "SKIP");
  EXPECT_EQ(skipped.summary, "GPU stress tool unavailable");
  EXPECT_EQ(skipped.value, "torch.cuda unavailable");
}

TEST_F(StressProbes, GpuCountGatesEveryCheck) {
  // A working program and a good answer for two GPUs are both in place, so a gate that let a check
  // through would give a result other than the expected summary and leave a trace in the log or in
  // what was sent.
  burn_program("gpu_burn", kHealthyBurn);
  canned_python(R"({"status": "pass", "results": [{"gpu": 0, "step_ms": 1}, {"gpu": 1, "step_ms": 1}]})");
  // A count that is null, zero or negative means no GPUs and ends each check with a summary. That
  // differs from a configuration without the cluster section, which is an error and throws below.
  for (const Json& count : {Json(nullptr), Json(0), Json(-1)}) {
    const Json config = gpu_config(count);
    EXPECT_EQ(check_gpu_burn_stress(kLocal, config).summary, "No GPUs detected for stress test");
    EXPECT_EQ(check_gpu_kernel_straggler(kLocal, config).summary, "Straggler check requires at least 2 GPUs");
    EXPECT_EQ(check_short_training_probe(kLocal, config).summary, "No GPUs detected for short training probe");
  }
  EXPECT_EQ(check_gpu_kernel_straggler(kLocal, kOneGpu).summary, "Straggler check requires at least 2 GPUs");
  EXPECT_TRUE(burn_calls().empty());
  EXPECT_FALSE(anything_sent());
  const Json no_cluster = Json::object();
  EXPECT_THROW(check_gpu_burn_stress(kLocal, no_cluster), environment::ConfigError);
  EXPECT_THROW(check_gpu_kernel_straggler(kLocal, no_cluster), environment::ConfigError);
  EXPECT_THROW(check_short_training_probe(kLocal, no_cluster), environment::ConfigError);
  // Text that is no whole number is refused, while a real number is cut down: 1.9 becomes 1, which
  // is below the straggler check's two. Rounding would give 2 and let the payload run.
  const Json text_count = gpu_config("1.5");
  EXPECT_THROW(check_gpu_burn_stress(kLocal, text_count), environment::ConfigError);
  const Json real_count = gpu_config(1.9);
  EXPECT_EQ(check_gpu_kernel_straggler(kLocal, real_count).summary, "Straggler check requires at least 2 GPUs")
      << "a real count is truncated";
  EXPECT_FALSE(anything_sent());
}

TEST_F(StressProbes, BurnAndStragglerPayloadsAgainstAStandInTorch) {
  standin_torch(2);
  // The reading of 20.5 s is 20 s after the start and ends the loop. From 1.0 to 20.0 s in steps
  // of 0.5 there are 39 readings and so 39 products, and the time divided by is 21.0 - 0.5 = 20.5
  // s. Counting 2 * 4096^3 operations a product gives about 0.2615 TFLOPS, shown as 0.26.
  const CheckResult burn = check_gpu_burn_stress(kLocal, kTwoGpus, 60);
  // Start at 0.5 s, a product for every clock reading from 1.0 s to 20.0 s, done at 21.0 s.
  EXPECT_EQ(burn.value, "39 loops 0.26 TFLOPS");
  EXPECT_DOUBLE_EQ(burn.details.at("metrics").at("gpu_burn_tflops").get<double>(),
                   39.0 * 2 * 4096.0 * 4096 * 4096 / 20.5 / 1e12);

  // The clock moves on by the same amount for both devices, so their times are equal, the gap is
  // zero and the verdict is PASS.
  const CheckResult straggler = check_gpu_kernel_straggler(kLocal, kTwoGpus, 60);
  EXPECT_EQ(straggler.status, "PASS");
  EXPECT_EQ(straggler.details.at("per_gpu"),
            common::parse_json(R"([{"gpu": 0, "step_ms": 16.667}, {"gpu": 1, "step_ms": 16.667}])"));

  // The configuration still promises two GPUs, so the check's own gate lets it through. It is the
  // payload that finds a single device and answers with a skip.
  standin_torch(1);
  const CheckResult single = check_gpu_kernel_straggler(kLocal, kTwoGpus, 60);
  EXPECT_EQ(single.summary, "GPU straggler benchmark skipped");
  EXPECT_EQ(single.value, "torch.cuda unavailable or <2 GPUs");
}

// ---- Kernel straggler -----------------------------------------------------------------------

TEST(KernelStragglerResult, GapBetweenSlowestAndFastest) {
  struct Row {
    std::string name;
    std::string rows;
    StragglerRatios ratios;
    std::string status, summary, value;
  };
  const StragglerRatios defaults{.warn = 0.15, .fail = 0.35};
  // A gap equal to a ratio already reaches it, and the fail ratio is tried first, so 25% with warn
  // 0.9 and fail 0.2 is a FAIL. On a tie the first row is named, and a row without an index is
  // called None. The last row's gap is 0.5 / 8 = 6.25%, an exact binary value that printing rounds
  // to the even digit, 6.2.
  const std::vector<Row> rows = {
      {"8 and 10 ms", R"([{"gpu": 0, "step_ms": 8.0}, {"gpu": 1, "step_ms": 10.0}])", defaults, "WARN",
       "GPU 1 is slower than peer GPUs", "slowest=10.00ms fastest=8.00ms gap=25.0%"},
      {"4 and 6 ms", R"([{"gpu": 0, "step_ms": 6.0}, {"gpu": 1, "step_ms": 4.0}])", defaults, "FAIL",
       "GPU 0 is a synchronization straggler", "slowest=6.00ms fastest=4.00ms gap=50.0%"},
      {"all equal", R"([{"gpu": 0, "step_ms": 5}, {"gpu": 1, "step_ms": 5}, {"gpu": 2, "step_ms": 5}])", defaults,
       "PASS", "Per-GPU kernel timing is balanced", "slowest=5.00ms fastest=5.00ms gap=0.0%"},
      {"gap equal to the warn ratio",
       R"([{"gpu": 0, "step_ms": 8.0}, {"gpu": 1, "step_ms": 10.0}])",
       {.warn = 0.25, .fail = 0.5},
       "WARN",
       "GPU 1 is slower than peer GPUs",
       "slowest=10.00ms fastest=8.00ms gap=25.0%"},
      {"gap equal to the fail ratio",
       R"([{"gpu": 0, "step_ms": 8.0}, {"gpu": 1, "step_ms": 10.0}])",
       {.warn = 0.1, .fail = 0.25},
       "FAIL",
       "GPU 1 is a synchronization straggler",
       "slowest=10.00ms fastest=8.00ms gap=25.0%"},
      {"warn above fail",
       R"([{"gpu": 0, "step_ms": 8.0}, {"gpu": 1, "step_ms": 10.0}])",
       {.warn = 0.9, .fail = 0.2},
       "FAIL",
       "GPU 1 is a synchronization straggler",
       "slowest=10.00ms fastest=8.00ms gap=25.0%"},
      {"tie names the first", R"([{"gpu": 3, "step_ms": 4}, {"gpu": 5, "step_ms": 9}, {"gpu": 7, "step_ms": 9}])",
       defaults, "FAIL", "GPU 5 is a synchronization straggler", "slowest=9.00ms fastest=4.00ms gap=125.0%"},
      {"slowest without an index", R"([{"gpu": 0, "step_ms": 4}, {"step_ms": "9"}])", defaults, "FAIL",
       "GPU None is a synchronization straggler", "slowest=9.00ms fastest=4.00ms gap=125.0%"},
      {"unusable time stays a row", R"([{"gpu": 0, "step_ms": 8}, {"gpu": 1}, {"gpu": 2, "step_ms": 8.5}])", defaults,
       "PASS", "Per-GPU kernel timing is balanced", "slowest=8.50ms fastest=8.00ms gap=6.2%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json results = common::parse_json(row.rows);
    const CheckResult r = kernel_straggler_result(answer({{"status", "pass"}, {"results", results}}), row.ratios);
    EXPECT_EQ(r.name, "gpu_kernel_straggler");
    EXPECT_EQ(r.stage, "compute");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // The rows are passed on as they came: one without a usable time is left out of slowest and
    // fastest but stays visible in the details.
    EXPECT_EQ(r.details.at("per_gpu"), results);
  }
  // This answer has no status and is judged all the same. The text comparison also fixes the key
  // order, the real-number form of the figures, and that the metric is a percentage, 25.0, and not
  // the ratio 0.25.
  const CheckResult r = kernel_straggler_result(
      answer({{"results", common::parse_json(R"([{"gpu": 0, "step_ms": 8.0}, {"gpu": 1, "step_ms": 10.0}])")}}),
      defaults);
  EXPECT_EQ(common::dumps(r.details),
            R"({"metrics": {"gpu_kernel_straggler_pct": 25.0, "gpu_kernel_slowest_ms": 10.0, )"
            R"("gpu_kernel_fastest_ms": 8.0}, "per_gpu": [{"gpu": 0, "step_ms": 8.0}, {"gpu": 1, "step_ms": 10.0}], )"
            R"("slowest_gpu": 1})");
}

TEST(KernelStragglerResult, SkipsAndRatiosFromTheConfiguration) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string summary, value;
  };
  // The steps of the verdict in order: no object, a skip from the payload, fewer than two rows,
  // then fewer than two usable times, where 0 is not usable. A missing time only drops its row,
  // but text such as "slow" makes the whole answer unavailable, since the reply is then malformed.
  const std::vector<Row> rows = {
      {"no answer", no_answer("a\nb"), "GPU straggler benchmark unavailable", "b"},
      {"payload skip", answer({{"status", "skip"}, {"summary", "torch.cuda unavailable or <2 GPUs"}}),
       "GPU straggler benchmark skipped", "torch.cuda unavailable or <2 GPUs"},
      {"skip without summary", answer({{"status", "skip"}}), "GPU straggler benchmark skipped", "skip"},
      {"one row", answer(common::parse_json(R"({"results": [{"gpu": 0, "step_ms": 3}]})")),
       "Need at least two GPU timing results", ""},
      {"one usable time",
       answer(common::parse_json(R"({"results": [{"gpu": 0, "step_ms": 3}, {"gpu": 1, "step_ms": 0}]})")),
       "GPU timing results were empty", ""},
      {"row not a map", answer(common::parse_json(R"({"results": [{"gpu": 0, "step_ms": 3}, "gpu1"]})")),
       "GPU straggler benchmark unavailable", "a result row is not a map: \"gpu1\""},
      {"time not a number", answer(common::parse_json(R"({"results": [{"step_ms": 3}, {"step_ms": "slow"}]})")),
       "GPU straggler benchmark unavailable", "step_ms is not a number: \"slow\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = kernel_straggler_result(row.run, {.warn = 0.15, .fail = 0.35});
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
  // A section that is null counts as absent and gives the default ratios. Numbers written as text
  // or as integers are accepted, but a value of the wrong kind, such as the list further down,
  // throws and does not quietly fall back to a default.
  const Json defaults = common::parse_json(R"({"test": {"performance": null}})");
  EXPECT_EQ(kernel_straggler_ratios(defaults).warn, 0.15);
  EXPECT_EQ(kernel_straggler_ratios(defaults).fail, 0.35);
  const Json set = common::parse_json(R"({"test": {"performance": {"gpu_straggler_warn_ratio": "0.05",
                                                             "gpu_straggler_fail_ratio": 1}}})");
  EXPECT_EQ(kernel_straggler_ratios(set).warn, 0.05);
  EXPECT_EQ(kernel_straggler_ratios(set).fail, 1.0);
  const Json bad = common::parse_json(R"({"test": {"performance": {"gpu_straggler_fail_ratio": [1]}}})");
  EXPECT_THROW(kernel_straggler_ratios(bad), environment::ConfigError);
}

// ---- Short training probe -------------------------------------------------------------------

TEST(ShortTrainingSteps, ClampedAndEmptyCountsAsAbsent) {
  // Absent, null, empty and 0 all give the default of 8; other values lose their fraction and are
  // then held between 2 and 20. So 2.9 becomes 2 and 50 becomes 20, and -4 gives 2 although 0
  // gives 8, because only zero counts as not set.
  for (const auto& [text, steps] : std::vector<std::pair<std::string, std::int64_t>>{
           {"{}", 8},
           {R"({"test": {"performance": {}}})", 8},
           {R"({"test": {"performance": {"short_training_steps": 0}}})", 8},
           {R"({"test": {"performance": {"short_training_steps": null}}})", 8},
           {R"({"test": {"performance": {"short_training_steps": ""}}})", 8},
           {R"({"test": {"performance": {"short_training_steps": 1}}})", 2},
           {R"({"test": {"performance": {"short_training_steps": 2.9}}})", 2},
           {R"({"test": {"performance": {"short_training_steps": 50}}})", 20},
           {R"({"test": {"performance": {"short_training_steps": 100}}})", 20},
           {R"({"test": {"performance": {"short_training_steps": "12"}}})", 12},
           {R"({"test": {"performance": {"short_training_steps": -4}}})", 2}}) {
    const Json config = common::parse_json(text);
    EXPECT_EQ(short_training_steps(config), steps) << text;
  }
  const Json bad = common::parse_json(R"({"test": {"performance": {"short_training_steps": "many"}}})");
  EXPECT_THROW(short_training_steps(bad), environment::ConfigError);
  EXPECT_THAT(short_training_payload(12), HasSubstr("\n    steps = 12\n"));
  // A double underscore left in the text would mean a placeholder that was not filled in. For the
  // same reason the payload cannot use Python names such as __name__ without breaking this test.
  EXPECT_EQ(short_training_payload(12).find("__"), std::string::npos);
}

// The order of the cases matters: broken numbers outrank a straggler, since 8 and 12 ms alone
// would also be a FAIL but with a different summary, and rising loss is looked at last.
TEST(ShortTrainingResult, NonFiniteThenStragglersThenRisingLoss) {
  struct Row {
    std::string name;
    std::string answer;
    std::string status, summary, value;
  };
  const std::string nonfinite = "Short training probe produced non-finite loss/gradients";
  const std::string severe = "Short training probe exposes a severe GPU straggler";
  const std::string slower = "Short training probe exposes a slower GPU";
  const std::string rising = "Short training loss increased during the probe";
  const std::string pass = "Short transformer-like training probe completed";
  // The gaps are 12.2% in the worked example, which passes, 25% for a WARN and 50% for a FAIL. A
  // missing "finite" counts as fine, a null one does not. loss_delta is first loss less last, so
  // negative means rising; exactly -0.1 is tolerated. A row with step time 0 is kept out of the
  // timing, but its loss still counts. One GPU is enough, as it is both slowest and fastest.
  const std::vector<Row> rows = {
      {"worked example", R"({"steps": 8, "results": [
           {"gpu": 0, "step_ms": 11.0, "tokens_sec": 41234.56, "loss_delta": 0.1234, "finite": true},
           {"gpu": 1, "step_ms": 12.3456, "tokens_sec": 45000.0, "loss_delta": 0.5, "finite": true}]})",
       "PASS", pass, "steps=8 slowest=12.35ms fastest=11.00ms min_tok/s=41235 loss_delta_min=0.123"},
      {"one gpu", R"({"steps": 8, "results": [{"gpu": 0, "step_ms": 30, "tokens_sec": 100, "loss_delta": 1}]})", "PASS",
       pass, "steps=8 slowest=30.00ms fastest=30.00ms min_tok/s=100 loss_delta_min=1.000"},
      {"10 and 12.5 ms", R"({"steps": 8, "results": [{"step_ms": 10.0}, {"step_ms": 12.5}]})", "WARN", slower,
       "steps=8 slowest=12.50ms fastest=10.00ms min_tok/s=0 loss_delta_min=0.000"},
      {"8 and 12 ms", R"({"steps": 8, "results": [{"step_ms": 8.0}, {"step_ms": 12.0}]})", "FAIL", severe,
       "steps=8 slowest=12.00ms fastest=8.00ms min_tok/s=0 loss_delta_min=0.000"},
      {"non-finite wins over a straggler", R"({"steps": 8, "results": [{"step_ms": 8.0, "finite": false},
                                                                    {"step_ms": 12.0}]})",
       "FAIL", nonfinite, "steps=8 slowest=12.00ms fastest=8.00ms min_tok/s=0 loss_delta_min=0.000"},
      {"a NaN row", R"({"steps": 8, "results": [{"step_ms": 9.0, "tokens_sec": 500, "first_loss": 7.6,
                                                "last_loss": NaN, "loss_delta": NaN, "max_grad_norm": Infinity,
                                                "finite": false}, {"step_ms": 9.1, "loss_delta": 0.2}]})",
       "FAIL", nonfinite, "steps=8 slowest=9.10ms fastest=9.00ms min_tok/s=500 loss_delta_min=nan"},
      {"finite null counts as non-finite", R"({"results": [{"step_ms": 9.0, "finite": null}]})", "FAIL", nonfinite,
       "steps=5 slowest=9.00ms fastest=9.00ms min_tok/s=0 loss_delta_min=0.000"},
      {"loss delta exactly -0.1", R"({"steps": 8, "results": [{"step_ms": 9.0, "loss_delta": -0.1}]})", "PASS", pass,
       "steps=8 slowest=9.00ms fastest=9.00ms min_tok/s=0 loss_delta_min=-0.100"},
      {"loss delta -0.2", R"({"steps": 8, "results": [{"step_ms": 9.0, "loss_delta": -0.2}, {"step_ms": 9.0}]})",
       "WARN", rising, "steps=8 slowest=9.00ms fastest=9.00ms min_tok/s=0 loss_delta_min=-0.200"},
      {"unusable step time left out", R"({"steps": 8, "results": [{"step_ms": 0, "loss_delta": -0.5},
                                                                {"step_ms": 9.0}]})",
       "WARN", rising, "steps=8 slowest=9.00ms fastest=9.00ms min_tok/s=0 loss_delta_min=-0.500"},
      {"no steps in the answer", R"({"results": [{"step_ms": 9.0}]})", "PASS", pass,
       "steps=5 slowest=9.00ms fastest=9.00ms min_tok/s=0 loss_delta_min=0.000"},
  };
  const StragglerRatios defaults{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json reply = common::parse_json(row.answer);
    // The fallback step count is 5 while most answers say 8, so "steps=5" in a value shows that
    // the answer had none. The empty text shows that the verdict rests on the object alone.
    const CheckResult r = short_training_result({reply, ""}, 5, defaults);
    EXPECT_EQ(r.name, "short_training_probe");
    EXPECT_EQ(r.stage, "compute");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // Compared as text because NaN is never equal to itself, so comparing the objects would fail
    // for the NaN row even when it was copied faithfully.
    EXPECT_EQ(common::dumps(r.details.at("per_gpu")), common::dumps(reply.at("results")));
  }
  // The second row has no token rate and must not pull the minimum down to 0: the result is 300.0,
  // from the first row. The straggler figure is (12.5 - 10) / 10, given in percent.
  const CheckResult two = short_training_result(
      answer(common::parse_json(R"({"results": [{"step_ms": 10.0, "tokens_sec": 300}, {"step_ms": 12.5}]})")), 8,
      defaults);
  EXPECT_EQ(common::dumps(two.details.at("metrics")),
            R"({"short_training_step_ms_max": 12.5, "short_training_step_ms_min": 10.0, )"
            R"("short_training_tokens_sec_min": 300.0, "short_training_loss_delta_min": 0.0, )"
            R"("short_training_straggler_pct": 25.0})");
}

TEST(ShortTrainingResult, Skips) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string summary, value;
  };
  // An answer that cannot be read is a SKIP with the offending value quoted, not a FAIL, because
  // it shows nothing about the GPUs. A bad type in any field that is used is enough, even when the
  // step times are good.
  const std::vector<Row> rows = {
      {"no answer", no_answer("Traceback\nRuntimeError: CUDA error: device-side assert triggered"),
       "Short training probe unavailable", "RuntimeError: CUDA error: device-side assert triggered"},
      {"empty output", no_answer(""), "Short training probe unavailable", "unavailable"},
      {"payload skip", answer({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}),
       "Short training probe skipped", "torch.cuda unavailable"},
      {"skip without summary", answer({{"status", "skip"}}), "Short training probe skipped", "skip"},
      {"no rows", answer({{"status", "pass"}, {"steps", 8}, {"results", Json::array()}}),
       "Short training probe produced no GPU results", ""},
      {"row not a map", answer(common::parse_json(R"({"results": [[1, 2]]})")), "Short training probe unavailable",
       "a result row is not a map: [1, 2]"},
      {"loss delta not a number", answer(common::parse_json(R"({"results": [{"loss_delta": "down"}]})")),
       "Short training probe unavailable", "loss_delta is not a number: \"down\""},
      {"steps not a number", answer(common::parse_json(R"({"steps": [8], "results": [{"step_ms": 1}]})")),
       "Short training probe unavailable", "steps is not a whole number: [8]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = short_training_result(row.run, 8, {});
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST_F(StressProbes, ShortTrainingPayloadOnCpuTorchDressedAsTwoGpus) {
  CORVANE_SKIP_WITHOUT_TORCH();
  cuda_on_cpu(2);
  // Three steps keep the run short and lie within the limits of 2 and 20, so they arrive unchanged
  // as "steps=3". Ratios of 100 stand for a gap of 10000%, so that uneven CPU timing between the
  // two pretended devices does not decide the verdict.
  const Json config = {{"cluster", {{"expected_gpu_count", 2}}},
                       {"test",
                        {{"performance",
                          {{"short_training_steps", 3},
                           {"attention_straggler_fail_ratio", 100},
                           {"attention_straggler_warn_ratio", 100}}}}}};
  const CheckResult r = check_short_training_probe(kLocal, config, 240);
  EXPECT_EQ(r.status, "PASS") << r.summary << " " << r.value;
  EXPECT_THAT(r.value, testing::StartsWith("steps=3 "));
  // A skipped check has empty details, and the at() below would then throw without saying why. The
  // assertion stops first and prints the summary and value that hold the reason.
  ASSERT_TRUE(r.details.contains("per_gpu")) << r.summary << " " << r.value;
  const Json& rows = r.details.at("per_gpu");
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[i].items()) keys.push_back(key);
    // The keys are compared as a list, so their order in the printed row is fixed as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"gpu", "step_ms", "tokens_sec", "first_loss", "last_loss", "loss_delta",
                                              "max_grad_norm", "finite"}));
    EXPECT_EQ(rows[i].at("gpu"), i);
    EXPECT_EQ(rows[i].at("finite"), true);
    // A norm above zero shows that the backward pass really produced gradients; a finite loss
    // alone would not.
    EXPECT_GT(rows[i].at("max_grad_norm").get<double>(), 0.0);
    // Ties the payload to the sign that short_training_result relies on: first less last, so a
    // falling loss gives a positive delta.
    EXPECT_DOUBLE_EQ(rows[i].at("loss_delta").get<double>(),
                     rows[i].at("first_loss").get<double>() - rows[i].at("last_loss").get<double>());
  }
}

}  // namespace
}  // namespace corvane::qualification::compute::test::stress_probes_test
