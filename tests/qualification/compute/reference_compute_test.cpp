// The reference compute task: the verdict on CUDA measurements, remote replies, the real CPU
// branch over a loopback sshd, and the local decision order between the base interpreter, this
// environment's python3 and the CPU loop.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/compute_fixture.hpp"
#include "qualification/results.hpp"
#include "support/ssh_server.hpp"

namespace corvane::qualification::compute::test::reference_compute_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::MatchesRegex;

// Shared by the local decision tests below. It is const, so no test can change the configuration
// another one sees.
const Json kEightGpus = gpu_config(8);

TEST(ReferenceComputeResult, JudgesThroughputAgainstTheProfile) {
  struct Row {
    std::string name;
    Json payload;
    std::string status, summary, value;
  };
  const std::string warn = "Reference compute is below the Lab GPU benchmark target";
  const std::string fail = "Reference compute is far below the Lab GPU benchmark target";
  // Takes the throughput as Json so that a row can send it as text; the other figures stay the
  // same, which leaves tflops as the one thing that decides the verdict.
  const auto with_tflops = [](const Json& tflops) {
    return Json{
        {"tflops", tflops}, {"h2d_gbps", 12.5}, {"d2h_gbps", 13.25}, {"tokens_sec", 41234.56}, {"loss_delta", 0.5123}};
  };
  // Shows the rounding of the fixed figures: 41234.56 tokens become 41235 and a loss delta of
  // 0.5123 becomes 0.512.
  const std::string tail = " h2d=12.50GB/s d2h=13.25GB/s tok/s=41235 loss_delta=0.512";
  // The verdict depends on the share of the reference (100), while the share of the peak (200) is
  // just reported. The limits are 60 and 80, each belonging to the better verdict. The comparison
  // uses the unrounded figure: 59.99 prints as 60% and still fails. Tokens and loss delta are
  // optional and read as 0.
  const std::vector<Row> rows = {
      {"below warn", with_tflops(70), "WARN", warn, "70.00 TFLOPS FP16 (ref=70% of 100, peak=35% of 200)" + tail},
      {"exactly fail", with_tflops(60), "WARN", warn, "60.00 TFLOPS FP16 (ref=60% of 100, peak=30% of 200)" + tail},
      {"just under fail", with_tflops(59.99), "FAIL", fail,
       "59.99 TFLOPS FP16 (ref=60% of 100, peak=30% of 200)" + tail},
      {"exactly warn", with_tflops(80), "PASS", "Test prefix complete",
       "80.00 TFLOPS FP16 (ref=80% of 100, peak=40% of 200)" + tail},
      {"numeric text", with_tflops("95.5"), "PASS", "Test prefix complete",
       "95.50 TFLOPS FP16 (ref=96% of 100, peak=48% of 200)" + tail},
      {"no tokens or loss", Json{{"tflops", 90.0}, {"h2d_gbps", 1}, {"d2h_gbps", 2}, {"mode", "cuda"}}, "PASS",
       "Test prefix complete",
       "90.00 TFLOPS FP16 (ref=90% of 100, peak=45% of 200) h2d=1.00GB/s d2h=2.00GB/s "
       "tok/s=0 loss_delta=0.000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The prefix shows up in the summary of a PASS alone, as "<prefix> complete"; WARN and FAIL
    // use fixed sentences naming the profile.
    const CheckResult r = reference_compute_result(lab_profile(), row.payload, "Test prefix");
    EXPECT_EQ(r.name, "reference_training_task");
    EXPECT_EQ(r.stage, "training");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_FALSE(r.percentile);
  }
  const CheckResult example = reference_compute_result(lab_profile(), with_tflops(70), "x");
  // The loss delta is printed in the value but is not among the metrics. The serialised text also
  // fixes the order of the keys.
  EXPECT_EQ(common::dumps(example.details),
            R"({"metrics": {"tflops": 70.0, "tflops_reference_pct": 70.0, "tflops_peak_pct": 35.0, )"
            R"("pcie_h2d_gbps": 12.5, "pcie_d2h_gbps": 13.25, "tokens_sec": 41234.56}})");

  // A profile without reference figures: percentages 0, every measurement passes.
  profiles::GPUProfileFields bare;
  bare.name = "bare";
  const CheckResult r = reference_compute_result(profiles::GPUProfile(bare), with_tflops(1), "Bare");
  EXPECT_EQ(r.status, "PASS");
  EXPECT_THAT(r.value, testing::StartsWith("1.00 TFLOPS FP16 (ref=0% of 0, peak=0% of 0)"));
  // The percentage has to be a plain 0 here and not the infinity that dividing by a zero reference
  // would give.
  EXPECT_EQ(r.details.at("metrics").at("tflops_reference_pct"), 0.0);
}

// The verdict function reports an unusable reply by throwing, not by returning a SKIP. In the
// remote tests below such a reply ends as an "unreadable reply" result with the reason in its
// value.
TEST(ReferenceComputeResult, ABrokenReplyThrowsReplyError) {
  // The throughput and both copy rates are required, as the first three entries show by leaving
  // out one each. Text that is not a number and null are refused as well. The optional tokens_sec
  // may be absent, but if it is there it must be a number. The last entry is not an object at all.
  const std::vector<Json> broken = {
      Json{{"h2d_gbps", 1}, {"d2h_gbps", 1}},
      Json{{"tflops", 1}, {"d2h_gbps", 1}},
      Json{{"tflops", 1}, {"h2d_gbps", 1}},
      Json{{"tflops", "fast"}, {"h2d_gbps", 1}, {"d2h_gbps", 1}},
      Json{{"tflops", nullptr}, {"h2d_gbps", 1}, {"d2h_gbps", 1}},
      Json{{"tflops", 1}, {"h2d_gbps", 1}, {"d2h_gbps", 1}, {"tokens_sec", Json::array()}},
      Json::array({1, 2}),
  };
  for (const Json& payload : broken) {
    EXPECT_THROW(reference_compute_result(lab_profile(), payload, "x"), ReplyError) << common::dumps(payload);
  }
}

TEST(RemoteReferenceResult, RepliesOfTheRemoteRun) {
  struct Row {
    std::string name, output, status, summary, value;
  };
  // A reply without a mode is taken as a CPU reply. The score is rounded (812.4 gives 812, "99.5"
  // gives 100), but the checksum is printed as it came, so 672.0 keeps its decimal. Lines before
  // the JSON, such as a login banner, are passed over. Output without a JSON object, or an object
  // lacking a required key, becomes a SKIP that says what was wrong.
  const std::vector<Row> rows = {
      {"cpu reply", R"({"mode": "cpu", "score": 812.4, "checksum": 672})", "PASS",
       "Remote CPU fallback compute task complete", "812 tokens/s checksum=672"},
      {"no mode", R"({"score": 812.4, "checksum": 672})", "PASS", "Remote CPU fallback compute task complete",
       "812 tokens/s checksum=672"},
      {"score as text, checksum real", R"({"mode": "cpu", "score": "99.5", "checksum": 672.0})", "PASS",
       "Remote CPU fallback compute task complete", "100 tokens/s checksum=672.0"},
      {"cuda at the warn level", R"({"mode": "cuda", "tflops": 80, "h2d_gbps": 1, "d2h_gbps": 1, "checksum": 0.5})",
       "PASS", "Remote CUDA compute smoke test complete",
       "80.00 TFLOPS FP16 (ref=80% of 100, peak=40% of 200) h2d=1.00GB/s d2h=1.00GB/s tok/s=0 loss_delta=0.000"},
      {"login banner before the reply", "Welcome to node7\n{\"mode\": \"cpu\", \"score\": 1, \"checksum\": 5}", "PASS",
       "Remote CPU fallback compute task complete", "1 tokens/s checksum=5"},
      {"not json", "Segmentation fault", "SKIP", "Reference compute task returned an unreadable reply",
       "no JSON reply in the output: Segmentation fault"},
      {"empty output", "", "SKIP", "Reference compute task returned an unreadable reply",
       "no JSON reply in the output"},
      {"a list", "[1, 2]", "SKIP", "Reference compute task returned an unreadable reply",
       "no JSON reply in the output: [1, 2]"},
      {"cpu without score", R"({"mode": "cpu", "checksum": 672})", "SKIP",
       "Reference compute task returned an unreadable reply", "the reply has no score"},
      {"cpu without checksum", R"({"mode": "cpu", "score": 3})", "SKIP",
       "Reference compute task returned an unreadable reply", "the reply has no checksum"},
      {"cuda without copies", R"({"mode": "cuda", "tflops": 80})", "SKIP",
       "Reference compute task returned an unreadable reply", "the reply has no h2d_gbps"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = remote_reference_result(lab_profile(), row.output);
    EXPECT_EQ(r.name, "reference_training_task");
    EXPECT_EQ(r.stage, "training");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // CPU replies and skips carry no metrics, whereas the passing CUDA row does and has to be kept
    // out of this check. The choice depends on the row names, so renaming a row can add it to the
    // check or drop it.
    if (row.status != "PASS" || row.name.starts_with("cpu") || row.name == "no mode") {
      EXPECT_EQ(r.details, Json::object());
    }
  }
}

TEST(ReferenceTrainingPayload, TheMatrixEdgeIsWrittenAsDigits) {
  const std::string payload = reference_training_payload(8192);
  // The line starts in the first column, so the size is a top-level assignment. The stub
  // interpreters further down also recognise the payload by the text "SIZE =".
  EXPECT_THAT(payload, HasSubstr("\nSIZE = 8192\n"));
  EXPECT_EQ(payload.find("__SIZE__"), std::string::npos);
  // The payload must have no blank space at either end, so it equals its own stripped form.
  EXPECT_EQ(payload, common::strip(payload));
  // The CPU fallback here: 48 x 48 cells, 30 passes, checksum modulo 997 is always 432.
  const CpuFallbackRun run = run_cpu_fallback();
  // This is the full sum before the modulo: 997 * 1134 = 1130598, which leaves the 432 that the
  // result prints.
  EXPECT_EQ(run.checksum, 1131030);
  // The score measures the speed of this machine, so nothing more than its sign can be checked.
  EXPECT_GT(run.score, 0.0);
  // A score of 1234.5 prints as 1234 because a tie is rounded to the even neighbour; for the same
  // reason 99.5 became 100 in the remote replies.
  const CheckResult r = cpu_fallback_result({.score = 1234.5, .checksum = 1131030});
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "CPU fallback compute task complete");
  EXPECT_EQ(r.value, "1234 tokens/s checksum=432");
}

TEST(ReferenceComputeTask, ProfileComesFromTheArgumentsThenTheConfiguration) {
  // A profile that cannot size the workload names the profile that was chosen.
  const Json config = {{"cluster", {{"gpu_type", "NVIDIA A10"}, {"specfolio", {{"a10", {{"matmul_size", 0}}}}}}}};
  // The size of 0 is set for the A10 profile in the configuration. The error names that profile,
  // which shows what was chosen without running any workload.
  EXPECT_EQ(reference_compute_task(kLocal, config).value,
            "matmul_size of profile A10 must be a positive whole number, got 0");
  // The GPU name in the arguments wins over gpu_type: the L40S profile is not touched by the zero
  // size, so the task runs to a PASS.
  EXPECT_EQ(reference_compute_task(kLocal, config, 30, {.raw_gpu_name = "NVIDIA L40S"}).status, "PASS");
  // A profile passed directly is used as it is, and its own size of -5 is what the message
  // reports.
  EXPECT_EQ(reference_compute_task(kLocal, config, 30, {.raw_gpu_name = "", .gpu_profile = lab_profile(-5)}).value,
            "matmul_size of profile Lab GPU must be a positive whole number, got -5");
  // With both arguments given, the profile wins over the GPU name; otherwise the message would
  // speak of the A10.
  const CheckResult given =
      reference_compute_task(kLocal, config, 30, {.raw_gpu_name = "NVIDIA A10", .gpu_profile = lab_profile(-1)});
  EXPECT_EQ(given.summary, "Reference compute task could not run");
  EXPECT_THAT(given.value, HasSubstr("Lab GPU"));
}

TEST(ReferenceComputeTask, RemoteCpuBranchOverSsh) {
  CORVANE_SKIP_WITHOUT_TORCH();
  // Starting an sshd is not possible on every host, so the test is skipped with the reason instead
  // of failing.
  if (auto reason = testing_support::SshServer::unavailable_reason()) GTEST_SKIP() << *reason;
  FakeTools tools;
  // The node's python3 is a wrapper around the system interpreter. The quoted "$@" passes the
  // arguments on unchanged, even when they contain spaces.
  tools.add("python3", "exec /usr/bin/python3 \"$@\"");
  testing_support::SshServer server(testing_support::SshServerOptions{.remote_home = tools.home()});
  server.route(tools, server.host());
  auto vars = tools.activate();
  // The port is taken from the running server, so the configuration can be built only after the
  // server has been created.
  const Json config = {{"remote", {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}}}};

  // The small edge of 64 comes from the profile given in the arguments; the configuration here
  // describes the connection and has no GPU type.
  const CheckResult r = reference_compute_task(server.host(), config, 240, {.gpu_profile = lab_profile(64)});
  EXPECT_EQ(r.name, "reference_training_task");
  EXPECT_EQ(r.stage, "training");
  EXPECT_EQ(r.status, "PASS") << r.value;
  EXPECT_EQ(r.summary, "Remote CPU fallback compute task complete");
  // The payload's CPU branch gives checksum 672, while the loop built into this program gives 432.
  // The number therefore proves that the work ran on the node and not here.
  EXPECT_THAT(r.value, MatchesRegex("[0-9]+ tokens/s checksum=672"));

  // A node whose python3 crashes: the payload runner's SKIP, unchanged.
  tools.add("python3", "echo 'Illegal instruction (core dumped)' >&2\nexit 132");
  const CheckResult failed = reference_compute_task(server.host(), config, 60, {.gpu_profile = lab_profile(64)});
  // The name and stage are those of the payload runner, not "reference_training_task" and
  // "training": code that looks up results by name has to expect both.
  EXPECT_EQ(failed.name, "remote_python");
  EXPECT_EQ(failed.stage, "system");
  EXPECT_EQ(failed.status, "SKIP");
  EXPECT_EQ(failed.summary, "Remote python execution failed");
  EXPECT_EQ(failed.value, "Illegal instruction (core dumped)");
}

