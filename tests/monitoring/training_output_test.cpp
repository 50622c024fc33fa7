// The training command's output lines as the built `corvane launch` judges them: lines shaped
// like those of the common training stacks (Megatron-LM, DeepSpeed, Hugging Face Trainer,
// PyTorch Lightning, Keras, plain PyTorch loops in fp16 and bf16) and of NCCL and CUDA failures,
// each case a run of its own with its own registry, and the findings shown, the events recorded
// and the node's trust after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace training_output_test {

using corvane::testing_support::FakeTools;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;

namespace {

// Shared by all the cases; run_case writes it into each run's own directory.
constexpr const char* kConfig = R"(cluster: {gpu_type: H100}
monitor:
  poll_interval: 1s
  hang_detection_timeout: 30s
recovery: {enabled: false}
)";

// What a case expects: the findings of the run (severity and event type, in order, besides the
// telemetry notice of a host without GPUs) and so the node's trust.
struct Case {
  // Names the case in the failure messages.
  std::string what;
  // The lines of the job's output without their line ends. An entry may hold carriage returns, and
  // then several refreshes of a progress bar arrive as one line.
  std::vector<std::string> lines;
  // The complete list in order, compared for equality, so an unexpected finding fails a case just
  // as a missing one does. Empty means that the lines must raise nothing.
  std::vector<std::string> findings;  // "WARN training_divergence", ...
};

// These strings have the form that run_case builds, severity, space, event type. Divergence and a
// skipped step share their event type, so the severity alone tells them apart.
const std::string kDiverged = "WARN training_divergence";
const std::string kSkippedStep = "INFO training_divergence";
const std::string kEcc = "CRITICAL ecc_dbe";
const std::string kXid = "CRITICAL xid_critical";

// Megatron-LM's iteration line; `values` replaces its loss and norm part.
std::string megatron(const std::string& values, int skipped = 0, int nan = 0) {
  // The two counters are printed even at zero, so a healthy line also holds the word "nan" with a
  // 0 after it and must not be taken for a NaN.
  return " [2026-12-19 10:15:02] iteration      300/  500000 | consumed samples:       153600 | elapsed time per "
         "iteration (ms): 1234.5 | throughput per GPU (TFLOP/s/GPU): 402.1 | learning rate: 1.500000E-04 | global "
         "batch size:   512 | " +
         values + " | number of skipped iterations:   " + std::to_string(skipped) +
         " | number of nan iterations:   " + std::to_string(nan) + " |";
}

// The values are text, so a case can put nan or inf where the trainer prints a bare number.
std::string hf(const std::string& loss, const std::string& grad_norm, const std::string& lr = "4.9e-05") {
  return "{'loss': " + loss + ", 'grad_norm': " + grad_norm + ", 'learning_rate': " + lr + ", 'epoch': 0.51}";
}

// Without a line end of its own, so a case can join several with carriage returns to act out a bar
// that redraws itself.
std::string lightning(const std::string& loss, const std::string& norm) {
  return "Epoch 0:  40%|####      | 400/1000 [01:00<01:30,  6.60it/s, v_num=0, train_loss=" + loss +
         ", grad_2.0_norm_total=" + norm + "]";
}

// A detection trainer's metric logger: each reading as "current (average since the start)".
std::string metric_logger(const std::string& loss, const std::string& grad_norm, int step = 10) {
  // The loss and the norm are given with their bracketed average, as in "0.3922 (nan)": there the
  // current reading is finite and only the average is not. The judgement has to rest on the
  // current reading, or one skipped step would count against every later line.
  return "Epoch: [0]  [" + std::to_string(step) +
         "/500]  eta: 0:10:21  lr: 0.000100  class_error: 73.21  loss: " + loss +
         "  loss_ce: 2.1035 (2.2011)  loss_bbox: 1.5432 (1.6001)  grad_norm: " + grad_norm +
         "  time: 0.5102  data: 0.0154  max mem: 8012";
}

