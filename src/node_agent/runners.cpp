#include "node_agent/runners.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/fd.hpp"
#include "environment/process.hpp"
#include "node_agent/artifacts.hpp"

namespace corvane::node_agent {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error_number) {
  throw fs::filesystem_error(what, path, std::error_code(error_number, std::generic_category()));
}

using common::Fd;

std::optional<std::uint32_t> id_of(const IdLookup& lookup, std::string_view name) {
  if (!lookup) return std::nullopt;
  try {
    return lookup(std::string(name));
  } catch (...) {
    return std::nullopt;  // ownership is a best effort
  }
}

enum class Host { live, dry };

// The write both runners share; ownership is set on the live host only.
void write_file(Host host, const fs::path& path, std::string_view content, int mode, const RealFsOptions* live) {
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());

  // O_NOFOLLOW: a link planted at the path must not redirect the write; O_NONBLOCK: a FIFO
  // there must not hang the open (it is refused below).
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, bits));
  if (fd.get() < 0) {
    const int e = errno;
    fail(e == ELOOP ? "refusing to write through a symbolic link" : "cannot open for writing", path, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot inspect", path, errno);
  if (!S_ISREG(st.st_mode)) fail("not a regular file", path, EINVAL);

  // Narrow (or set) the bits before a byte of the new content is written.
  if (::fchmod(fd.get(), bits) != 0) {
    const int e = errno;
    if (host == Host::live || (st.st_mode & 07777 & ~bits) != 0) fail("cannot set the permission bits of", path, e);
  }
  if (host == Host::live) {
    const std::uint32_t gid = id_of(live->group_id, kSystemGroup).value_or(0);
    if (::fchown(fd.get(), 0, static_cast<gid_t>(gid)) == 0) {
      // A change of owner can clear bits; put exactly `mode` back.
      if (::fchmod(fd.get(), bits) != 0) fail("cannot set the permission bits of", path, errno);
    }
  }
  if (::ftruncate(fd.get(), 0) != 0) fail("cannot truncate", path, errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) fail("cannot write", path, errno);
}

void make_directory(Host host, const fs::path& path, int mode, const RealFsOptions* live) {
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  fs::create_directories(path);
  if (!fs::is_directory(path)) fail("not a directory", path, ENOTDIR);
  if (::chmod(path.c_str(), bits) != 0 && host == Host::live) fail("cannot set the permission bits of", path, errno);
  if (host == Host::live) {
    const std::uint32_t uid = id_of(live->user_id, kSystemUser).value_or(0);
    const std::uint32_t gid = id_of(live->group_id, kSystemGroup).value_or(0);
    if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) {
      if (::chmod(path.c_str(), bits) != 0) fail("cannot set the permission bits of", path, errno);
    }
  }
}

// getgrnam_r / getpwnam_r with a buffer that grows while the entry does not fit.
template <typename Entry, typename Fn>
const Entry* find_entry(const std::string& name, Fn fn, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int rc = fn(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return rc == 0 ? found : nullptr;
  }
}

}  // namespace

RunTimeoutError::RunTimeoutError(const std::string& program, std::int64_t seconds)
    : std::runtime_error("'" + program + "' did not finish within " + std::to_string(seconds) +
                         " seconds and was killed") {}

std::optional<std::uint32_t> lookup_group_id(const std::string& name) {
  struct group entry {};
  std::vector<char> buffer;
  if (const struct group* g = find_entry(name, ::getgrnam_r, entry, buffer)) return g->gr_gid;
  return std::nullopt;
}

std::optional<std::uint32_t> lookup_user_id(const std::string& name) {
  struct passwd entry {};
  std::vector<char> buffer;
  if (const struct passwd* p = find_entry(name, ::getpwnam_r, entry, buffer)) return p->pw_uid;
  return std::nullopt;
}

// ---- RealFs ----------------------------------------------------------------------------------

RealFs::RealFs(RealFsOptions options) : options_(std::move(options)) {}

void RealFs::write(const fs::path& path, std::string_view content, int mode) {
  write_file(Host::live, path, content, mode, &options_);
}

void RealFs::make_dir(const fs::path& path, int mode) { make_directory(Host::live, path, mode, &options_); }

ActionResult RealFs::run(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run: empty command");
  environment::ProcessOutcome outcome = environment::run_process(argv, {.timeout = options_.timeout});
  if (outcome.start_error == ENOENT) {
    return {127, "program not found: '" + argv[0] + "'"};
  }
  if (outcome.start_error != 0) {
    throw std::system_error(outcome.start_error, std::generic_category(), "cannot start '" + argv[0] + "'");
  }
  if (outcome.timed_out) throw RunTimeoutError(argv[0], options_.timeout);
  if (outcome.status_lost) throw std::runtime_error("the exit status of '" + argv[0] + "' was lost");
  return {static_cast<int>(outcome.returncode), outcome.stdout_text + outcome.stderr_text};
}

// ---- DryRunFs --------------------------------------------------------------------------------

namespace {

// A dry run writes below its root only: `path` must lie lexically below `root`, and no directory
// between them may be a symbolic link (a link planted there, to /etc say, would carry the write
// out of the root). Missing directories are fine: they are made as real directories.
void check_below_root(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..")
    fail("refusing to write outside the dry run's directory", path, EPERM);
  fs::path at = root;
  for (const fs::path& part : relative.parent_path()) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;  // missing from here on
    if (S_ISLNK(st.st_mode)) fail("refusing to write through a symbolic link", at, ELOOP);
    if (!S_ISDIR(st.st_mode)) fail("not a directory", at, ENOTDIR);
  }
}

}  // namespace

DryRunFs::DryRunFs(fs::path root) : root_(std::move(root)) {}

void DryRunFs::write(const fs::path& path, std::string_view content, int mode) {
  check_below_root(root_, path);
  write_file(Host::dry, path, content, mode, nullptr);
}

void DryRunFs::make_dir(const fs::path& path, int mode) {
  check_below_root(root_, path / "x");  // the directory itself must not be a link either
  make_directory(Host::dry, path, mode, nullptr);
}

ActionResult DryRunFs::run(const std::vector<std::string>& argv) {
  actions_.push_back(argv);
  return {0, ""};
}

}  // namespace corvane::node_agent
