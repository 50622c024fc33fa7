/*
 * Turns script text into a submitted Slurm job and keeps per-job records for later lookups. The
 * submission path checks its input, writes and closes a fresh script file, runs sbatch on it and
 * parses the id out of the reply; file errors are thrown, while sbatch's own outcome travels in
 * the result. Recording is a separate step for the caller, who needs the job id first. The script
 * record is prepared under a temporary name and renamed into place, and the output path is stored
 * as a line of text that is read back later.
 */
#include "slurm/submission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/private_file.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "environment/process.hpp"
#include "slurm/batch_script.hpp"

namespace corvane::slurm {

namespace {

constexpr int kMaxNameSuffix = 1000;  // attempts at a free script file name

// False for empty text, so a blank first line, or one starting with ";", is not taken for an id.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  // -1 means there is nothing to close. Code that closes the descriptor itself must put -1 back,
  // or the destructor would close the same number again, which may by then belong to another open
  // file.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno at the time of the call, so it has to follow the failed system call directly.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Creates a new file (never an existing one) named after the job and the current second.
std::filesystem::path create_script_file(const std::filesystem::path& dir, const std::string& job_name,
                                         FileDescriptor& file) {
  const std::string stem = job_name + "-" + common::local_time_text("%Y%m%dT%H%M%S");
  for (int attempt = 1; attempt <= kMaxNameSuffix; ++attempt) {
    const std::string name = attempt == 1 ? stem + ".sbatch" : stem + "-" + std::to_string(attempt) + ".sbatch";
    std::filesystem::path path = dir / name;
    // O_EXCL makes the test for an existing file and the creation one step, so two processes
    // cannot both get the same name. The loser sees EEXIST and tries the next suffix; any other
    // error ends the search at once.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (file.fd >= 0) return path;
    if (errno != EEXIST) throw_errno("cannot create the batch script", path);
  }
  errno = EEXIST;
  throw_errno("no free batch script name", dir / (stem + ".sbatch"));
}

// write may take fewer bytes than offered, so the written part is cut off and the rest is offered
// again: of 10000 bytes, a write of 4096 leaves 5904 for the next round. An interrupted call is
// simply repeated.
void write_all(const FileDescriptor& file, std::string_view text, const std::filesystem::path& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(file.fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write the batch script", path);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// For "Submitted batch job 77" the first line has no ";", so all of it becomes `head`, which is
// not all digits; the pattern search then yields "77".
std::string parse_sbatch_job_id(std::string_view output) {
  if (output.empty()) return "";
  const std::vector<std::string> lines = common::splitlines(output);
  if (!lines.empty()) {
    const std::string first = common::strip(lines.front());
    std::string head = first.substr(0, first.find(';'));
    if (all_digits(head)) return head;
  }
  static const common::Regex acknowledgement(kSbatchJobIdPattern);
  if (auto match = acknowledgement.search(output)) return match->str(1);
  return "";
}

SubmissionResult submit_sbatch(const common::Json& config, std::string_view script_text, const SubmitOptions& options) {
  // Both checks come before any file system work, so a refused call leaves no directory or script
  // behind.
  if (!config.is_object()) throw std::invalid_argument("the configuration must be a map");
  check_job_name(options.job_name);

  std::filesystem::create_directories(options.script_dir);
  FileDescriptor file;
  const std::filesystem::path script_path = create_script_file(options.script_dir, options.job_name, file);
  write_all(file, script_text, script_path);
  // Explicitly, whatever the umask: owner read, write and execute only.
  if (::fchmod(file.fd, 0700) != 0) throw_errno("cannot set the mode of the batch script", script_path);
  // Closed by hand because close can still report a failed write, which the destructor would
  // ignore, and because sbatch should find the file complete.
  if (::close(file.fd) != 0) {
    file.fd = -1;
    throw_errno("cannot write the batch script", script_path);
  }
  file.fd = -1;

  std::vector<std::string> command{"sbatch", "--parsable", script_path.string()};
  const environment::CommandResult run = environment::run_command(command, options.timeout);
  std::string out = common::strip(run.stdout_text);
  // Parsed before `out` is moved into the result, and whatever the return code was.
  std::string job_id = parse_sbatch_job_id(out);
  return SubmissionResult{.job_id = std::move(job_id),
                          .script_path = script_path,
                          .submit_command = std::move(command),
                          .stdout_text = std::move(out),
                          .stderr_text = run.stderr_text,
                          .returncode = run.returncode};
}

namespace {

// The id becomes part of a file name, so this also keeps path separators and dots out of it.
void check_digits(std::string_view job_id) {
  if (job_id.empty() || job_id.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("a Slurm job id is digits only, not '" + std::string(job_id) + "'");
  }
}

std::filesystem::path output_record(std::string_view job_id) {
  return job_record_dir() / ("job-" + std::string(job_id) + ".output");
}

// Puts `fill(temp)`'s file in place under a temporary name, then renames it over any older one.
template <typename Fill>
void replace_record(const std::filesystem::path& record, Fill fill) {
  namespace fs = std::filesystem;
  common::ensure_private_directory(record.parent_path());
  // The temporary file shares the record's directory, so the rename stays within one file system.
  // For job 42 it is ".job-42.sbatch.tmp-" plus the process id, which keeps processes on one host
  // apart.
  const fs::path temp =
      record.parent_path() / ("." + record.filename().string() + ".tmp-" + std::to_string(::getpid()));
  std::error_code ec;
  // A leftover of that name would make the hard link fail. Usually there is none, so the error
  // code is ignored.
  fs::remove(temp, ec);
  fill(temp);
  fs::rename(temp, record);
}

}  // namespace

std::filesystem::path job_record_dir() { return common::home_directory() / ".corvane" / "slurm" / "scripts"; }

std::filesystem::path recorded_job_script(std::string_view job_id) {
  return job_record_dir() / ("job-" + std::string(job_id) + ".sbatch");
}

std::filesystem::path checkpoint_job_script(const std::filesystem::path& checkpoint_dir, std::string_view job_id) {
  return checkpoint_dir / "scripts" / ("job-" + std::string(job_id) + ".sbatch");
}

void record_job_script(std::string_view job_id, const std::filesystem::path& script_path) {
  check_digits(job_id);
  namespace fs = std::filesystem;
  if (!fs::is_regular_file(script_path)) {
    throw fs::filesystem_error("no batch script to record", script_path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  replace_record(recorded_job_script(job_id), [&](const fs::path& temp) {
    std::error_code ec;
    // A link shares its content with the script: editing the script in place changes the record
    // too, while deleting the script leaves the record intact. Links cannot cross file systems,
    // hence the copy as fallback.
    fs::create_hard_link(script_path, temp, ec);
    if (ec) {
      fs::copy_file(script_path, temp, fs::copy_options::overwrite_existing);
      fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace);
    }
  });
}

void record_job_output(std::string_view job_id, const std::string& output_path) {
  check_digits(job_id);
  common::ensure_private_directory(job_record_dir());
  common::write_private_file(output_record(job_id), output_path + "\n");
}

std::optional<std::string> recorded_job_output(std::string_view job_id) {
  // Unlike check_digits this does not throw: a malformed id is treated like a job without a
  // record.
  if (job_id.empty() || job_id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::ifstream in(output_record(job_id));
  std::string line;
  // A missing file, an empty file and a blank first line all count as no record.
  if (!in || !std::getline(in, line) || common::strip(line).empty()) return std::nullopt;
  return common::strip(line);
}

common::Json to_json(const SubmissionResult& result) {
  common::Json out = common::Json::object();
  out["job_id"] = result.job_id;
  out["script_path"] = result.script_path.string();
  out["submit_command"] = result.submit_command;
  out["stdout"] = result.stdout_text;
  out["stderr"] = result.stderr_text;
  out["returncode"] = result.returncode;
  return out;
}

}  // namespace corvane::slurm