// Each entry is a run of its own, so no count or earlier report carries over from one case to the
// next. Many healthy entries hold nan or inf in a harmless place, such as a best value before the
// first epoch, a setting without a limit or a counter at zero. Their counterparts further down
// hold the same words where they do mean a failure.
std::vector<Case> cases() {
  // Two of the timer names contain "check-inf" or stand next to numbers, so a plain search for
  // "inf" would report this healthy line.
  const std::string megatron_timers =
      "time (ms) | forward-backward: 1220.45 | forward-compute: 400.12 | backward-compute: 810.33 | batch-generator: "
      "1.02 | optimizer-copy-to-main-grad: 2.31 | optimizer-unscale-and-check-inf: 3.21 | optimizer-clip-main-grad: "
      "5.43 | optimizer-count-zeros: 0.01 | optimizer-inner-step: 10.20 | optimizer-copy-main-to-model-params: 2.20 "
      "| optimizer: 24.50";
  // A non-finite gradient norm is judged by the report after it. Norms of 1.2, inf and 1.05 with a
  // finite loss are one skipped step, an INFO; inf followed by nan, or inf in the last report, is
  // divergence, a WARN. A non-finite loss is divergence without waiting. Refreshes of one progress
  // bar line count as one report, so three inf redraws followed by 3.1 are still a single skipped
  // step. Repeated lines of the same failure give one finding, as the cases with two NaN reports
  // show.
  return {
      // Healthy runs.
      {"Megatron-LM bf16",
       {megatron("lm loss: 7.654321E+00 | loss scale: 1.0 | grad norm: 1.234 | num zeros: 0.0"),
        megatron("lm loss: 7.5E+00 | loss scale: 1.0 | grad norm: 1.101 | num zeros: 0.0")},
       {}},
      {"Megatron-LM fp16 timers",
       {megatron_timers, "(min, max) time across ranks (ms):",
        "    optimizer-unscale-and-check-inf ................................: (3.19, 3.45)"},
       {}},
      {"DeepSpeed fp16 overflow",
       {"[2026-12-19 10:15:02,123] [INFO] [loss_scaler.py:183:update_scale] [deepspeed] OVERFLOW! Rank 0 Skipping "
        "step. Attempted loss scale: 65536, reducing to 32768",
        "[2026-12-19 10:15:03,456] [INFO] [logging.py:96:log_dist] [Rank 0] step=10, skipped=3, lr=[0.0001], "
        "mom=[(0.9, 0.999)]"},
       {}},
      {"Keras checkpoint in the first epoch",
       {"100/100 [==============================] - 5s 50ms/step - loss: 0.6931 - accuracy: 0.5000 - val_loss: "
        "0.6930 - val_accuracy: 0.5100",
        "Epoch 1: val_loss improved from inf to 0.69300, saving model to best.keras",
        "Epoch 00001: val_accuracy improved from -inf to 0.51000, saving model to ckpt.h5"},
       {}},
      {"PyTorch early stopping in the first epoch",
       {"Validation loss decreased (inf --> 0.693147).  Saving model ..."},
       {}},
      {"Lightning", {lightning("2.31", "3.204"), "Metric val_loss improved. New best score: 0.693"}, {}},
      {"Hugging Face Trainer bf16",
       {hf("2.3141", "1.1"),
        "{'train_runtime': 120.5, 'train_samples_per_second': 42.1, 'train_loss': 2.41, "
        "'epoch': 3.0}"},
       {}},
      {"counters that read zero beside other zeros",
       {"nan iterations: 0", "lr=0 | number of nan iterations: 0", "skipped (nan/inf) iterations: 0 (lr=0)",
        "GPU check: no uncorrectable ECC errors found", "Uncorrectable ECC errors: 0 | retries: 0"},
       {}},
      // Loss-scale steps of mixed precision: a lone non-finite gradient norm, the loss finite.
      {"Hugging Face Trainer fp16, NaN grad norm in the first interval",
       {hf("10.3713", "nan", "0.0"), hf("9.8012", "12.5"), hf("9.1", "8.25")},
       {kSkippedStep}},
      {"Hugging Face Trainer fp16, one inf grad norm",
       {hf("2.3141", "1.2"), hf("2.3002", "inf"), "Saving model checkpoint to out/checkpoint-500",
        hf("2.2871", "1.05")},
       {kSkippedStep}},
      {"Megatron-LM fp16 skipped iteration",
       {megatron("lm loss: 7.1E+00 | loss scale: 65536.0 | grad norm: inf", 1),
        megatron("lm loss: 7.0E+00 | loss scale: 32768.0 | grad norm: 0.912")},
       {kSkippedStep}},
      {"Lightning fp16", {lightning("2.31", "inf"), lightning("2.30", "3.1")}, {kSkippedStep}},
      {"Lightning fp16 progress bar refreshed with CR",
       {lightning("2.31", "inf") + "\r" + lightning("2.31", "inf") + "\r" + lightning("2.31", "inf") + "\r" +
        lightning("2.30", "3.1")},
       {kSkippedStep}},
      {"coloured log fp16",
       {"\x1b[31mstep: 10  \x1b[32mloss:  7.8123  \x1b[33mgrad_norm:     inf  \x1b[34mmemory: 30.1GiB(40%)\x1b[39m",
        "\x1b[31mstep: 20  \x1b[32mloss:  7.6011  \x1b[33mgrad_norm:  1.2301  \x1b[34mmemory: 30.1GiB(40%)\x1b[39m"},
       {kSkippedStep}},
      {"Lightning progress bar, grad norm stays inf",
       {lightning("2.31", "inf") + "\r" + lightning("2.31", "inf"), lightning("2.35", "inf")},
       {kDiverged}},
      {"PyTorch GradScaler loop",
       {"step 1200 loss 2.3141 grad_norm inf scale 65536.0", "step 1210 loss 2.3002 grad_norm 1.0412 scale 32768.0"},
       {kSkippedStep}},
      // fp16 with a running average in brackets: one skipped step keeps the average of the
      // gradient norm non-finite for the rest of the run.
      {"metric logger fp16, grad norm average stays nan",
       {metric_logger("31.2210 (33.0123)", "0.3922 (nan)", 10), metric_logger("30.9120 (32.9012)", "0.4011 (nan)", 20),
        metric_logger("30.1002 (32.8001)", "0.3877 (nan)", 30)},
       {}},
      {"metric logger fp16, the skipped step's own report",
       {metric_logger("31.2210 (33.0123)", "inf (inf)", 10), metric_logger("30.9120 (32.9012)", "0.4011 (nan)", 20)},
       {kSkippedStep}},
      // Loss scalers' messages of a skipped step.
      {"PaddlePaddle fp16 loss-scale skips",
       {"Found inf or nan of loss, current scale is: 65536.0, decrease to: 65536.0*0.5",
        "[2026-12-19 10:15:02,123] [    INFO] - loss: 2.31415200, learning_rate: 4.9e-05, global_step: 20",
        "Found inf or nan, current scale is: 32768.0, decrease to: 32768.0*0.5"},
       {}},
      // DeepSpeed's configuration at the start of a run under the Hugging Face Trainer or
      // accelerate (which set steps_per_print to inf), the dotted list and its JSON part.
      {"DeepSpeed configuration dump",
       {"[2024-08-14 09:12:55,116] [INFO] [config.py:999:print] DeepSpeedEngine configuration:",
        "[2024-08-14 09:12:55,117] [INFO] [config.py:1003:print]   sparse_attention ............. None",
        "[2024-08-14 09:12:55,117] [INFO] [config.py:1003:print]   steps_per_print .............. inf",
        "[2024-08-14 09:12:55,117] [INFO] [config.py:1003:print]   train_batch_size ............. 32",
        "[2024-08-14 09:12:55,118] [INFO] [config.py:989:print_user_config]   json = {", "    \"fp16\": {",
        "        \"enabled\": true,", "        \"loss_scale\": 0,", "        \"initial_scale_power\": 16", "    },",
        "    \"gradient_accumulation_steps\": 1,", "    \"steps_per_print\": inf,", "    \"train_batch_size\": 32,",
        "    \"wall_clock_breakdown\": false", "}", hf("2.3141", "1.1")},
       {}},
      {"Hugging Face TrainingArguments and fairseq arguments",
       {"TrainingArguments(", "_n_gpu=1,", "max_grad_norm=inf,", "max_steps=-1,", ")",
        std::string("2020-10-14 11:48:03 | INFO | fairseq_cli.train | Namespace(arch='transformer', ") +
            "clip_norm=0.0, max_update=inf, patience=-1)"},
       {}},
      {"NeMo YAML configuration", {"  trainer:", "    max_steps: -1", "    max_time_per_run: .inf"}, {}},
      {"counters named with the word, zero beside another key's zero",
       {"skipped nan steps: 0 | lr: 0", "nan iterations: 0 acc: 0", "number of nan iterations: 0 warmup: 0"},
       {}},
      // Divergence.
      {"metric logger NaN loss",
       {metric_logger("31.2210 (33.0123)", "0.3922 (0.4100)", 10), metric_logger("nan (nan)", "0.4011 (nan)", 20)},
       {kDiverged}},
      {"PaddlePaddle loss scale collapsed",
       {"Found inf or nan of loss, current scale is: 0.5, decrease to: 0.5*0.5"},
       {kDiverged}},
      {"loss-scale step of a NaN loss",
       {hf("2.3141", "1.1"), "Loss is NaN. Skipping step; loss scale reduced to 32768"},
       {kDiverged}},
      {"NaN loss said in words, zero accuracy", {"Loss is nan acc: 0"}, {kDiverged}},
      {"NaN loss, zero accuracy", {"step 5 loss nan acc: 0"}, {kDiverged}},
      {"NaN loss, zero weight decay", {"step 5 loss nan weight_decay: 0"}, {kDiverged}},
      {"Inf loss, warm-up counter at zero", {"step 5 train_loss inf warmup: 0"}, {kDiverged}},
      {"grad norm non-finite in consecutive reports",
       {hf("2.3", "1.2"), hf("2.3", "inf"), hf("2.4", "nan")},
       {kDiverged}},
      {"grad norm non-finite in the last report", {hf("2.3", "1.2"), hf("2.3", "inf")}, {kDiverged}},
      {"Hugging Face Trainer NaN loss", {hf("nan", "nan"), hf("nan", "nan")}, {kDiverged}},
      {"Hugging Face eval loss", {"{'eval_loss': nan, 'eval_runtime': 1.2, 'epoch': 1.0}"}, {kDiverged}},
      {"Megatron-LM NaN loss", {megatron("lm loss: nan | loss scale: 1.0 | grad norm: nan", 0, 1)}, {kDiverged}},
      {"Lightning NaN loss",
       {"Epoch 3: 100%|##########| 100/100 [00:10<00:00,  9.90it/s, train_loss=nan, v_num=0]"},
       {kDiverged}},
      {"Keras NaN loss",
       {"100/100 [==============================] - 5s 50ms/step - loss: nan - accuracy: 0.1000"},
       {kDiverged}},
      {"Keras best value kept at inf by a NaN", {"Epoch 2: val_loss did not improve from inf"}, {kDiverged}},
      {"detection bbox loss of inf",
       {"Epoch [1][50/500]  lr: 2.000e-02, eta: 1:23:45, time: 0.512, data_time: 0.050, memory: 3000, loss_rpn_cls: "
        "0.6, loss_cls: 1.2, loss_bbox: inf, loss: inf, grad_norm: inf"},
       {kDiverged}},
      {"YOLO table row with a box loss of inf",
       {"      1/100      3.21G        inf      2.345      1.234         64        640: 100%|##########| 10/10"},
       {kDiverged}},
      // A zero of another field hides nothing.
      {"NaN loss, zero learning rate", {"step 5 loss=nan lr=0"}, {kDiverged}},
      {"[INF] before a zero count", {"[INF] skipped=0"}, {kDiverged}},
      {"NaN loss, zeros around it", {"skipped: 0, loss: nan (lr=0) | number of nan iterations: 0"}, {kDiverged}},
      // NCCL and CUDA failures.
      {"CUDA ECC error with a zero field",
       {"[rank0]: RuntimeError: CUDA error: uncorrectable ECC error encountered status=0"},
       {kEcc}},
      {"NCCL ECC error",
       {"node1:1234:5678 [0] include/alloc.h:103 NCCL WARN Cuda failure 'uncorrectable ECC error "
        "encountered' retries: 0"},
       {kEcc}},
      {"Xid in the job output",
       {"NVRM: Xid (PCI:0000:3b:00): 79, pid=1234, name=python, GPU has fallen off the bus."},
       {kXid}},
      {"NaN loss then an ECC error",
       {"step 9 loss=nan lr=0", "CUDA error: uncorrectable ECC error encountered"},
       {kDiverged, kEcc}},
  };
}

