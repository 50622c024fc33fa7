/*
 * Small file and path helpers that keep no state between calls. Those that touch the file system
 * turn failures into StoreIoError; the others work on text alone, so comparing paths resolves
 * neither links nor "..".
 */
#include "orchestrator_plugin/installer_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <vector>

#include "common/files.hpp"
#include "orchestrator_plugin/cluster_records.hpp"

namespace corvane::orchestrator_plugin {

namespace fs = std::filesystem;

namespace {

// "/usr//lib/./x/" gives "/", "usr", "lib", "x". The parts are views into path, which must outlive
// them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

// A missing file and a directory both give nullopt; an empty file gives an empty string.
std::optional<std::string> read_existing(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw StoreIoError(path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  const int err = common::read_to_end(fd, out);
  ::close(fd);
  if (err != 0) throw StoreIoError(path, err);
  return out;
}

// Rewrites the existing file itself, so its permission bits stay; 0666, less the umask, applies
// only to a new one.
void write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw StoreIoError(path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw StoreIoError(path, err);
    }
    // A write may take fewer bytes than asked, so the loop resumes after those accepted.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) throw StoreIoError(path, errno);
}

void make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreIoError(dir, ec.value());
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the line feed of a CR LF pair: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whole components are compared, so "/usr/lib64" is not within "/usr/lib"; a prefix without
// components matches every dir.
bool is_within_prefix(std::string_view dir, std::string_view prefix) {
  auto d = components(dir);
  auto p = components(prefix);
  if (p.size() > d.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (d[i] != p[i]) return false;
  }
  return true;
}

}  // namespace corvane::orchestrator_plugin
