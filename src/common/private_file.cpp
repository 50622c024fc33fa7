/*
 * Replaces files whole through a temporary sibling and a rename, and prepares the owner-only
 * directories they live in. A write first resolves its path to the file that may be replaced, then
 * fills and syncs the temporary file beside it; the rename is the last step that can make the call
 * throw. System failures are carried in exceptions as errno values. A caller whose directory may
 * be missing runs ensure_private_directory before it writes.
 */
#include "common/private_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace corvane::common {

namespace fs = std::filesystem;

namespace {

// A bare name such as "token" has an empty parent path, which open() would reject; "." stands for
// the same directory.
fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

FileWriteError::FileWriteError(const fs::path& path, int error_number)
    : std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error_number)),
      path_(path),
      error_number_(error_number) {}

FileWriteError::FileWriteError(const fs::path& path, int error_number, const std::string& message)
    : std::runtime_error(message), path_(path), error_number_(error_number) {}

std::string FileWriteError::reason() const { return std::strerror(error_number_); }

// No system call failed here, so EPERM serves as the error number. The base is built before the
// member, so the message reads what_it_is before it is moved away.
UnsafeWriteTarget::UnsafeWriteTarget(const fs::path& path, std::string what_it_is)
    : FileWriteError(path, EPERM, "refusing to write " + path.string() + ": it is " + what_it_is + " (left unchanged)"),
      what_it_is_(std::move(what_it_is)) {}

fs::path write_target(const fs::path& file) {
  struct stat link_st {};
  // lstat judges the name itself, so a link shows up as a link; the stat further down follows it.
  if (::lstat(file.c_str(), &link_st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return file;  // a new file (or a failure to come)
    throw FileWriteError(file, errno);
  }
  if (S_ISREG(link_st.st_mode)) return file;
  if (!S_ISLNK(link_st.st_mode)) throw UnsafeWriteTarget(file, "not a regular file");
  struct stat st {};
  // A dangling or looping link ends here: it is refused, not used to create the file it names.
  if (::stat(file.c_str(), &st) != 0) {
    throw UnsafeWriteTarget(
        file, std::string("a symbolic link to a file that cannot be reached (") + std::strerror(errno) + ")");
  }
  if (!S_ISREG(st.st_mode)) throw UnsafeWriteTarget(file, "a symbolic link to something other than a regular file");
  if (st.st_uid != ::geteuid()) throw UnsafeWriteTarget(file, "a symbolic link to a file owned by another user");
  std::error_code ec;
  // The rename has to land on the file behind the link, as renaming over `file` would replace the
  // link itself.
  fs::path target = fs::canonical(file, ec);
  if (ec) throw FileWriteError(file, ec.value());
  return target;
}

std::string private_file_temp_prefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

void write_private_file(const fs::path& file, std::string_view content) {
  write_file_atomically(file, content, fs::perms::owner_read | fs::perms::owner_write);
}

void write_file_atomically(const fs::path& file, std::string_view content, fs::perms mode) {
  const fs::path target = write_target(file);
  // The temporary file shares the target's directory because rename cannot cross filesystems. For
  // /a/key the template is /a/.key.tmp-XXXXXX, and mkostemp overwrites the six X's in place.
  std::string tmpl = (directory_of(target) / (private_file_temp_prefix(target) + "XXXXXX")).string();
  // mkostemp opens with O_RDWR|O_CREAT|O_EXCL and mode 0600.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw FileWriteError(target, errno);
  const fs::path tmp = tmpl;
  // Always throws, so no step after a failed one runs. The error comes in as an argument because
  // close and unlink may change errno. After a failed close the descriptor must not be closed
  // again: its number may already belong to another thread's file.
  auto give_up = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    throw FileWriteError(target, err);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode & fs::perms::mask)) != 0) give_up(errno, true);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up(errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) give_up(errno, true);
  if (::close(fd) != 0) give_up(errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) give_up(errno, false);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dir_fd = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void ensure_private_directory(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects from the deepest directory upwards: with only a present, a/b/c gives {a/b/c, a/b},
  // which the next loop creates in reverse. A relative path ends at an empty parent, while the
  // root is its own parent and needs the break.
  for (fs::path at = dir; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted since another process may have made the directory meanwhile; whether it
    // really is a directory is checked below.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create the directory", *it, std::error_code(errno, std::generic_category()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot create the directory", dir, std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw fs::filesystem_error("not a directory", dir, std::make_error_code(std::errc::not_a_directory));
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf and is copied into the returned path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return result->pw_dir;
  }
  throw std::runtime_error("cannot determine the home directory (HOME is not set)");
}

}  // namespace corvane::common
