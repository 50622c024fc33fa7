#pragma once
// Following a batch job's output file while the job writes it.
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::slurm {

struct TailOptions {
  // Pause at the end of the file, in seconds; must not be negative (std::invalid_argument when
  // the first pause is due).
  double poll_interval = 1.0;
  // How long to wait for the file to appear, in seconds; a negative value acts like 0.
  double open_timeout = 60.0;
};

// Hands every line of `output_path` to `callback` (without its line end) as soon as it is
// written, until `stop_predicate` is true; then delivers what is left up to the current end of
// the file, a last line without a line end included, and returns.
//
// The file need not exist yet: it is looked for every min(poll_interval, 0.5) seconds until it
// appears, the stop test is true, or `open_timeout` passes (then it returns without a call). It
// is opened once and read from the start, forward only. Text is UTF-8 with undecodable bytes
// read as U+FFFD; "\n", "\r\n" and a lone "\r" all end a line. A line the writer has not
// finished yet may arrive in pieces. The stop test is asked before every read, so it should be
// cheap (cache anything slow). Errors of the callback, the stop test, or reading the file (a
// directory, say) reach the caller; the file is closed first.
void tail_output(const std::filesystem::path& output_path, const std::function<void(const std::string&)>& callback,
                 const std::function<bool()>& stop_predicate, const TailOptions& options = {});

}  // namespace corvane::slurm
