// Checkpoint storage throughput: an fio job on the node, else the write/sync/read payload on a
// remote node, else the same measurement in this process.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "embedded/corvane_testing_host.hpp"
#include "environment/node.hpp"
#include "testing/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

// Measures checkpoint storage throughput by up to three routes, tried in order. If fio is found on
// the node, its JSON report is used; when that run or report is unusable, the code moves on
// silently. A remote node then runs a Python payload, while the local host writes, syncs and reads
// back a temporary file in this process. Each route ends in the same kind of result, with the
// slower direction as storage_io_mbps. Rates are reported but not judged: a readable measurement
// is PASS, however slow.
constexpr std::string_view kName = "storage_io";
constexpr FixedOutcome kFioDone{kName, kStageSystem, kStatusPass, "fio checkpoint I/O benchmark complete"};
constexpr FixedOutcome kRemoteDone{kName, kStageSystem, kStatusPass,
                                   "Remote checkpoint directory read/write check complete"};
constexpr FixedOutcome kLocalDone{kName, kStageSystem, kStatusPass, "Checkpoint directory read/write check complete"};
constexpr FixedOutcome kUnreadable{kName, kStageSystem, kStatusSkip, "Checkpoint storage measurement unreadable"};

constexpr double kMib = 1048576.0;
// Lower bound for a measured duration, which keeps the rate divisions away from zero.
constexpr double kMinSeconds = 0.000001;

// A report member as a number: missing or null is 0.0; anything else must be a number.
double number_or_zero(const common::Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return 0.0;
  if (!it->is_number()) throw std::invalid_argument("\"" + std::string(key) + "\" is not a number");
  return it->get<double>();
}

// Returns a reference into the given object, or to a static empty object when the key is missing,
// so lookups can be chained. The argument must outlive the reference. A null member throws here,
// unlike in number_or_zero.
const common::Json& object_or_empty(const common::Json& object, std::string_view key) {
  static const common::Json empty = common::Json::object();
  const auto it = object.find(std::string(key));
  if (it == object.end()) return empty;
  if (!it->is_object()) throw std::invalid_argument("\"" + std::string(key) + "\" is not an object");
  return *it;
}

// Reads errno at the time of the call, so it must run before any other system call, such as close,
// can overwrite it.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Removes the measurement file when the measurement ends, however it ends.
struct FileRemover {
  std::filesystem::path path;
  ~FileRemover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what has arrived. Random content also keeps a compressing or deduplicating file
// system from storing less than was written.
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

// Uses the steady clock, so a change of the system time during a measurement does not distort the
// duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::max(s, kMinSeconds);
}

std::string whole(double x) { return common::format_fixed(x, 0); }

// The slower direction is the headline figure: write 800 and read 500 give 500. Both arguments are
// plain doubles, so a swapped order shows no error.
common::Json mbps_metrics(double write_mbps, double read_mbps) {
  common::Json metrics = common::Json::object();
  metrics["storage_io_mbps"] = std::min(read_mbps, write_mbps);
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  return details;
}

}  // namespace

// Reads one side ("read" or "write") of a fio job and brings the units of both report generations
// together. For example, bw_bytes 104857600 and bw 102400 both give 100 MiB/s. Missing figures are
// 0, while members of the wrong type throw std::invalid_argument.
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
  // 2500000 ns and 2500 µs both become 2.5 ms.
  const auto to_ms = [&](double x) { return in_ns ? x / 1000.0 / 1000.0 : x / 1000.0; };
  // The percentile keys are matched as text, so the six decimals have to be there.
  out.clat_p50_ms = to_ms(number_or_zero(percentiles, "50.000000"));
  out.clat_p99_ms = to_ms(number_or_zero(percentiles, "99.000000"));
  return out;
}

// fio treats ":" as a separator between file names, so "/mnt/a:b" must be passed as "/mnt/a\:b".
// This has to happen before shell quoting, which then keeps the backslash intact.
std::string fio_path_value(std::string_view path) { return common::replace_all(path, ":", "\\:"); }

