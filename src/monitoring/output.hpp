#pragma once
// Classification of the training command's output lines.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/records.hpp"

namespace corvane::monitoring {

// Raw lines kept in finding details (and so in the registry) are cut to this many bytes.
inline constexpr std::size_t kMaxStoredLineBytes = 4096;

// `line` cut to at most kMaxStoredLineBytes bytes, never inside a UTF-8 character.
std::string clip_line(std::string_view line);

// Up to three findings for one output line, in this order: "training_divergence" (NaN/Inf as
// a value), "xid_critical" (the first "xid [error] <code>"; CRITICAL for a critical code) and
// "ecc_dbe" (ecc followed by dbe, double-bit or uncorrectable, or such a word right before
// ecc). Each line is judged alone.
//   - NaN and Inf are findings where they are a value: of a loss, a norm or another reading
//     ("loss=nan", "'grad_norm': inf", "[INF]"). Not where the word is part of a name
//     ("optimizer-unscale-and-check-inf: 3.21") or the infinity a comparison starts from
//     ("improved from inf to 0.52", "decreased (inf --> 0.6931)").
//   - A value in brackets right after a key's value is that key's, as loggers print "current
//     (average since the start)": "grad_norm: inf (nan)" is a gradient norm's. A non-finite
//     average beside a finite current value ("grad_norm: 0.3922 (nan)") is what one skipped
//     step leaves for the rest of the run: no finding. A non-finite current value still is.
//   - A loss scaler's report of a skipped step ("Found inf or nan of loss, current scale is:
//     32768.0, decrease to: 32768.0*0.5") is no finding, unless the scale it reports has
//     collapsed below 1, or the line says in words that the loss itself is NaN or Inf ("Loss is
//     NaN. Skipping step; loss scale reduced to 32768", "NaN loss detected").
//   - A setting in a configuration dump is no reading ("steps_per_print .............. inf",
//     '"steps_per_print": inf,', "max_grad_norm=inf,", "Namespace(..., max_update=inf)",
//     YAML's "max_time: .inf"), unless its name is a training metric's (a loss, a gradient norm,
//     a perplexity: '"loss": nan,').
//   - A mention that is a counter reading zero ("number of nan iterations:   0", "Uncorrectable
//     ECC errors: 0", "0 uncorrectable ECC errors") or a "no ..." statement ("no uncorrectable
//     ECC errors found") is no finding; a count above zero is. A zero exempts only the counter
//     it belongs to: in "loss=nan lr=0", "loss nan acc: 0", "[INF] skipped=0" or
//     "uncorrectable ECC error encountered status=0" it is another field's. NaN or Inf as the
//     value of a loss is a finding whatever follows it.
std::vector<MonitorFinding> parse_output_line(std::string_view line);

using FindingSink = std::function<void(MonitorFinding&&)>;

// The findings of a stream of lines, in order: each line's as parse_output_line gives them,
// except for a gradient norm that is not finite while no other value on its line is. With mixed
// precision the loss scaler skips a step whose gradients overflowed, so such a report is judged
// by the next report of a gradient norm: a finite one makes it an INFO "training_divergence" (a
// skipped step, which moves no trust), a non-finite one a WARN (the norm stays non-finite), and
// so does the end of the stream with none. A non-finite loss or other value on a line in
// between is its own WARN. A progress bar's refresh (`refresh`: a line ended by a lone CR)
// shows the last report again until the next one is logged: it can end the wait with a finite
// norm, but its non-finite norm is the same report, not a second one. One instance per stream,
// used from one thread.
class OutputClassifier {
 public:
  void classify(std::string_view line, const FindingSink& sink, bool refresh = false);
  // The end of the stream: a report still waiting is a WARN.
  void finish(const FindingSink& sink);
  // Whether a report waits for the next one: every line must be classified then, also those
  // that hold none of the words of the rules.
  bool waiting() const { return held_.has_value(); }

 private:
  std::optional<std::string> held_{};  // the line of the waiting report
};

}  // namespace corvane::monitoring