// What one run left behind, filled in by run_case and judged later by the test. The defaults are
// values that no expectation here accepts, so a part that was not filled in fails its check.
struct Outcome {
  // The whole output, kept for the failure messages.
  std::string out;
  int exit_code = -1;
  std::vector<std::string> shown;     // the findings on the terminal
  std::vector<std::string> recorded;  // the events in the registry
  // Stays at -1 when the registry holds no job or no node for the run.
  double trust = -1;
  std::string status;
};

// Runs one case from start to end: writes the lines to a file, launches a command that prints
// them, then collects the findings from the terminal output and from the registry. Several calls
// run at once, which works because each has its own directory and registry and the tools are
// shared without being changed.
Outcome run_case(const Case& c, const FakeTools& tools) {
  TempDir dir;
  dir.write("c.yaml", kConfig);
  std::string text;
  // Each entry ends with a newline, the last one too, so the job's output does not stop in the
  // middle of a line.
  for (const auto& line : c.lines) text += line + "\n";
  dir.write("output.txt", text);
  // The training command is cat on the prepared file, so the lines reach the program as the output
  // of a real child process, which then exits with 0. The configuration, registry and checkpoint
  // paths all lie in this case's directory.
  const auto result =
      run_capture({corvane::testing_support::corvane_program(), "--config", (dir.path() / "c.yaml").string(),
                   "--registry", (dir.path() / "trust.db").string(), "launch", "--checkpoint-dir",
                   (dir.path() / "ck").string(), "--", "cat", (dir.path() / "output.txt").string()},
                  {.env = tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  Outcome o;
  o.out = result.out;
  o.exit_code = result.exit_code;
  // Matches a line such as "[10:15:02 WARN] training_divergence - " and captures the severity and
  // the event type. Being tied to the start of the line with a bare time, it does not match job
  // lines that open with a date, such as DeepSpeed's "[2026-12-19 10:15:02,123] [INFO]". It is
  // static, so the concurrent runs build it once and then only read it.
  static const std::regex finding(R"(^\[\d\d:\d\d:\d\d (INFO|WARN|CRITICAL)\] (\w+) - )");
  std::size_t pos = 0;
  while (pos < result.out.size()) {
    std::size_t end = result.out.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then moves past the size and
    // the loop stops.
    if (end == std::string::npos) end = result.out.size();
    const std::string line = result.out.substr(pos, end - pos);
    std::smatch m;
    // A host without GPUs gives this notice in each run, and the cases leave it out of their
    // lists; the query below does the same for the registry.
    if (std::regex_search(line, m, finding) && m[2] != "telemetry_unavailable")
      o.shown.push_back(m[1].str() + " " + m[2].str());
    pos = end + 1;
  }
  // Opened after the launched program has ended, on the file it was given with --registry.
  corvane::registry::TrustRegistry trust(dir.path() / "trust.db");
  // Ordered by id so that the list can be compared with the case's findings one by one. A missing
  // column value becomes an empty string and shows up as a mismatch.
  for (const auto& e : trust.connect()
                           .execute("SELECT severity, event_type FROM events WHERE event_type != "
                                    "'telemetry_unavailable' ORDER BY id")
                           .fetchall()) {
    o.recorded.push_back(e.text("severity").value_or("") + " " + e.text("event_type").value_or(""));
  }
  // The registry is new for each case, so the latest job is the one just launched.
  const auto job = trust.latest_job();
  // Returns what there is, so the failure is reported by the test with the case's name and not by
  // an access to a node that does not exist.
  if (!job || job->node_ids.empty()) return o;
  if (const auto node = trust.get_node(job->node_ids[0].get<std::string>())) {
    o.trust = node->node.trust_score;
    o.status = node->node.status;
  }
  return o;
}

}  // namespace

// Each case's findings as shown and as recorded, and the trust they cost: a WARN 0.05, a
// CRITICAL 0.35 and quarantine, an INFO (a skipped mixed-precision step) nothing.
TEST(TrainingOutput, RealShapedLinesGiveTheirFindingAndTrust) {
  // Declared before the runs start and used by all of them, so it has to outlive every future
  // below.
  FakeTools tools;
  // 127 is the shell's status for a command that was not found, so each run sees a host without a
  // working nvidia-smi, even on a machine that has one.
  tools.add("nvidia-smi", "exit 127");
  // A dmesg that prints nothing and does not end by itself. It polls its own standard output for
  // no events, and poll still reports an error or hang-up then, so it wakes and exits once the
  // reader closes the pipe. exec puts Python in the place of the shell, so no second process is
  // left waiting.
  tools.add("dmesg", "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
  const std::vector<Case> all = cases();
  // Sized beforehand and filled by index, so each outcome stays next to its case whatever order
  // the runs finish in.
  std::vector<Outcome> outcomes(all.size());
  // Each run starts a program with children of its own, so they go in batches rather than all
  // together.
  constexpr std::size_t kAtOnce = 6;
  for (std::size_t first = 0; first < all.size(); first += kAtOnce) {
    std::vector<std::future<Outcome>> running;
    // The bound cuts the last batch short: with 8 cases the second batch would hold 6 and 7.
    for (std::size_t i = first; i < std::min(all.size(), first + kAtOnce); ++i) {
      // The async policy starts a thread for each run at once; a deferred one would run in get(),
      // one after another. The index is captured by value because i moves on while the threads
      // run.
      running.push_back(std::async(std::launch::async, [&, i] { return run_case(all[i], tools); }));
    }
    // Waits for the whole batch before the next one starts. An exception from a run is thrown
    // again here, on the test's own thread.
    for (std::size_t i = 0; i < running.size(); ++i) outcomes[first + i] = running[i].get();
  }
  // The checks come after all the runs and on one thread, so failures are reported in the order of
  // the table.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const Outcome& o = outcomes[i];
    // The exit code is 0 even where a critical finding is expected: the job itself succeeded, and
    // a finding does not change that. A run that failed stops the test, since its findings would
    // say little.
    ASSERT_EQ(o.exit_code, 0) << c.what << "\n" << o.out;
    // The terminal and the registry are checked separately, so a finding that is shown but not
    // recorded, or the other way round, is noticed.
    EXPECT_EQ(o.shown, c.findings) << c.what << "\n" << o.out;
    EXPECT_EQ(o.recorded, c.findings) << c.what;
    // Worked out from the expected findings, starting at full trust. The case with a NaN loss and
    // then an ECC error gives 1.0 - 0.05 - 0.35 = 0.60 and quarantine; a case with one skipped
    // step stays at 1.0.
    double trust = 1.0;
    bool critical = false;
    for (const auto& f : c.findings) {
      if (f.starts_with("WARN")) trust -= 0.05;
      if (f.starts_with("CRITICAL")) {
        trust -= 0.35;
        critical = true;
      }
    }
    // Compared with a tolerance, because 0.05 and 0.35 have no exact binary form and the order of
    // the subtractions may change the last digits.
    EXPECT_NEAR(o.trust, trust, 1e-9) << c.what;
    // A warning lowers the trust but leaves the node "ok"; one critical finding is enough for
    // quarantine.
    EXPECT_EQ(o.status, critical ? "quarantine" : "ok") << c.what;
  }
}

}  // namespace training_output_test