// Copes with notices printed ahead of the JSON: if the whole text does not parse, it goes line by
// line to the first line that starts with "{" and parses from there to the end.
std::optional<common::Json> fio_report(std::string_view output) {
  const std::string text = common::strip(output);
  if (auto whole_text = common::try_parse_json(text)) return whole_text;
  std::size_t at = 0;
  while (at < text.size()) {
    // Only the first such line is tried, and its outcome is final even if it does not parse. An
    // indented brace does not count as a start.
    if (text[at] == '{') return common::try_parse_json(std::string_view(text).substr(at));
    const std::size_t next = text.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return std::nullopt;
}

// One job mixes reads and writes half and half, so a single run fills both sides of the report.
// The paths are escaped for fio first and for the shell second, and the JSON output format is what
// fio_report expects.
std::string storage_io_fio_command(std::string_view fio, const std::filesystem::path& checkpoint_dir) {
  const std::filesystem::path job_file = checkpoint_dir / kFioJobFileName;
  return common::shell_quote(fio) +
         " --name=corvane --filename=" + common::shell_quote(fio_path_value(job_file.string())) +
         " --directory=" + common::shell_quote(fio_path_value(checkpoint_dir.string())) +
         " --rw=randrw --rwmixread=50 --bs=1M --size=256M --numjobs=1 --iodepth=4 --direct=0 --time_based=0"
         " --output-format=json";
}

// An empty return means "no usable fio measurement, try the next route", not a failed check. That
// covers a non-zero exit, blank output, text without a JSON object and members of the wrong type.
std::optional<CheckResult> storage_io_fio_result(const CommandResult& run) {
  const std::string output = common::strip(run.stdout_text);
  if (run.returncode != 0 || output.empty()) return std::nullopt;
  const auto report = fio_report(output);
  if (!report || !report->is_object()) return std::nullopt;
  try {
    common::Json job = common::Json::object();
    if (const auto jobs = report->find("jobs"); jobs != report->end()) {
      // The command starts a single job, so the first entry holds the complete figures.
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
    // Throughput and operations each take their own minimum, so the two metrics may come from
    // different directions.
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

// Unlike the fio reader, this has no further route to fall back on, so unusable output becomes a
// SKIP with the reason, cut to the value limit. The whole output must be one JSON object; extra
// text around it is not skipped.
CheckResult storage_io_payload_result(std::string_view output) {
  const std::string text = common::strip(output);
  const auto unreadable = [&](const std::string& why) {
    return kUnreadable.result(common::first_chars(why, detail::kValueLimit));
  };
  const auto answer = common::try_parse_json(text);
  if (!answer || !answer->is_object()) {
    return unreadable("not one JSON object: " + (text.empty() ? std::string("no output") : detail::last_line(text)));
  }
  // finite_number turns away null, booleans, NaN and infinities, so both rates are real figures
  // before they are formatted and compared.
  const auto write = detail::finite_number(detail::member(*answer, "write_mbps"));
  const auto read = detail::finite_number(detail::member(*answer, "read_mbps"));
  if (!write || !read) return unreadable("write_mbps and read_mbps must be numbers: " + text);
  return kRemoteDone.result("write=" + whole(*write) + "MB/s read=" + whole(*read) + "MB/s",
                            mbps_metrics(*write, *read));
}

// Writes the given number of random bytes to a new file, syncs it, reads it back and returns both
// rates in MiB/s. Any failing step throws StorageIoError. The directory is created if needed and
// stays; the file is removed on return or throw.
StorageRates measure_checkpoint_io(const std::filesystem::path& checkpoint_dir, std::uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(checkpoint_dir, ec);
  if (ec) throw StorageIoError("create " + checkpoint_dir.string() + ": " + ec.message());

  std::string name = (checkpoint_dir / "corvane-io-XXXXXX.bin").string();
  // mkostemps replaces the six X characters in place, so name holds the real path only after this
  // call. The 4 is the length of the ".bin" suffix that follows them.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) throw StorageIoError(errno_text("create a file in", checkpoint_dir));
  FileRemover remover{name};
  const std::filesystem::path file = name;

  std::vector<char> data(bytes);
  // The descriptor is a plain int that no object closes, so a failed fill has to close it before
  // the error travels on. Filling comes before the timer starts and does not count as write time.
  try {
    fill_random(data);
  } catch (...) {
    ::close(fd);
    throw;
  }

  const auto write_start = std::chrono::steady_clock::now();
  // write may accept only part of the buffer, so each pass continues at the first byte not yet
  // written.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which could change errno.
      const std::string why = errno_text("write", file);
      ::close(fd);
      throw StorageIoError(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // The sync belongs to the timed part: without it, the rate would mostly show how fast the page
  // cache takes the data.
  if (::fsync(fd) != 0) {
    const std::string why = errno_text("sync", file);
    ::close(fd);
    throw StorageIoError(why);
  }
  const double write_s = seconds_since(write_start);
  // A failed close counts as a failed write, since some file systems report delayed write errors
  // only here.
  if (::close(fd) != 0) throw StorageIoError(errno_text("close", file));

  const auto read_start = std::chrono::steady_clock::now();
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw StorageIoError(errno_text("open", file));
  std::size_t total = 0;
  for (;;) {
    // The data buffer is reused as the read target, so the original bytes are gone after this.
    // Only the amount read is checked later, not the content.
    const ssize_t n = ::read(in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = errno_text("read", file);
      ::close(in);
      throw StorageIoError(why);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(in);
  const double read_s = seconds_since(read_start);
  // A short file would make the read rate too high, because the rate is worked out from the
  // requested size.
  if (total != data.size()) throw StorageIoError("read " + file.string() + ": the file came back short");

  const double size = static_cast<double>(bytes);
  // Write comes first, then read. 268435456 bytes in 2 s give 128 MiB/s.
  return {size / write_s / kMib, size / read_s / kMib};
}

CheckResult storage_io_local_result(const StorageRates& rates) {
  return kLocalDone.result("write=" + whole(rates.write_mbps) + "MB/s read=" + whole(rates.read_mbps) + "MB/s",
                           mbps_metrics(rates.write_mbps, rates.read_mbps));
}

CheckResult check_storage_io(const std::string& node_id, const ConfigView& config,
                             const std::filesystem::path& checkpoint_dir, std::int64_t timeout) {
  // Finding no fio is normal and leads to the next route. The time-out applies to the fio run and
  // again to the remote payload, so a check that uses both can take about twice as long.
  if (const auto fio = discover_executable(node_id, config, {"fio"}, kFioDiscoveryTimeout); fio && !fio->empty()) {
    const CommandResult run =
        run_node_shell_checked(node_id, config, storage_io_fio_command(*fio, checkpoint_dir), timeout);
    if (auto result = storage_io_fio_result(run)) return std::move(*result);
  }
  if (!environment::is_local_node(node_id)) {
    auto answer = remote_python(node_id, config, storage_io_payload(checkpoint_dir), timeout);
    // A failure result from remote_python is handed on unchanged, so it does not carry this
    // check's own SKIP text.
    if (auto* failed = std::get_if<CheckResult>(&answer)) return std::move(*failed);
    return storage_io_payload_result(std::get<std::string>(answer));
  }
  // The local route runs on the caller's thread without the time-out, and a StorageIoError from it
  // is not caught here but reaches the caller.
  return storage_io_local_result(measure_checkpoint_io(checkpoint_dir));
}

}  // namespace corvane::qualification::host
