// Checkpoint storage throughput: an fio job on the node, else the write/sync/read payload on a
// remote node, else the same measurement in this process.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "environment/node.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

// Measures how fast the checkpoint directory can be written and read, with the first of three
// methods that yields a verdict. After a free-space check an fio job is tried; if fio is absent or
// gives nothing usable, a Python payload runs on a remote node, or measure_checkpoint_io runs in
// this process on the local one. A full or unwritable directory is a FAIL in all three ways and
// ends the search, since another method would meet the same obstacle. Several helpers here also
// serve the concurrent write check.
constexpr std::string_view kStorageIoName = "storage_io";
constexpr FixedOutcome kFioDone{kStorageIoName, kStageSystem, kStatusPass, "fio checkpoint I/O benchmark complete"};
constexpr FixedOutcome kRemoteDone{kStorageIoName, kStageSystem, kStatusPass,
                                   "Remote checkpoint directory read/write check complete"};
constexpr FixedOutcome kLocalDone{kStorageIoName, kStageSystem, kStatusPass,
                                  "Checkpoint directory read/write check complete"};
constexpr FixedOutcome kUnreadable{kStorageIoName, kStageSystem, kStatusSkip,
                                   "Checkpoint storage measurement unreadable"};
constexpr FixedOutcome kNoRoom{kStorageIoName, kStageSystem, kStatusFail,
                               "No room in the checkpoint file system for the storage test"};
constexpr FixedOutcome kStorageIoNotWritable{kStorageIoName, kStageSystem, kStatusFail,
                                             "Checkpoint directory cannot be written (read-only or permission denied)"};

constexpr double kMib = 1048576.0;
// Floor for measured times, so that a rate is never divided by zero.
constexpr double kMinSeconds = 0.000001;

// A report member as a number: missing or null is 0.0; anything else must be a number.
double number_or_zero(const common::Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return 0.0;
  if (!it->is_number()) throw std::invalid_argument("\"" + std::string(key) + "\" is not a number");
  return it->get<double>();
}

// Returns a reference into the given object or to the shared empty one, so the object must outlive
// the result. A missing member reads as empty, but one of another type throws, null included.
const common::Json& object_or_empty(const common::Json& object, std::string_view key) {
  static const common::Json empty = common::Json::object();
  const auto it = object.find(std::string(key));
  if (it == object.end()) return empty;
  if (!it->is_object()) throw std::invalid_argument("\"" + std::string(key) + "\" is not an object");
  return *it;
}

// Reads errno, so it must be called before anything else can change it.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path) {
  // Saved first, because building the message may itself change errno. The number travels with the
  // exception so that check_storage_io can tell a full or refused directory from other errors.
  const int error = errno;
  throw StorageIoError(errno_text(what, path), error);
}

// An exhausted quota stops a writer just as a full disk does, so both count as no room.
bool is_no_space(int error) { return error == ENOSPC || error == EDQUOT; }

// A directory the job may not write into: a read-only file system, or no permission.
bool is_unwritable(int error) { return error == EROFS || error == EACCES || error == EPERM; }

// fio's job errno: 28 (ENOSPC) or 122 (EDQUOT) when the file system filled up.
bool job_ran_out_of_space(const common::Json& report) {
  if (!report.is_object()) return false;
  const auto jobs = report.find("jobs");
  if (jobs == report.end() || !jobs->is_array()) return false;
  for (const auto& job : *jobs) {
    if (!job.is_object()) continue;
    const auto error = job.find("error");
    if (error != job.end() && error->is_number_integer() && is_no_space(error->get<int>())) return true;
  }
  return false;
}

