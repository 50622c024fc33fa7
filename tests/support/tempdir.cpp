/*
 * Makes a uniquely named scratch directory, writes and reads whole files below it, and deletes the
 * tree when the object goes. The member functions only join a relative name to the directory and
 * hand over to the free functions, whose exceptions pass straight to the caller.
 */
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace corvane::testing_support {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both give /tmp. mkdtemp needs the name to end in six X.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X in place, so it gets a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content, bool executable) const {
  auto p = path_ / relative;
  write_file(p, content, executable);
  return p;
}

std::string TempDir::read(const std::string& relative) const { return read_file(path_ / relative); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, bool executable) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes first, so the check below also catches a late write error such as a full
    // disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (executable) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  }
}

}  // namespace corvane::testing_support
