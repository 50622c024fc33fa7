#include "monitoring/output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace output_test {

using namespace corvane::monitoring;

namespace {

std::vector<std::string> kinds(const std::vector<MonitorFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.event_type + "/" + f.severity);
  return out;
}

}  // namespace

TEST(OutputClassification, Lines) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"step 10 loss=2.31 lr=3e-4", {}},
      {"loss=nan", {"training_divergence/WARN"}},
      {"grad norm Infinity", {"training_divergence/WARN"}},
      {"value [INF] seen", {"training_divergence/WARN"}},
      {"INFO step 5", {}},
      {"information about nanoseconds", {}},
      {"XID error 48", {"xid_critical/CRITICAL"}},
      {"xid 13", {"xid_critical/WARN"}},
      {"Xid 0079", {"xid_critical/CRITICAL"}},
      // The kernel's report printed into the job's output.
      {"NVRM: Xid (PCI:0000:3b:00): 79, pid=1", {"xid_critical/CRITICAL"}},
      {"[Rank 3] NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error on link 3", {"xid_critical/CRITICAL"}},
      {"NVRM: Xid (PCI:0019:01:00): 149, NETIR Nonfatal error on link 3", {"xid_critical/WARN"}},
      {"Xid: 79", {}},
      // A counter that reads zero, or a line saying there is none, is a healthy run's report.
      {"ECC uncorrectable errors: 0", {}},
      {"ECC uncorrectable errors: 2", {"ecc_dbe/CRITICAL"}},
      // PyTorch's and CUDA's own words.
      {"RuntimeError: CUDA error: uncorrectable ECC error encountered", {"ecc_dbe/CRITICAL"}},
      {"NCCL WARN Cuda failure 'uncorrectable ECC error encountered'", {"ecc_dbe/CRITICAL"}},
      {"uncorrectable PCIe error, ecc on", {}},
      {"uncorrectableECC", {}},
      // Python's white space and word boundaries: \v, no-break spaces, letters of any script.
      {"xid\v79", {"xid_critical/CRITICAL"}},
      {"Xid\u00a079", {"xid_critical/CRITICAL"}},
      {"xid error\u202f48", {"xid_critical/CRITICAL"}},
      {"loss\u00a0nan", {"training_divergence/WARN"}},
      {"ECC\u2003dbe", {"ecc_dbe/CRITICAL"}},
      {"\u00e9xid 79", {}},  // "éxid" is one word
      {"\u03bbnan", {}},     // so is "λnan"
      {"nan\u00e9", {}},
      {"\u2014nan\u2014", {"training_divergence/WARN"}},  // dashes are no letters
      {"\xffxid 79", {"xid_critical/CRITICAL"}},          // a stray byte is no letter either
      {"nan\u0301", {"training_divergence/WARN"}},        // a combining mark is not a word character
      {"eccentric double-bit", {}},
      {"step 9 loss=nan Xid 79 ECC dbe", {"training_divergence/WARN", "xid_critical/CRITICAL", "ecc_dbe/CRITICAL"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// Lines as training jobs print them: counters of faults that did not happen are no finding, a
// fault that did (a value that is NaN, a count above zero, CUDA's error) is one.
TEST(OutputClassification, CountersAndStatementsOfRealJobs) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const V ecc{"ecc_dbe/CRITICAL"};
  const std::pair<std::string, V> cases[] = {
      // Megatron-LM's iteration line (Megatron-Bridge prints the same counters).
      {" [2026-12-19 10:15:02] iteration      100/  500000 | consumed samples:        51200 | elapsed time per "
       "iteration (ms): 1234.5 | throughput per GPU (TFLOP/s/GPU): 402.1 | learning rate: 1.500000E-04 | global "
       "batch size:   512 | lm loss: 7.654321E+00 | loss scale: 1.0 | grad norm: 1.234 | number of skipped "
       "iterations:   0 | number of nan iterations:   0 |",
       {}},
      {" [2026-12-19 10:15:02] iteration      200/  500000 | lm loss: 7.1E+00 | loss scale: 1.0 | grad norm: 0.9 | "
       "number of skipped iterations:   2 | number of nan iterations:   2 |",
       divergence},
      {" iteration      300/  500000 | lm loss: nan | loss scale: 1.0 | grad norm: nan | number of skipped "
       "iterations:   1 | number of nan iterations:   0 |",
       divergence},
      {"step 12 | grad norm: nan", divergence},
      {"skipped (nan/inf) iterations: 0", {}},
      {"no NaN values found in gradients", {}},
      {"0 inf values in the last window", {}},
      {"nan at step: 0", divergence},  // where the NaN was seen, not a count of them
      {"Rank 0: found NaN in local grad norm in backward pass", divergence},
      // ECC: three healthy reports beside CUDA's and PyTorch's real error.
      {"GPU check: no uncorrectable ECC errors found", {}},
      {"step 100: 0 uncorrectable ECC errors", {}},
      {"Uncorrectable ECC errors: 0", {}},
      {"Uncorrectable ECC errors: 000", {}},
      {"Uncorrectable ECC errors: 0.0", {}},
      {"Checked 8 GPUs. Uncorrectable ECC errors: 0.", {}},
      {"Uncorrectable ECC errors: 0.0.1", ecc},
      {"Uncorrectable ECC errors: 3", ecc},
      {"Uncorrectable ECC errors: 0x1", ecc},
      {"step 100: 4 uncorrectable ECC errors", ecc},
      {"torch.AcceleratorError: CUDA error: uncorrectable ECC error encountered", ecc},
      {"GPU 0 uncorrectable ECC error encountered", ecc},  // "GPU 0" names the board, it counts nothing
      {"uncorrectable ECC error on GPU: 0", ecc},
      {"no uncorrectable ECC errors on GPU 3", {}},
      {"No ECC errors corrected; DBE detected", ecc},
      {"GPU 0: 0 uncorrectable ECC errors; GPU 1: 2 uncorrectable ECC errors", ecc},
      {"ECC DBE count = 0", {}},
      {"zero double-bit ECC errors", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// A zero exempts only the counter it belongs to: a NaN, an Inf or an ECC error is judged by its
// own key, whatever field reads zero before or after it, and whatever separates the fields.
TEST(OutputClassification, AZeroExemptsOnlyItsOwnCounter) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const V ecc{"ecc_dbe/CRITICAL"};
  const std::pair<std::string, V> cases[] = {
      // A value, then a zero of another field.
      {"loss=nan lr=0", divergence},
      {"loss=nan, lr=0", divergence},
      {"loss=nan | lr=0", divergence},
      {"loss=nan (lr=0)", divergence},
      {"(loss=nan) lr=0", divergence},
      {"loss: nan lr: 0", divergence},
      {"loss: nan, skipped: 0", divergence},
      {"loss: -inf | number of skipped iterations: 0", divergence},
      {"loss nan (skipped: 0)", divergence},
      {"loss nan lr=0", divergence},
      {"[INF] skipped=0", divergence},
      {"[INF] skipped: 0", divergence},
      {"[INF] | skipped=0", divergence},
      {"(NaN) skipped iterations: 0", divergence},
      {"{'loss': nan, 'grad_norm': 0.0, 'learning_rate': 0.0, 'epoch': 0}", divergence},
      // The zero first.
      {"lr=0 loss=nan", divergence},
      {"skipped=0 [INF]", divergence},
      {"lr: 0, loss: nan", divergence},
      {"number of nan iterations: 0 | lm loss: nan", divergence},
      // Counters that read zero, with other zeros beside them.
      {"nan iterations: 0", {}},
      {"number of nan iterations: 0 | lr=0", {}},
      {"lr=0 | number of nan iterations: 0", {}},
      {"number of nan iterations: 0, lr: 0", {}},
      {"(number of nan iterations: 0)", {}},
      {"skipped (nan/inf) iterations: 0 (lr=0)", {}},
      {"inf iterations = 0", {}},
      {"nan-iterations=0", {}},
      // ECC: CUDA's error with a zero-valued field after it, and counters that read zero.
      {"RuntimeError: CUDA error: uncorrectable ECC error encountered status=0", ecc},
      {"CUDA error: uncorrectable ECC error encountered retries: 0", ecc},
      {"CUDA error: uncorrectable ECC error encountered (retries: 0)", ecc},
      {"CUDA error: uncorrectable ECC error encountered | retries: 0", ecc},
      {"CUDA error: uncorrectable ECC error encountered, device: 0", ecc},
      {"Uncorrectable ECC errors encountered: 0", {}},
      {"retries: 0 | CUDA error: uncorrectable ECC error encountered", ecc},
      {"Uncorrectable ECC errors detected: 0", {}},
      {"Uncorrectable ECC errors found: 3", ecc},
      {"NaN values found: 0", {}},
      {"NaN detected: 0", {}},
      {"NaN detected, retries: 0", divergence},
      {"Uncorrectable ECC errors: 0 | retries: 0", {}},
      {"Uncorrectable ECC errors (aggregate): 0", {}},
      {"Uncorrectable ECC errors: 0, lr=0", {}},
      {"lr=0 Uncorrectable ECC errors: 0", {}},
      // The zero of another key written "key: 0" (an accuracy, a weight decay, a warm-up
      // counter): a loss's NaN or Inf is a value whatever follows it.
      {"loss nan lr: 0", divergence},
      {"step 5 loss nan acc: 0", divergence},
      {"loss nan weight_decay: 0", divergence},
      {"train_loss inf warmup: 0", divergence},
      {"lm loss -inf | skipped: 0", divergence},
      {"loss nan, accuracy: 0.0", divergence},
      {"loss nan lr = 0", divergence},
      // Counters named with the word, reading zero, beside other keys.
      {"skipped nan steps: 0", {}},
      {"nan steps: 0 lr: 0", {}},
      {"skipped nan steps: 0, loss: 2.31", {}},
      {"number of nan iterations: 0 acc: 0", {}},
      {"skipped nan steps: 3", divergence},
      {"steps with loss nan: 0", {}},
      {"steps with loss nan: 2", divergence},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// A name or a starting point is no value: the word in a timer's name, the infinity a
// best-so-far value starts from. The value it goes to, and any other reading, still counts.
TEST(OutputClassification, NamesAndStartingPointsAreNoValues) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const std::pair<std::string, V> cases[] = {
      // Megatron-LM's fp16 timers, on one line and as its (min, max) table.
      {"time (ms) | forward-backward: 1220.45 | forward-compute: 400.12 | backward-compute: 810.33 | "
       "batch-generator: 1.02 | optimizer-copy-to-main-grad: 2.31 | optimizer-unscale-and-check-inf: 3.21 | "
       "optimizer-clip-main-grad: 5.43 | optimizer-count-zeros: 0.01 | optimizer-inner-step: 10.20 | "
       "optimizer-copy-main-to-model-params: 2.20 | optimizer: 24.50",
       {}},
      {"    optimizer-unscale-and-check-inf ................................: (3.19, 3.45)", {}},
      {"inf-check: 3.2", {}},
      // Keras' checkpoint and a common early-stopping callback in their first epoch.
      {"Epoch 1: val_loss improved from inf to 0.52334, saving model to best.keras", {}},
      {"Epoch 00001: val_accuracy improved from -inf to 0.81250, saving model to ckpt.h5", {}},
      {"Validation loss decreased (inf --> 0.693147).  Saving model ...", {}},
      {"best loss: inf -> 0.52", {}},
      // What a comparison goes to, or stays at, is a value.
      {"Epoch 2: val_loss did not improve from inf", divergence},
      {"Epoch 1: val_loss improved from inf to nan, saving model to best.keras", divergence},
      {"loss rose from 0.52 to inf", divergence},
      {"Validation loss decreased (nan --> 0.693147).  Saving model ...", divergence},
      // Values: signed, in brackets, in a Keras progress line.
      {"loss: -inf", divergence},
      {"loss=-inf", divergence},
      {"100/100 [==============================] - 5s 50ms/step - loss: nan - accuracy: 0.1000", divergence},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// A stream of lines through the classifier: a lone non-finite gradient norm (a loss-scale step
// of mixed precision) is an INFO once a finite report follows; two in a row, one at the end of
// the stream, or a non-finite loss are WARNs.
TEST(OutputClassification, LoneNonFiniteGradientNormsAreSkippedSteps) {
  using V = std::vector<std::string>;
  const V info{"training_divergence/INFO"};
  const V warn{"training_divergence/WARN"};
  const std::string hf_nan = "{'loss': 10.3713, 'grad_norm': nan, 'learning_rate': 0.0, 'epoch': 0.0}";
  const std::string hf_inf = "{'loss': 2.3141, 'grad_norm': inf, 'learning_rate': 4.9e-05, 'epoch': 0.51}";
  const std::string hf_ok = "{'loss': 2.3002, 'grad_norm': 1.0412, 'learning_rate': 4.8e-05, 'epoch': 0.52}";
  const std::string hf_nan_loss = "{'loss': nan, 'grad_norm': nan, 'learning_rate': 4.8e-05, 'epoch': 0.52}";
  const std::pair<std::vector<std::string>, V> cases[] = {
      {{hf_nan, hf_ok}, info},
      {{hf_ok, hf_inf, hf_ok, hf_ok}, info},
      {{hf_ok, hf_inf, "saving checkpoint to out/checkpoint-500", hf_ok}, info},
      {{hf_ok, hf_inf, hf_inf}, warn},
      {{hf_ok, hf_inf, "saving checkpoint", hf_inf, hf_ok}, warn},
      {{hf_ok, hf_inf}, warn},
      {{hf_ok, hf_inf, hf_nan_loss}, warn},
      {{hf_nan_loss, hf_ok}, warn},
      // Two lone ones far apart: two skipped steps.
      {{hf_inf, hf_ok, hf_ok, hf_inf, hf_ok}, V{"training_divergence/INFO", "training_divergence/INFO"}},
      // Megatron-LM, PyTorch Lightning, a plain PyTorch loop with GradScaler.
      {{" iteration      300/  500000 | lm loss: 7.1E+00 | loss scale: 32768.0 | grad norm: inf | number of "
        "skipped iterations:   1 | number of nan iterations:   0 |",
        " iteration      310/  500000 | lm loss: 7.0E+00 | loss scale: 32768.0 | grad norm: 0.912 | number of "
        "skipped iterations:   0 | number of nan iterations:   0 |"},
       info},
      {{"Epoch 0:  40%|####      | 400/1000 [01:00<01:30,  6.60it/s, v_num=0, train_loss=2.31, "
        "grad_2.0_norm_total=inf]",
        "Epoch 0:  41%|####      | 410/1000 [01:02<01:29,  6.60it/s, v_num=0, train_loss=2.30, "
        "grad_2.0_norm_total=3.204]"},
       info},
      {{"step 1200 loss 2.3141 grad_norm inf scale 65536.0", "step 1210 loss 2.3002 grad_norm 1.0412 scale 32768.0"},
       info},
      {{"step 1200 loss 2.3141 Grad Norm: NaN", "step 1210 loss 2.3002 Grad Norm: 1.04"}, info},
      // A coloured log: an escape sequence right before each key.
      {{"\x1b[31mstep: 10  \x1b[32mloss:  7.8123  \x1b[33mgrad_norm:     inf  \x1b[34mmemory: 30.1GiB(40%)\x1b[39m",
        "\x1b[31mstep: 20  \x1b[32mloss:  7.6011  \x1b[33mgrad_norm:  1.2301  \x1b[34mmemory: 30.1GiB(40%)\x1b[39m"},
       info},
      {{"\x1b[31mstep: 10  \x1b[32mloss:     nan  \x1b[33mgrad_norm:  1.2301\x1b[39m"}, warn},
      // A total norm that is no gradient's, and a loss of inf beside a gradient norm.
      {{"step 1200 loss 2.3 weight_norm inf", "step 1210 loss 2.3 weight_norm 1.0"}, warn},
      {{"loss_bbox: inf, loss: inf, grad_norm: inf", "loss_bbox: 0.2, loss: 1.1, grad_norm: 3.2"}, warn},
  };
  for (const auto& [lines, expected] : cases) {
    OutputClassifier classifier;
    std::vector<MonitorFinding> found;
    const FindingSink sink = [&](MonitorFinding&& f) { found.push_back(std::move(f)); };
    for (const auto& line : lines) classifier.classify(line, sink);
    classifier.finish(sink);
    EXPECT_EQ(kinds(found), expected) << lines[0];
  }
  // A progress bar refreshed with a lone CR shows the last logged report again: the refreshes
  // are one report, until one shows the next.
  const auto bar = [](const std::string& step, const std::string& norm) {
    return "Epoch 0:  40%|####      | " + step + "/1000 [01:00<01:30,  6.60it/s, v_num=0, train_loss=2.31, " +
           "grad_2.0_norm_total=" + norm + "]";
  };
  const std::pair<std::vector<std::pair<std::string, bool>>, V> refreshes[] = {
      {{{bar("400", "inf"), true}, {bar("401", "inf"), true}, {bar("402", "inf"), true}, {bar("450", "3.1"), true}},
       info},
      {{{bar("400", "inf"), true}, {bar("401", "inf"), true}, {bar("450", "inf"), false}}, warn},
      {{{bar("400", "inf"), true}, {bar("401", "inf"), true}}, warn},
  };
  for (const auto& [lines, expected] : refreshes) {
    OutputClassifier classifier;
    std::vector<MonitorFinding> found;
    const FindingSink sink = [&](MonitorFinding&& f) { found.push_back(std::move(f)); };
    for (const auto& [line, refresh] : lines) classifier.classify(line, sink, refresh);
    classifier.finish(sink);
    EXPECT_EQ(kinds(found), expected) << lines.back().first;
  }
  // The INFO keeps the line of the report it is about.
  OutputClassifier classifier;
  std::vector<MonitorFinding> found;
  const FindingSink sink = [&](MonitorFinding&& f) { found.push_back(std::move(f)); };
  classifier.classify(hf_ok, sink);
  EXPECT_FALSE(classifier.waiting());
  classifier.classify(hf_inf, sink);
  EXPECT_TRUE(classifier.waiting());
  EXPECT_TRUE(found.empty());
  classifier.classify(hf_ok, sink);
  EXPECT_FALSE(classifier.waiting());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].details["line"], hf_inf);
  EXPECT_EQ(found[0].summary,
            "Gradient norm not finite in one report, finite in the next (a skipped mixed-precision step)");
  // Judged alone, without the next report, the line is a WARN.
  EXPECT_EQ(kinds(parse_output_line(hf_inf)), warn);
}

// Loggers that print each reading as "current (average since the start)": the value in
// brackets is the key's, and a non-finite average beside a finite current value is what one
// skipped fp16 step leaves for the rest of the run. A non-finite current value still counts.
TEST(OutputClassification, RunningAveragesInBrackets) {
  using V = std::vector<std::string>;
  const V info{"training_divergence/INFO"};
  const V warn{"training_divergence/WARN"};
  const auto logged = [](const std::string& loss, const std::string& grad_norm) {
    return "Epoch: [0]  [ 10/500]  eta: 0:10:21  lr: 0.000100  class_error: 73.21  loss: " + loss +
           "  loss_ce: 2.1035 (2.2011)  loss_bbox: 1.5432 (1.6001)  grad_norm: " + grad_norm +
           "  time: 0.5102  data: 0.0154  max mem: 8012";
  };
  const std::pair<std::string, V> lines[] = {
      {logged("31.2210 (33.0123)", "0.3922 (nan)"), {}},
      {logged("31.2210 (nan)", "0.3922 (0.4100)"), {}},
      {logged("31.2210 (33.0123)", "0.3922 (inf)"), {}},
      {"grad_norm: 0.3922 (-inf)", {}},
      {"loss: 2.3141e+00 (nan)", {}},
      {logged("nan (33.0123)", "0.3922 (0.4100)"), warn},
      {logged("nan (nan)", "nan (nan)"), warn},
      {logged("31.2210 (33.0123)", "inf (nan)"), warn},  // alone: a WARN, see the stream below
      {"loss: inf (2.3)", warn},
      // Brackets that hold no running average.
      {"skipped=0 [INF]", warn},
      {"step (nan)", warn},
      {"loss 2.31 (nan)", warn},  // no key's value before it
  };
  for (const auto& [line, expected] : lines) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
  const std::pair<std::vector<std::string>, V> streams[] = {
      {{logged("31.2 (33.0)", "0.3922 (nan)"), logged("30.9 (32.9)", "0.4011 (nan)"),
        logged("30.1 (32.8)", "0.3877 (nan)")},
       {}},
      {{logged("31.2 (33.0)", "inf (inf)"), logged("30.9 (32.9)", "0.4011 (nan)"),
        logged("30.1 (32.8)", "0.3877 (nan)")},
       info},
      {{logged("31.2 (33.0)", "inf (nan)"), logged("30.9 (32.9)", "nan (nan)")}, warn},
      {{logged("31.2 (33.0)", "0.3922 (nan)"), logged("nan (nan)", "0.4011 (nan)")}, warn},
  };
  for (const auto& [stream, expected] : streams) {
    OutputClassifier classifier;
    std::vector<MonitorFinding> found;
    const FindingSink sink = [&](MonitorFinding&& f) { found.push_back(std::move(f)); };
    for (const auto& line : stream) classifier.classify(line, sink);
    classifier.finish(sink);
    EXPECT_EQ(kinds(found), expected) << stream[0];
  }
}

// A loss scaler's report of a step it skipped (the gradients overflowed) is no divergence,
// like DeepSpeed's "OVERFLOW! ... Skipping step"; a scale that has collapsed below 1 is.
TEST(OutputClassification, LossScaleSkipsAreNoDivergence) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const std::pair<std::string, V> cases[] = {
      {"Found inf or nan of loss, current scale is: 32768.0, decrease to: 32768.0*0.5", {}},
      {"Found inf or nan, current scale is: 65536.0, decrease to: 65536.0*0.5", {}},
      {"[2026-12-19 10:15:02] Found inf or nan of loss, current scale is: 1.0, decrease to: 1.0*0.5", {}},
      {"[Rank 0] Detected inf/nan in gradients, skipping step; loss scale reduced to 16384.0", {}},
      {"Gradient overflow (inf or nan), skipping update, loss_scale=2048.0", {}},
      // Collapsed below 1: the overflow is more than the scaler can take.
      {"Found inf or nan of loss, current scale is: 0.5, decrease to: 0.5*0.5", divergence},
      {"Found inf or nan of loss, current scale is: 6.103515625e-05, decrease to: 6.103515625e-05*0.5", divergence},
      // No scaler's message, or a value beside it.
      {"Found inf or nan in the loss, stopping", divergence},
      {"loss: nan, current scale is: 32768.0, decrease to: 32768.0*0.5", divergence},
      {"loss nan, current scale is: 32768.0, decrease to: 32768.0*0.5", divergence},
      {" iteration      300/  500000 | lm loss: nan | loss scale: 1.0 | grad norm: nan | number of skipped "
       "iterations:   1 | number of nan iterations:   1 |",
       divergence},
      {"number of nan iterations: 2 | loss scale: 32768.0 | number of skipped iterations: 2", divergence},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// Trainers print their configuration when they start, and a setting may be infinite: its value
// is a setting, not a reading. The lines as DeepSpeed (its dotted list and its JSON part),
// Megatron-LM, Hugging Face's TrainingArguments, Lightning's hyper-parameters, fairseq's
// arguments and NeMo's YAML print them. A training metric's value in the same shapes still counts.
TEST(OutputClassification, ConfigurationDumpsHoldSettingsNotReadings) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const std::pair<std::string, V> cases[] = {
      // DeepSpeed 0.10 to 0.16 under the Hugging Face Trainer or accelerate.
      {"[2024-08-14 09:12:55,117] [INFO] [config.py:1003:print]   steps_per_print .............. inf", {}},
      {"[2024-08-14 09:12:55,117] [INFO] [config.py:1003:print]   steps_per_print .............. inf ", {}},
      {"[2024-08-14 09:12:55,118] [INFO] [config.py:1003:print]   dynamic_loss_scale_args ...... {'init_scale': inf, "
       "'scale_window': 1000, 'delayed_shift': 2, 'min_scale': 1}",
       {}},
      {"    \"steps_per_print\": inf,", {}},
      {"    \"steps_per_print\":inf,", {}},
      {"    \"steps_per_print\": inf", {}},
      {"    \"steps_per_print\": Infinity,", {}},
      {"[rank0]:     \"steps_per_print\": inf,", {}},
      {"worker-0:     \"steps_per_print\": inf,", {}},
      {"worker-0: [2024-08-14 09:12:55,117] [INFO] [config.py:1003:print]   steps_per_print .............. inf", {}},
      // Megatron-LM's arguments.
      {"  exit_duration_in_mins ........................... inf", {}},
      {"  min_loss_scale .................................. inf", {}},
      // Hugging Face's TrainingArguments, one setting a line.
      {"max_grad_norm=inf,", {}},
      {"eval_delay=inf,", {}},
      // Lightning's hyper-parameters and a pretty-printed Python dict.
      {"\"max_grad_norm\":   inf", {}},
      {" 'steps_per_print': inf,", {}},
      // fairseq's arguments.
      {"2020-10-14 11:48:03 | INFO | fairseq_cli.train | Namespace(activation_dropout=0.0, arch='transformer', "
       "clip_norm=0.0, max_epoch=0, max_update=inf, min_loss_scale=0.0001, patience=-1)",
       {}},
      {"Namespace(stop_min_lr=-inf)", {}},
      // NeMo's and Lightning's YAML.
      {"    max_time_per_run: .inf", {}},
      {"      limit_val_batches: -.inf", {}},
      // A training metric in the same shapes, and the shapes with something else beside them.
      {"    \"loss\": nan,", divergence},
      {"    \"eval_loss\": NaN,", divergence},
      {"    \"grad_norm\": inf", divergence},
      {"train_loss=nan,", divergence},
      {"  lm_loss .............. nan", divergence},
      {"TrainOutput(global_step=500, training_loss=nan, metrics={'train_runtime': 61.2})", divergence},
      {"loss: .nan", divergence},
      {"loss=nan", divergence},
      {"steps_per_print=inf", divergence},
      {"    \"steps_per_print\": inf, \"loss\": 2.3", divergence},
      {"Training ... loss nan", divergence},
      {"steps_per_print .............. inf loss nan", divergence},
      {"(steps_per_print=inf) loss=nan", divergence},
      {"{'steps_per_print': inf, 'loss': 2.3}", divergence},
      {"  train_loss               =        nan", divergence},
      {"  perplexity               =        inf", divergence},
      {"Epoch 3: 100%|##########| 100/100 [00:10<00:00, 9.90it/s, v_num=0, acc=nan]", divergence},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// A loss stated NaN or Inf in words is the loss's value, also on a loss scaler's line: the
// scaler's exemption is for overflowing gradients and scaled values beside a finite loss.
TEST(OutputClassification, ALossStatedNonFiniteInWordsIsItsValue) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const std::pair<std::string, V> cases[] = {
      {"Loss is NaN. Skipping step; loss scale reduced to 32768", divergence},
      {"Loss is nan, skipping step. loss scale: 65536", divergence},
      {"Loss is nan acc: 0", divergence},
      {"loss became nan lr: 0.0", divergence},
      {"[rank3] train loss was inf, skipping batch; loss scale reduced to 16384.0", divergence},
      {"NaN loss detected, skipping step; loss scale: 65536", divergence},
      {"Inf loss at step 120", divergence},
      {"loss = nan, skipping step, loss scale: 65536", divergence},
      // The scaler's own skips with a finite or no loss, and counters that read zero.
      {"[Rank 0] Detected inf/nan in gradients, skipping step; loss scale reduced to 16384.0", {}},
      {"step 1200 loss 2.31, grad norm inf, skipping step; loss scale reduced to 16384", {}},
      {"Found inf or nan of loss, current scale is: 32768.0, decrease to: 32768.0*0.5", {}},
      {"NaN loss count: 0", {}},
      {"steps with nan loss: 0", {}},
      {"nan loss steps: 2", divergence},
      {"Found inf loss_scale, skipping step; loss scale reduced to 16384", {}},
      {"current loss_scale is inf, skipping step; loss scale reduced to 16384", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

TEST(OutputClassification, XidFindingDetails) {
  auto fs = parse_output_line("Xid 0079 then xid 13");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].summary, "Detected XID 79 in job output");
  EXPECT_EQ(corvane::common::dumps(fs[0].details), R"({"line": "Xid 0079 then xid 13", "xid": 79})");
  auto big = parse_output_line("xid 000099999999999999999999999");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].severity, "WARN");
  EXPECT_EQ(big[0].summary, "Detected XID 99999999999999999999999 in job output");
  EXPECT_EQ(parse_output_line("loss=nan")[0].summary, "Detected NaN/Inf in training output");
  EXPECT_EQ(parse_output_line("ECC dbe")[0].summary, "Detected ECC uncorrectable signal in job output");
  for (const char* text : {"XID 79", "Xid 79", "xid 79", "xid error 79", "XID ERROR 79"}) {
    auto f = parse_output_line(text);
    ASSERT_EQ(f.size(), 1u) << text;
    EXPECT_EQ(f[0].details["xid"], 79) << text;
  }
  // A kernel-style report names its GPU, and Xid 154 its recovery action.
  auto kernel = parse_output_line("NVRM: Xid (PCI:0000:3b:00): 79, pid=1, GPU has fallen off the bus.");
  ASSERT_EQ(kernel.size(), 1u);
  EXPECT_EQ(kernel[0].summary, "Detected XID 79 in job output");
  EXPECT_EQ(kernel[0].details["pci_bus_id"], "0000:3b:00");
  auto action = parse_output_line(
      "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 (None) to 0x2 (Node "
      "Reboot Required)");
  ASSERT_EQ(action.size(), 1u);
  EXPECT_EQ(action[0].severity, "CRITICAL");
  EXPECT_EQ(action[0].summary, "Detected XID 154 (Node Reboot Required) in job output");
  EXPECT_EQ(action[0].details["recovery_action"], "Node Reboot Required");
}

TEST(OutputClassification, StoredLinesAreClipped) {
  const std::string huge = "loss=nan " + std::string(10000, 'x');
  auto fs = parse_output_line(huge);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].details["line"].get<std::string>().size(), kMaxStoredLineBytes);
  // Never inside a UTF-8 character: a 3-byte character straddling the limit is left out whole.
  const std::string text = std::string(4095, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(clip_line(text), std::string(4095, 'a'));
  EXPECT_EQ(clip_line("short"), "short");
}

}  // namespace output_test