// A python3 of this kit for the local decision order: it says where it lives and which
// installation it came from, whether torch sees CUDA, and what a payload run prints; every
// call is logged as "<label> <kind>".
class LocalDecisions : public LocalNode {
 protected:
  // Writes a stub python3 at the given path. Its answers are kept in files beside the script and
  // read on each call: the installation prefix, what torch sees, and the payload's output. The
  // exit status rc applies to payload runs alone; the two questions always end with 0.
  fs::path interpreter(const fs::path& where, const std::string& label, const std::string& prefix,
                       const std::string& torch, const std::string& reply, int rc = 0) {
    // The answers are stored under the label, so calling this again with the same label replaces
    // the earlier ones. The loops below use that to change the reply from row to row.
    const fs::path conf = tools.root() / "conf" / label;
    testing_support::write_file(conf / "prefix", prefix);
    testing_support::write_file(conf / "torch", torch);
    testing_support::write_file(conf / "reply", reply);
    testing_support::write_file(conf / "rc", std::to_string(rc));
    // The paths and the label are written as JSON strings, which Python reads as string literals,
    // so quotes or backslashes in a path do no harm. The script takes its program from -c or from
    // standard input and tells by its text what is wanted: "SIZE =" means the payload,
    // "base_prefix" the installation question, and anything else the torch question.
    const std::string code = "#!/usr/bin/python3\nimport sys\nCONF = " + common::dumps(Json(conf.string())) +
                             "\nLOG = " + common::dumps(Json((tools.root() / "calls").string())) +
                             "\nLABEL = " + common::dumps(Json(label)) + R"(
def read(key):
    with open(CONF + "/" + key) as f:
        return f.read()
code = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "-c" else sys.stdin.read()
if "SIZE =" in code:
    kind = "payload"
    sys.stdout.write(read("reply"))
elif "base_prefix" in code:
    kind = "installation"
    print(sys.argv[0])
    print(read("prefix"))
else:
    kind = "torch"
    print(read("torch"))
with open(LOG, "a") as log:
    log.write(LABEL + " " + kind + "\n")
sys.exit(int(read("rc")) if kind == "payload" else 0)
)";
    testing_support::write_file(where, code, true);
    return where;
  }
  std::vector<std::string> calls() const {
    // The log appears with the first stub call, so a missing file means that no stub was run, not
    // that something went wrong.
    if (!fs::exists(tools.root() / "calls")) return {};
    return common::splitlines(testing_support::read_file(tools.root() / "calls"));
  }
  using Calls = std::vector<std::string>;
};

