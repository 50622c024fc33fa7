// A registry path that cannot hold a registry says why in words an operator can act on: a
// directory given for the file, a file system with no room left. (SQLite itself says only
// "disk I/O error" or "unable to open database file".)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "support/tempdir.hpp"

namespace corvane::registry::unusable_path_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string open_error(const fs::path& path, RegistryAccess access) {
  try {
    TrustRegistry reg(path, access);
  } catch (const RegistryError& e) {
    return e.what();
  }
  return "";
}

TEST(UnusableRegistryPath, ADirectoryIsNamedAsOne) {
  const testing_support::TempDir dir;
  for (const RegistryAccess access : {RegistryAccess::read_write, RegistryAccess::read_only}) {
    const std::string error = open_error(dir.path(), access);
    EXPECT_THAT(error, HasSubstr(dir.path().string() + " is a directory, not a registry file"));
    EXPECT_THAT(error, HasSubstr((dir.path() / "trust.db").string()));
    EXPECT_THAT(error, testing::Not(HasSubstr("disk I/O error")));
  }
}

// A small file system of its own, filled up: the registry that cannot be made there says so.
TEST(UnusableRegistryPath, AFullFileSystemIsNamed) {
  const testing_support::TempDir dir;
  const fs::path mount_point = dir.path() / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  {
    std::ofstream filler(mount_point / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler << block;
  }
  const std::string error = open_error(mount_point / "trust.db", RegistryAccess::read_write);
  ::umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_THAT(error, HasSubstr("no space left on the file system holding " + (mount_point / "trust.db").string()));
}

// A file system mounted read-only: a writer is refused, naming the file and why, before SQLite
// says "unable to open database file"; a reader still reads the registry there.
TEST(UnusableRegistryPath, AReadOnlyFileSystemIsNamed) {
  const testing_support::TempDir dir;
  const fs::path mount_point = dir.path() / "ro";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  const fs::path file = mount_point / "trust.db";
  TrustRegistry(file).ensure_node("gpu-01");
  const bool read_only = ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  std::vector<std::string> errors;
  std::size_t readable_nodes = 0;
  if (read_only) {
    for (const fs::path& path : {file, mount_point / "sub" / "trust.db"}) {
      try {
        TrustRegistry reg(path);
        errors.emplace_back("opened");
      } catch (const RegistryNotWritable& e) {
        errors.emplace_back(e.what());
      } catch (const RegistryError& e) {
        errors.emplace_back(std::string("another error: ") + e.what());
      }
    }
    readable_nodes = TrustRegistry(file, RegistryAccess::read_only).list_nodes().size();
  }
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_TRUE(read_only) << std::strerror(errno);
  EXPECT_EQ(errors, (std::vector<std::string>{"the trust registry " + file.string() +
                                                  " cannot be written: its file system is mounted read-only",
                                              "the trust registry " + (mount_point / "sub" / "trust.db").string() +
                                                  " cannot be written: its file system is mounted read-only"}));
  EXPECT_EQ(readable_nodes, 1u);
}

}  // namespace
}  // namespace corvane::registry::unusable_path_test
