#pragma once
// Reading files that name themselves by path on the command line or in a home directory:
// only regular files (after following links), and only up to a size, so a FIFO cannot hang
// a reader and a device cannot exhaust its memory.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::common {

// A file that could not be read; the message names the file and the reason.
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `fd` to its end (retrying interrupted reads), appending to `out`. Returns 0, or the
// error number of a read that failed; EFBIG (and nothing more appended) once `out` would grow
// past `max_bytes`.
int read_to_end(int fd, std::string& out, std::size_t max_bytes = static_cast<std::size_t>(-1));

// The whole content of the regular file at `path` (a link is followed). Throws FileReadError
// for a missing file, anything but a regular file ("not a regular file"), a file larger than
// `max_bytes` ("larger than N bytes"), and read errors. Never blocks on a FIFO.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether anything is at `path` (a link is followed); false also when it cannot be looked at.
bool path_exists(const std::filesystem::path& path);

// The absolute path of the running program (/proc/self/exe); empty when it cannot be read.
std::filesystem::path own_program_path();

}  // namespace corvane::common