// Removes the measurement file when the measurement ends, however it ends.
struct FileRemover {
  // Empty while there is nothing to remove, as with an unnamed file. It is set once a named file
  // exists.
  std::filesystem::path path;
  ~FileRemover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Random bytes cannot be compressed or deduplicated, so the file system has to store the full
// amount. getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the
// loop.
void fill_random(std::vector<char>& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StorageIoError(std::string("random data: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Uses the steady clock, which does not jump when the system time is set.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::max(s, kMinSeconds);
}

std::string whole(double x) { return common::format_fixed(x, 0); }

// The metric is the slower direction: 800 written and 2400 read give storage_io_mbps 800.
common::Json mbps_metrics(double write_mbps, double read_mbps) {
  common::Json metrics = common::Json::object();
  metrics["storage_io_mbps"] = std::min(read_mbps, write_mbps);
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  return details;
}

}  // namespace

// Reads one direction ("read" or "write") of an fio job into MiB/s and milliseconds. Absent
// members become 0.0; members of the wrong type throw invalid_argument, which both callers catch.
// A bw_bytes of 104857600 and a bw of 102400 both come out as 100.
FioDirection fio_direction(const common::Json& job, std::string_view direction) {
  const common::Json& side = object_or_empty(job, direction);
  FioDirection out;
  out.iops = number_or_zero(side, "iops");
  // fio 2 has no bw_bytes: its bw is in KiB/s. Never 0 MB/s for a run that moved data.
  out.mib_per_s =
      side.contains("bw_bytes") ? number_or_zero(side, "bw_bytes") / kMib : number_or_zero(side, "bw") / 1024.0;
  // Completion-latency percentiles: clat_ns of fio 3, clat in microseconds of fio 2.
  const bool in_ns = side.contains("clat_ns");
  const common::Json& percentiles = object_or_empty(object_or_empty(side, in_ns ? "clat_ns" : "clat"), "percentile");
  // Brings both units to milliseconds: 2500000 ns and 2500 us are each 2.5 ms.
  const auto to_ms = [&](double x) { return in_ns ? x / 1000.0 / 1000.0 : x / 1000.0; };
  out.clat_p50_ms = to_ms(number_or_zero(percentiles, "50.000000"));
  out.clat_p99_ms = to_ms(number_or_zero(percentiles, "99.000000"));
  return out;
}

// fio takes a colon in a file or directory option as a separator between names, so a colon that
// belongs to the path needs a backslash. This is done before the shell quoting, which then carries
// the backslash through to fio.
std::string fio_path_value(std::string_view path) { return common::replace_all(path, ":", "\\:"); }

// Finds the JSON report even when fio prints messages ahead of it. If the whole text does not
// parse, the text from the first line that begins with "{" to the end is tried, and that attempt
// is final. A brace further along a line does not count.
std::optional<common::Json> fio_report(std::string_view output) {
  const std::string text = common::strip(output);
  if (auto whole_text = common::try_parse_json(text)) return whole_text;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '{') return common::try_parse_json(std::string_view(text).substr(at));
    const std::size_t next = text.find('\n', at);
    if (next == std::string::npos) break;
    // Keeps at on the start of a line, which is what makes the test for "{" a test of the first
    // character.
    at = next + 1;
  }
  return std::nullopt;
}

// Returns the first line that tells of a full file system or an exhausted quota, for display in
// the result. The phrases are matched in any letter case, the errno name only in capitals.
std::optional<std::string> no_space_line(std::string_view text) {
  for (const std::string& raw : common::splitlines(text)) {
    const std::string lowered = common::to_lower_ascii(raw);
    if (common::contains(lowered, "no space left on device") || common::contains(raw, "ENOSPC") ||
        common::contains(lowered, "disk quota exceeded")) {
      return common::terminal_line(common::strip(raw), detail::kValueLimit);
    }
  }
  return std::nullopt;
}

// The counterpart of no_space_line for a directory that refuses writes. Callers ask no_space_line
// first, so a run that shows both signs is reported as out of room.
std::optional<std::string> unwritable_line(std::string_view text) {
  for (const std::string& raw : common::splitlines(text)) {
    const std::string lowered = common::to_lower_ascii(raw);
    if (common::contains(lowered, "read-only file system") || common::contains(raw, "EROFS") ||
        common::contains(lowered, "permission denied") || common::contains(raw, "EACCES") ||
        common::contains(lowered, "operation not permitted")) {
      return common::terminal_line(common::strip(raw), detail::kValueLimit);
    }
  }
  return std::nullopt;
}

// Looks through all jobs of the report and returns the first error that means a refused write.
// Jobs with another error or none are passed over, so nullopt does not mean that the run
// succeeded.
std::optional<std::string> unwritable_job_error(const common::Json& report) {
  if (!report.is_object()) return std::nullopt;
  const auto jobs = report.find("jobs");
  if (jobs == report.end() || !jobs->is_array()) return std::nullopt;
  for (const auto& job : *jobs) {
    if (!job.is_object()) continue;
    const auto error = job.find("error");
    if (error == job.end() || !error->is_number_integer()) continue;
    const int number = error->get<int>();
    if (is_unwritable(number)) return "fio job error " + std::to_string(number) + " (" + std::strerror(number) + ")";
  }
  return std::nullopt;
}