TEST_F(LocalDecisions, OwnBaseInterpreterAndNoCudaGiveTheCpuLoop) {
  // The python3 on PATH is its own base installation: no second interpreter is started.
  interpreter(tools.bin() / "python3", "env", tools.root().string(), "cpu", "{}");
  const CheckResult r = reference_compute_task(kLocal, kEightGpus, 30, {.gpu_profile = lab_profile()});
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "CPU fallback compute task complete");
  EXPECT_THAT(r.value, MatchesRegex("[0-9]+ tokens/s checksum=432"));
  EXPECT_EQ(r.details, Json::object());
  // There is no payload entry: two short questions were enough to decide for the loop in this
  // program, whose checksum 432 appears above.
  EXPECT_EQ(calls(), (Calls{"env installation", "env torch"}));
}

TEST_F(LocalDecisions, BaseInterpreterCudaReplyIsJudged) {
  const fs::path base = tools.root() / "base";
  // Names another directory as its base installation, which is what makes the base interpreter a
  // candidate. Torch is reported absent, so this python3 cannot run the workload itself.
  interpreter(tools.bin() / "python3", "env", base.string(), "absent", "{}");
  // The prefix and torch answers stay empty because the base interpreter is asked for nothing but
  // the payload, as the call log at the end confirms.
  interpreter(base / "bin" / "python3", "base", "", "",
              R"({"mode": "cuda", "tflops": 59.0, "h2d_gbps": 20, "d2h_gbps": 21, "tokens_sec": 5000, )"
              R"("loss_delta": 0.25, "checksum": 1.5})");
  const CheckResult r = reference_compute_task(kLocal, kEightGpus, 30, {.gpu_profile = lab_profile()});
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_EQ(r.summary, "Reference compute is far below the Lab GPU benchmark target");
  // 59.0 of 100 is just under the fail limit of 60. Its share of the peak is 29.5%, which prints
  // as 30%.
  EXPECT_EQ(r.value,
            "59.00 TFLOPS FP16 (ref=59% of 100, peak=30% of 200) h2d=20.00GB/s d2h=21.00GB/s tok/s=5000 "
            "loss_delta=0.250");
  // The full sequence matters: first where the installation comes from, then whether this
  // environment has CUDA, and the base interpreter last.
  EXPECT_EQ(calls(), (Calls{"env installation", "env torch", "base payload"}));
}

