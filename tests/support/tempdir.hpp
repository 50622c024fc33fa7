#pragma once
#include <filesystem>
#include <string>

namespace corvane::testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative (parents created) and returns the full path.
  std::filesystem::path write(const std::string& relative, const std::string& content, bool executable = false) const;
  // Reads path()/relative whole; throws std::runtime_error when it cannot be read.
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `content` to `path` (parents created, file replaced); `executable` sets mode 0755.
void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);

}  // namespace corvane::testing_support