// Wraps a command so that its file is removed when the shell ends. A shell runs a trap only after
// a foreground command finishes, but a signal interrupts wait at once; hence the command runs in
// the background. The signal trap exits with 143 (128 + 15, SIGTERM), which in turn fires the EXIT
// trap. In the normal case "wait $!" hands on the command's own exit status, which the callers
// examine.
std::string with_file_cleanup(std::string_view command, const std::filesystem::path& file) {
  return "corvane_file=" + common::shell_quote(file.string()) + "; trap 'rm -f -- \"$corvane_file\"' EXIT; " +
         "trap 'exit 143' HUP INT TERM; " + std::string(command) + " & wait $!";
}

// The same for a group of files. The pattern stands outside the double quotes so that the shell
// expands it when the trap runs, and after the directory so that it matches only there. It is
// placed inside a single-quoted trap and so must contain no single quote.
std::string with_file_cleanup(std::string_view command, const std::filesystem::path& directory,
                              std::string_view pattern) {
  return "corvane_dir=" + common::shell_quote(directory.string()) + "; trap 'rm -f -- \"$corvane_dir\"/" +
         std::string(pattern) + "' EXIT; trap 'exit 143' HUP INT TERM; " + std::string(command) + " & wait $!";
}

// Returns a FAIL if the test would take more than its share of the free space. Unknown free space
// is no refusal. With 256 MiB and six tenths the need is 426.7 MiB: 0.4 GiB free is 409.6 MiB, so
// the text says "410 MiB free" and "at least 427 MiB".
std::optional<CheckResult> storage_io_space_refusal(std::optional<double> free_gb) {
  if (!free_gb) return std::nullopt;
  const double free_mib = *free_gb * 1024.0;
  const double need_mib = static_cast<double>(kStorageIoBytes) / kMib / kConcurrentFreeShare;
  // Compared before rounding; only the text rounds the need up, so that it never names too small
  // an amount.
  if (free_mib >= need_mib) return std::nullopt;
  return kNoRoom.result(common::format_fixed(free_mib, 0) + " MiB free; the 256 MiB test needs at least " +
                        common::format_fixed(std::ceil(need_mib), 0) + " MiB (it fills at most six tenths)");
}

// One job mixes reads and writes half and half, so a single report holds both directions. The size
// given here must stay in step with kStorageIoBytes, from which storage_io_space_refusal works out
// the need.
std::string storage_io_fio_command(std::string_view fio, const std::filesystem::path& checkpoint_dir) {
  const std::filesystem::path job_file = checkpoint_dir / kFioJobFileName;
  return common::shell_quote(fio) +
         " --name=corvane --filename=" + common::shell_quote(fio_path_value(job_file.string())) +
         " --directory=" + common::shell_quote(fio_path_value(checkpoint_dir.string())) +
         " --rw=randrw --rwmixread=50 --bs=1M --size=256M --numjobs=1 --iodepth=4 --direct=0 --time_based=0"
         " --output-format=json --thread";
}