TEST_F(LocalDecisions, BaseInterpreterOutcomesThatFallThrough) {
  struct Row {
    std::string name, reply;
    int rc;
  };
  // Only a clean exit together with a reply in "cuda" mode counts. Good figures are dropped if the
  // mode is missing or the exit status is 1, and output that cannot be read is dropped too. None
  // of these is reported as an error; each leads on to the CPU loop.
  const std::vector<Row> rows = {
      {"cpu reply", R"({"mode": "cpu", "score": 10, "checksum": 672})", 0},
      {"no mode", R"({"tflops": 90, "h2d_gbps": 1, "d2h_gbps": 1})", 0},
      {"failed run", R"({"mode": "cuda", "tflops": 90, "h2d_gbps": 1, "d2h_gbps": 1})", 1},
      {"silent", "", 0},
      {"unreadable", "Traceback (most recent call last):", 0},
  };
  const fs::path base = tools.root() / "base";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without clearing the log, a "base payload" entry from an earlier row would satisfy the check
    // at the end of this one.
    fs::remove(tools.root() / "calls");
    interpreter(tools.bin() / "python3", "env", base.string(), "cpu", "{}");
    interpreter(base / "bin" / "python3", "base", "", "", row.reply, row.rc);
    const CheckResult r = reference_compute_task(kLocal, kEightGpus, 30, {.gpu_profile = lab_profile()});
    EXPECT_EQ(r.summary, "CPU fallback compute task complete");
    // 432 is the checksum of the loop in this program. The 672 in the first row's reply must not
    // show up, since that would mean the base interpreter's CPU result had been used.
    EXPECT_THAT(r.value, HasSubstr("checksum=432"));
    // The installation is asked once per PATH and remembered.
    EXPECT_THAT(calls(), testing::Contains("base payload"));
  }
}

