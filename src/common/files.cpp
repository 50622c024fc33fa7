/*
 * Reads whole files under a size limit and answers small questions about paths. read_regular_file
 * opens first, checks type and size on the open descriptor, then lets read_to_end collect the
 * bytes and turns its error number into a FileReadError.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::common {

int read_to_end(int fd, std::string& out, std::size_t max_bytes) {
  const std::size_t start = out.size();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // The limit counts only bytes added by this call, and a chunk that would pass it is dropped
    // whole. With a limit of 100000 and full 65536-byte reads, the second chunk gives EFBIG and
    // leaves 65536 bytes appended.
    if (out.size() - start + static_cast<std::size_t>(n) > max_bytes) return EFBIG;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FileReadError("cannot read " + name + ": " + std::strerror(errno));
  // Declared straight after the open so that each throw below still closes the descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asking the descriptor, not the path, means the file checked is the one read, even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw FileReadError("cannot read " + name + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw FileReadError("cannot read " + name + ": it is a directory");
  if (!S_ISREG(st.st_mode)) throw FileReadError("cannot read " + name + ": not a regular file");
  const std::string too_large = "cannot read " + name + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::size_t>(st.st_size) > max_bytes) throw FileReadError(too_large);
  // Back to blocking reads for an ordinary file; the size is checked again while reading, in
  // case the file grows.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string content;
  if (const int error = read_to_end(fd, content, max_bytes); error != 0) {
    if (error == EFBIG) throw FileReadError(too_large);
    throw FileReadError("cannot read " + name + ": " + std::strerror(error));
  }
  return content;
}

std::filesystem::path own_program_path() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return {};
  return program;
}

bool path_exists(const std::filesystem::path& path) {
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace corvane::common