// Returns a result only if the run settles the question: rates from a good run, or a FAIL for a
// full or unwritable directory. nullopt means no verdict and sends check_storage_io on to the next
// way of measuring.
std::optional<CheckResult> storage_io_fio_result(const CommandResult& run) {
  const std::string output = common::strip(run.stdout_text);
  // Parsed before the exit status is looked at, because a failed run may still print a report
  // whose job errors name the cause.
  const auto report = fio_report(output);
  if (run.returncode != 0) {
    // fio stops at a full file system ("fio: ENOSPC on laying out file, stopping", job error 28):
    // no other measurement would get further.
    auto line = no_space_line(run.stderr_text);
    if (!line) line = no_space_line(output);
    if (!line && report && job_ran_out_of_space(*report)) line = "fio job error 28 (No space left on device)";
    if (line) return kNoRoom.result(*line);
    // A read-only or refused directory: no other measurement would get further either.
    line = unwritable_line(run.stderr_text);
    if (!line) line = unwritable_line(output);
    if (!line && report) line = unwritable_job_error(*report);
    if (line) return kStorageIoNotWritable.result(*line);
    // The failure has no known storage cause, for example an option that this fio rejects, so
    // another method may still succeed.
    return std::nullopt;
  }
  if (output.empty()) return std::nullopt;
  if (!report || !report->is_object()) return std::nullopt;
  try {
    common::Json job = common::Json::object();
    if (const auto jobs = report->find("jobs"); jobs != report->end()) {
      if (!jobs->is_array() || jobs->empty() || !jobs->front().is_object()) return std::nullopt;
      job = jobs->front();
    }
    const FioDirection read = fio_direction(job, "read");
    const FioDirection write = fio_direction(job, "write");
    const double r_mbps = read.mib_per_s;
    const double w_mbps = write.mib_per_s;
    const double r_iops = read.iops;
    const double w_iops = write.iops;
    common::Json metrics = common::Json::object();
    // Each metric takes the weaker direction: 300 MB/s read and 280 MB/s written give 280.
    metrics["storage_io_mbps"] = std::min(r_mbps, w_mbps);
    metrics["storage_iops"] = std::min(r_iops, w_iops);
    common::Json details = common::Json::object();
    details["metrics"] = std::move(metrics);
    return kFioDone.result("read=" + whole(r_mbps) + "MB/s write=" + whole(w_mbps) + "MB/s riops=" + whole(r_iops) +
                               " wiops=" + whole(w_iops),
                           std::move(details));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string storage_io_payload(const std::filesystem::path& checkpoint_dir) {
  return detail::with_target(embedded::storage_io_py, checkpoint_dir);
}

// Turns the payload's output into a result. The text must be a single JSON object that holds
// either an integer "errno" or both rates as finite numbers; anything else is a SKIP that says
// what was wrong.
CheckResult storage_io_payload_result(std::string_view output) {
  const std::string text = common::strip(output);
  const auto unreadable = [&](const std::string& why) {
    return kUnreadable.result(common::first_chars(why, detail::kValueLimit));
  };
  const auto answer = common::try_parse_json(text);
  if (!answer || !answer->is_object()) {
    return unreadable("not one JSON object: " + (text.empty() ? std::string("no output") : detail::last_line(text)));
  }
  // Looked at before the rates, so that a failed measurement is reported by its cause and not as
  // missing numbers.
  if (const common::Json* error = detail::member(*answer, "errno"); error && error->is_number_integer()) {
    const common::Json* message = detail::member(*answer, "error");
    const std::string why = message && message->is_string() ? message->get<std::string>() : "errno " + error->dump();
    if (is_no_space(error->get<int>())) return kNoRoom.result(common::terminal_line(why, detail::kValueLimit));
    if (is_unwritable(error->get<int>()))
      return kStorageIoNotWritable.result(common::terminal_line(why, detail::kValueLimit));
    return unreadable(why);
  }
  const auto write = detail::finite_number(detail::member(*answer, "write_mbps"));
  const auto read = detail::finite_number(detail::member(*answer, "read_mbps"));
  if (!write || !read) return unreadable("write_mbps and read_mbps must be numbers: " + text);
  return kRemoteDone.result("write=" + whole(*write) + "MB/s read=" + whole(*read) + "MB/s",
                            mbps_metrics(*write, *read));
}

// Writes the given number of bytes to a new file in the directory, syncs it, reads it back and
// returns both rates in MiB/s. Creates the directory if needed. Failures are thrown as
// StorageIoError, with the system's error number where a file operation failed.
StorageRates measure_checkpoint_io(const std::filesystem::path& checkpoint_dir, std::uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(checkpoint_dir, ec);
  // The error number is passed on so that a read-only or full file system is recognised here as
  // well as at the later steps.
  if (ec) throw StorageIoError("create " + checkpoint_dir.string() + ": " + ec.message(), ec.value());

  // An unnamed file where the file system has them: it goes with the last descriptor, so even a
  // killed process leaves nothing behind. Elsewhere a named one, removed however this ends.
  std::filesystem::path file = checkpoint_dir / "(unnamed file)";
  FileRemover remover;
  int fd = ::open(checkpoint_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // With no room left a named file is not worth trying. Any other error, such as a file system
  // without O_TMPFILE, leads to the named file below.
  if (fd < 0 && is_no_space(errno)) fail("create a file in", checkpoint_dir);
  if (fd < 0) {
    std::string name = (checkpoint_dir / "corvane-io-XXXXXX.bin").string();
    // The 4 is the length of ".bin", which mkostemps needs to find the XXXXXX before it. It writes
    // the chosen name into the string, so name holds the real path afterwards.
    fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) fail("create a file in", checkpoint_dir);
    remover.path = name;
    file = name;
  }
  // Declared after remover and so destroyed before it: the descriptor goes first, then the named
  // file is unlinked.
  const common::Fd owned(fd);

  std::vector<char> data(bytes);
  // Done before the clock starts, so that producing the data does not count as writing time.
  fill_random(data);

  const auto write_start = std::chrono::steady_clock::now();
  // write may take only part of the data, so the loop goes on from where it stopped. An
  // interrupted call is repeated.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", file);
    }
    done += static_cast<std::size_t>(n);
  }
  // Belongs to the timed part: without it the figure would show how fast the kernel's memory takes
  // the data, not the storage.
  if (::fsync(fd) != 0) fail("sync", file);
  const double write_s = seconds_since(write_start);

  const auto read_start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  while (total < data.size()) {
    // The explicit offset is needed because the writes left the file position at the end. The
    // buffer is reused, so the written data is overwritten here.
    const ssize_t n = ::pread(fd, data.data() + total, data.size() - total, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", file);
    }
    // End of file. Without the break a shortened file would keep the loop running forever; the
    // size check below reports it.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  const double read_s = seconds_since(read_start);
  if (total != data.size()) throw StorageIoError("read " + file.string() + ": the file came back short");

  const double size = static_cast<double>(bytes);
  // The write rate comes first. 268435456 bytes in 0.5 s are 256 MiB / 0.5 = 512.
  return {size / write_s / kMib, size / read_s / kMib};
}

CheckResult storage_io_local_result(const StorageRates& rates) {
  return kLocalDone.result("write=" + whole(rates.write_mbps) + "MB/s read=" + whole(rates.read_mbps) + "MB/s",
                           mbps_metrics(rates.write_mbps, rates.read_mbps));
}

CheckResult check_storage_io(const std::string& node_id, const ConfigView& config,
                             const std::filesystem::path& checkpoint_dir, std::int64_t timeout) {
  // The test must not fill the checkpoint file system under a job's next checkpoint.
  if (auto refusal = storage_io_space_refusal(checkpoint_free_gb(node_id, config, checkpoint_dir))) {
    return std::move(*refusal);
  }
  if (const auto fio = discover_executable(node_id, config, {"fio"}, kFioDiscoveryTimeout); fio && !fio->empty()) {
    const std::filesystem::path job_file = checkpoint_dir / kFioJobFileName;
    const CommandResult run = run_node_shell_checked(
        node_id, config, with_file_cleanup(storage_io_fio_command(*fio, checkpoint_dir), job_file), timeout);
    if (run.returncode != 0) {
      // The shell removes the file as it ends; a shell killed outright could not.
      run_node_shell_checked(node_id, config, "rm -f -- " + common::shell_quote(job_file.string()),
                             kFioDiscoveryTimeout);
    }
    // Without a verdict control falls through to the measurement that needs no fio.
    if (auto result = storage_io_fio_result(run)) return std::move(*result);
  }
  if (!environment::is_local_node(node_id)) {
    // The answer holds either a finished result, when the payload could not be run properly, or
    // the payload's output.
    auto answer = remote_python(node_id, config, storage_io_payload(checkpoint_dir), timeout);
    if (auto* failed = std::get_if<CheckResult>(&answer)) return std::move(*failed);
    return storage_io_payload_result(std::get<std::string>(answer));
  }
  // Reached only for the local node. The two recognised causes become the same FAIL results as on
  // the other paths.
  try {
    return storage_io_local_result(measure_checkpoint_io(checkpoint_dir));
  } catch (const StorageIoError& e) {
    if (is_no_space(e.error_number)) return kNoRoom.result(common::terminal_line(e.what(), detail::kValueLimit));
    if (is_unwritable(e.error_number))
      return kStorageIoNotWritable.result(common::terminal_line(e.what(), detail::kValueLimit));
    // Any other error says nothing definite about the directory, so it is left to the caller.
    throw;
  }
}

}  // namespace corvane::qualification::host