TEST_F(LocalDecisions, CudaInThisEnvironmentRunsTheWorkloadHere) {
  const fs::path base = tools.root() / "base";
  // A base interpreter is present and could be started, so its absence from the call log is a real
  // choice and not for lack of a candidate.
  interpreter(base / "bin" / "python3", "base", "", "", "{}");
  // Torch answers "cuda" here, so this same python3 is given the payload, and 85 of 100 passes.
  interpreter(tools.bin() / "python3", "env", base.string(), "cuda",
              R"({"mode": "cuda", "tflops": 85, "h2d_gbps": 24.5, "d2h_gbps": 25, "tokens_sec": 90000, )"
              R"("loss_delta": 1.5, "checksum": 12.0})");
  const CheckResult r = reference_compute_task(kLocal, kEightGpus, 30, {.gpu_profile = lab_profile()});
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "CUDA compute smoke test complete");
  EXPECT_EQ(r.details.at("metrics").at("tflops"), 85.0);
  EXPECT_EQ(calls(), (Calls{"env installation", "env torch", "env payload"}));  // the base is not asked

  struct Row {
    std::string name, reply;
    int rc;
    std::string summary, value;
  };
  // Once this environment has said it sees CUDA, a crash or a broken reply is a SKIP with its
  // reason; the same outcomes from the base interpreter fell through to the CPU loop. A
  // well-formed reply in "cpu" mode is the one case here that still falls back.
  const std::vector<Row> rows = {
      {"cuda went away", R"({"mode": "cpu", "score": 1, "checksum": 672})", 0, "CPU fallback compute task complete",
       ""},
      {"crash", "", 1, "Reference compute task could not run", "exit status 1"},
      {"unreadable", "garbage", 0, "Reference compute task returned an unreadable reply",
       "no JSON reply in the output: garbage"},
      {"cuda reply without copies", R"({"mode": "cuda", "tflops": 85})", 0,
       "Reference compute task returned an unreadable reply", "the reply has no h2d_gbps"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    interpreter(tools.bin() / "python3", "env", base.string(), "cuda", row.reply, row.rc);
    const CheckResult got = reference_compute_task(kLocal, kEightGpus, 30, {.gpu_profile = lab_profile()});
    EXPECT_EQ(got.summary, row.summary);
    // An empty value marks the row that ends in the CPU loop: its text contains a measured speed
    // and its status is PASS, so neither of the checks below fits it.
    if (!row.value.empty()) {
      EXPECT_EQ(got.value, row.value);
      EXPECT_EQ(got.status, "SKIP");
    }
  }
}

