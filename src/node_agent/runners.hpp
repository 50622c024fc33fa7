#pragma once
// The only code of the node agent installer that acts on the host: write a file with given
// permission bits, create a directory, run a command given as a word list. RealFs does it on
// the live host; DryRunFs writes into a scratch directory and only records the commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::node_agent {

// Seconds a host command of the live runner may take before it is killed.
inline constexpr std::int64_t kRunTimeout = 60;

// Status and output of one host command: standard output immediately followed by standard
// error, decoded as UTF-8 with line endings turned into line feeds, not trimmed.
struct ActionResult {
  int status = 0;
  std::string output{};

  bool operator==(const ActionResult&) const = default;
};

// A host command ran past the runner's time-out; its process group has been killed.
class RunTimeoutError : public std::runtime_error {
 public:
  RunTimeoutError(const std::string& program, std::int64_t seconds);
};

// Name -> numeric id in the host's account databases; nullopt when there is no such entry.
using IdLookup = std::function<std::optional<std::uint32_t>(const std::string&)>;
std::optional<std::uint32_t> lookup_group_id(const std::string& name);
std::optional<std::uint32_t> lookup_user_id(const std::string& name);

class FsRunner {
 public:
  virtual ~FsRunner() = default;

  // Writes `content` to `path` (missing parent directories are created with the default
  // permissions), never letting it be readable under wider bits than `mode`: a new file is
  // created with `mode`, an existing one is narrowed to it before it is rewritten. A symbolic
  // link or anything but a regular file at `path` is refused. Ends with exactly `mode`.
  virtual void write(const std::filesystem::path& path, std::string_view content, int mode) = 0;
  // Creates the directory `path` with its missing parents and gives it exactly `mode`.
  virtual void make_dir(const std::filesystem::path& path, int mode) = 0;
  // Runs `argv` (program first) and returns its status and output.
  virtual ActionResult run(const std::vector<std::string>& argv) = 0;
};

struct RealFsOptions {
  IdLookup group_id = lookup_group_id;
  IdLookup user_id = lookup_user_id;
  std::int64_t timeout = kRunTimeout;
};

// The live host. Files are owned by root and the agent's system group (group 0 when that
// group does not exist); directories by the agent's user and group. A failed change of owner
// (not root, say) is ignored; a failed change of permission bits is not.
class RealFs : public FsRunner {
 public:
  explicit RealFs(RealFsOptions options = {});

  void write(const std::filesystem::path& path, std::string_view content, int mode) override;
  void make_dir(const std::filesystem::path& path, int mode) override;
  // Starts the program directly (looked up on PATH when it has no "/"; no shell), with our
  // standard input, and waits for it. A program that is not found gives status 127 and a text
  // naming it; one that cannot be started otherwise (not executable, say) throws
  // std::system_error; a signal death gives the negative signal number; past the time-out the
  // process group is killed and RunTimeoutError thrown.
  ActionResult run(const std::vector<std::string>& argv) override;

 private:
  RealFsOptions options_;
};

// A dry run rooted at a scratch directory. write and make_dir act exactly at the path given
// (callers re-root their paths), change no ownership and ignore a failure to set the bits of
// a file that is no wider than asked. They refuse (std::filesystem::filesystem_error) a path
// outside the root and a path through a symbolic link below it, so that nothing is written
// outside the root. run records the word list and returns (0, "").
class DryRunFs : public FsRunner {
 public:
  explicit DryRunFs(std::filesystem::path root);

  void write(const std::filesystem::path& path, std::string_view content, int mode) override;
  void make_dir(const std::filesystem::path& path, int mode) override;
  ActionResult run(const std::vector<std::string>& argv) override;

  const std::filesystem::path& root() const { return root_; }
  // Every word list given to run, in call order.
  const std::vector<std::vector<std::string>>& actions() const { return actions_; }

 private:
  std::filesystem::path root_;
  std::vector<std::vector<std::string>> actions_;
};

}  // namespace corvane::node_agent
