#pragma once
// Owner-only files under the user's home directory (keys, tokens, records of remote state).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::common {

// A file that could not be written; the message names the file and the system's reason.
class FileWriteError : public std::runtime_error {
 public:
  FileWriteError(const std::filesystem::path& path, int error_number);

  const std::filesystem::path& path() const noexcept { return path_; }
  int error_number() const noexcept { return error_number_; }
  // The system's text for error_number() ("Permission denied").
  std::string reason() const;

 protected:
  FileWriteError(const std::filesystem::path& path, int error_number, const std::string& message);

 private:
  std::filesystem::path path_;
  int error_number_ = 0;
};

// A write refused for what stands at the path (see write_target); nothing was changed.
class UnsafeWriteTarget : public FileWriteError {
 public:
  UnsafeWriteTarget(const std::filesystem::path& path, std::string what_it_is);
  // What stands there, as a phrase: "a symbolic link to a file owned by another user".
  const std::string& what_it_is() const noexcept { return what_it_is_; }

 private:
  std::string what_it_is_;
};

// The file a write of `file` replaces: `file` itself when it is a regular file or does not
// exist yet, or the file a symbolic link at `file` names when that is a regular file of the
// current user. Through any other link a write would replace (and take over) another user's
// file or something that is no file at all; such links, and anything but a regular file at
// `file` (a directory, a FIFO, a device), throw UnsafeWriteTarget.
std::filesystem::path write_target(const std::filesystem::path& file);

// Replaces `target` with `content`, readable and writable by the owner only (0600) from the
// moment it exists: a new file is created O_EXCL with mode 0600 in the same directory,
// written, synced and renamed over the target, so readers and crashed writers never see a
// half-written file and the old content stays until the new one is complete. A symbolic link
// at `target` is followed only as write_target allows (UnsafeWriteTarget otherwise). Missing
// parent directories are not created. Throws FileWriteError; the target is then unchanged and
// the temporary file removed.
void write_private_file(const std::filesystem::path& file, std::string_view content);

// The same replacement with the file given `mode` (permission bits, umask not applied) from
// the moment it exists, for files others may read (a 0640 configuration, say).
void write_file_atomically(const std::filesystem::path& file, std::string_view content, std::filesystem::perms mode);

// The prefix of the temporary files write_private_file makes beside `target`
// (".<name>.tmp-"), for callers that clear out those of crashed writers.
std::string private_file_temp_prefix(const std::filesystem::path& target);

// Makes `dir` a directory only its owner can use: missing directories on the way (and `dir`
// itself) are created with mode 0700, umask not applied; an existing `dir` of the current user
// that others can reach is narrowed to 0700; another user's is left alone. Throws
// std::filesystem::filesystem_error when a directory cannot be created.
void ensure_private_directory(const std::filesystem::path& dir);

// The current user's home directory: $HOME when set and not empty, else the password
// database. Throws std::runtime_error when neither gives one.
std::filesystem::path home_directory();

}  // namespace corvane::common