TEST_F(LocalDecisions, DebianTorchWithoutCudaInAVirtualEnvironment) {
  CORVANE_SKIP_WITHOUT_TORCH();
  // A venv without torch made from Debian's python3: the base interpreter (with CPU torch) runs
  // the payload's CPU branch, whose reply is discarded for the CPU loop here.
  const fs::path venv = tools.root() / "venv";
  // Leaving out pip makes the environment quicker to create and avoids needing the ensurepip
  // module, which some systems package separately.
  const auto made = testing_support::run_capture({"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "python3 -m venv unavailable: " << made.err;
  // The wrapper starts the environment's interpreter by its own path, because Python finds its
  // pyvenv.cfg from the location of the executable. The path is quoted for the shell in case it
  // contains special characters.
  tools.add("python3", "exec " + common::shell_quote((venv / "bin" / "python3").string()) + " \"$@\"");
  const auto installation = current_python_installation();
  // Checks the starting point first. If the base were not found, the task would reach the same CPU
  // loop by a shorter way and the test would pass without trying the base interpreter.
  ASSERT_TRUE(installation);
  ASSERT_EQ(installation->base_interpreter(), "/usr/bin/python3");
  const CheckResult r = reference_compute_task(kLocal, kEightGpus, 240, {.gpu_profile = lab_profile(64)});
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "CPU fallback compute task complete");
  // The base interpreter's own CPU reply would carry checksum 672; 432 shows that the loop in this
  // program produced the result.
  EXPECT_THAT(r.value, MatchesRegex("[0-9]+ tokens/s checksum=432"));
}

TEST_F(LocalDecisions, PayloadGpuBranchOnCpuTorch) {
  CORVANE_SKIP_WITHOUT_TORCH();
  // The payload's GPU steps really run (on the CPU) and print the seven keys in order.
  cuda_on_cpu(1);
  const auto run = run_python_json(kLocal, kEightGpus, reference_training_payload(64), 240);
  ASSERT_TRUE(run.answer) << run.text;
  std::vector<std::string> keys;
  for (const auto& [key, value] : run.answer->items()) {
    keys.push_back(key);
    // The mode is the one text field. The others must be printed as floating-point numbers, so a
    // checksum written as 12 instead of 12.0 would fail here.
    if (key != "mode") {
      EXPECT_TRUE(value.is_number_float()) << key;
    }
  }
  // This compares the keys in the order they were printed, so moving a field in the payload breaks
  // the test even if the values stay right.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "tflops", "h2d_gbps", "d2h_gbps", "tokens_sec", "loss_delta",
                                            "checksum"}));
  EXPECT_EQ(run.answer->at("mode"), "cuda");
  EXPECT_GT(run.answer->at("loss_delta").get<double>(), 0.0) << "twelve AdamW steps on one batch lower the loss";
  // The reply has to be the sole line of output: a warning or progress message printed by the
  // payload would show up as a second line.
  EXPECT_EQ(common::splitlines(run.text).size(), 1u) << run.text;
  // Feeds the real output through the same reading as a remote reply. A CPU multiplying 64 x 64
  // matrices stays far under 60% of the 100 TFLOPS reference, so the verdict is the lowest one.
  const CheckResult r = remote_reference_result(lab_profile(64), run.text);
  EXPECT_EQ(r.summary, "Reference compute is far below the Lab GPU benchmark target");
}

}  // namespace
}  // namespace corvane::qualification::compute::test::reference_compute_test
