// The owner-only file writer: what it writes through and what it refuses and leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/private_file.hpp"
#include "support/tempdir.hpp"

namespace corvane::common::private_file_test {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes, following links. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows symbolic links, so for a link the result describes the file it names. The struct starts
// zeroed, and a failed stat therefore shows as mode 0 and owner 0.
struct stat stat_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st;
}

TEST(PrivateFile, WritesNewFilesRegularFilesAndOwnLinksOwnerOnly) {
  testing_support::TempDir dir{"corvane-private"};
  const fs::path fresh = dir.path() / "fresh.json";
  write_private_file(fresh, "one");
  EXPECT_EQ(content_of(fresh), "one");
  // The mask removes the file type bits that st_mode also carries and leaves the permissions to
  // compare.
  EXPECT_EQ(stat_of(fresh).st_mode & 0777, 0600u);
  write_private_file(fresh, "two");
  EXPECT_EQ(content_of(fresh), "two");

  // A link to a regular file of this user: the file it names is replaced, the link stays.
  const fs::path mine = dir.path() / "elsewhere" / "mine.json";
  fs::create_directories(mine.parent_path());
  { std::ofstream(mine) << "old"; }
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(mine, link);
  write_private_file(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(content_of(mine), "new");
  // For a link, write_target gives the resolved path of the file behind it. A regular file and a
  // path where nothing exists yet come back unchanged, which lets a new file be created under the
  // name that was asked for.
  EXPECT_EQ(write_target(link), fs::canonical(mine));
  EXPECT_EQ(write_target(fresh), fresh);
  EXPECT_EQ(write_target(dir.path() / "missing"), dir.path() / "missing");
}

TEST(PrivateFile, RefusesAndLeavesAloneWhatIsNoOwnRegularFile) {
  testing_support::TempDir dir{"corvane-private"};
  // Opening a FIFO for writing normally blocks until a reader appears, so a writer that did not
  // refuse it first could hang here.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path subdir = dir.path() / "a-directory";
  fs::create_directories(subdir);
  // Another user's file: as root, one handed to nobody; otherwise one of root's.
  fs::path foreign = dir.path() / "foreign.json";
  { std::ofstream(foreign) << "theirs"; }
  // Only root may give a file away. Any other user gets a system file as the foreign one, and the
  // file made above then plays no further part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/etc/hostname";
  }
  // Content, owner and mode are recorded after the choice above, so the comparisons at the end
  // concern the file that the link really names.
  const std::string foreign_before = content_of(foreign);
  const auto foreign_st = stat_of(foreign);
  // Creates the link and returns its path, so that building the case list also puts the links in
  // place.
  auto link_to = [&](const std::string& name, const fs::path& to) {
    fs::path link = dir.path() / name;
    fs::create_symlink(to, link);
    return link;
  };
  struct Case {
    fs::path path;
    const char* refusal;
  };
  // The wording depends on how the target is reached: the FIFO named directly is "not a regular
  // file", while the link to it is "a symbolic link to something other than a regular file".
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {subdir, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {link_to("to-foreign", foreign), "a symbolic link to a file owned by another user"},
      {link_to("to-fifo", fifo), "a symbolic link to something other than a regular file"},
      {link_to("to-zero", "/dev/zero"), "a symbolic link to something other than a regular file"},
      {link_to("to-dir", subdir), "a symbolic link to something other than a regular file"},
      {link_to("dangling", dir.path() / "nothing"), "a symbolic link to a file that cannot be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      write_private_file(c.path, "mine");
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "written";
    } catch (const UnsafeWriteTarget& e) {
      // Only the beginning is compared, so the description may go on with further detail. The full
      // message must also name the path as the caller gave it.
      EXPECT_TRUE(e.what_it_is().starts_with(c.refusal)) << e.what_it_is();
      EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
    }
    // The same rule for files others may read.
    EXPECT_THROW(write_file_atomically(c.path, "mine", fs::perms::owner_all), UnsafeWriteTarget);
  }
  EXPECT_EQ(content_of(foreign), foreign_before);
  EXPECT_EQ(stat_of(foreign).st_uid, foreign_st.st_uid);
  EXPECT_EQ(stat_of(foreign).st_mode, foreign_st.st_mode);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "to-foreign"));
  // The dangling link's target must still be absent: a write that followed the link would have
  // created it.
  EXPECT_FALSE(fs::exists(dir.path() / "nothing"));
  // No temporary file is left beside any of them.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace corvane::common::private_file_test
