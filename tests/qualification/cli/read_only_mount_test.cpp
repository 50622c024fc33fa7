// The built program's registry writers over a registry on a file system mounted read-only (a
// small tmpfs remounted so; as root, file modes would not stop the writes): they say that the
// registry cannot be written and where, and `test` still shows what it measured.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::read_only_mount_test {
namespace {

namespace fs = std::filesystem;
using testing_support::run_capture;
using testing_support::RunResult;

// A tmpfs of its own below `dir`, unmounted at the end.
class SmallMount {
 public:
  explicit SmallMount(const fs::path& dir) : point_(dir / "ro") {
    fs::create_directories(point_);
    mounted_ = ::mount("tmpfs", point_.c_str(), "tmpfs", 0, "size=4m") == 0;
    if (!mounted_) why_not_ = std::strerror(errno);
  }
  ~SmallMount() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const fs::path& point() const { return point_; }
  bool make_read_only() const {
    return ::mount(nullptr, point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path point_;
  bool mounted_ = false;
  std::string why_not_{};
};

RunResult corvane(const fs::path& db, std::vector<std::string> args) {
  std::vector<std::string> argv = {testing_support::corvane_program(), "--registry", db.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv, {.timeout = std::chrono::seconds(120)});
}

const std::vector<std::string> kQuickTest = {"test", "--quick", "--include", "host_basic_health"};

TEST(ReadOnlyMount, WritersSayTheRegistryCannotBeWrittenAndTestShowsItsResults) {
  const testing_support::TempDir dir{"corvane-ro-mount"};
  const SmallMount mount(dir.path());
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mount.why_not();
  const fs::path db = mount.point() / "trust.db";
  const RunResult first = corvane(db, kQuickTest);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string node = registry::TrustRegistry(db, registry::RegistryAccess::read_only).list_nodes().at(0).node_id;
  ASSERT_TRUE(mount.make_read_only()) << std::strerror(errno);

  // The registry there, and one that would be made there.
  for (const fs::path& file : {db, mount.point() / "new" / "trust.db"}) {
    SCOPED_TRACE(file.string());
    const std::string cannot =
        "the trust registry " + file.string() + " cannot be written: its file system is mounted read-only";
    const RunResult test = corvane(file, kQuickTest);
    EXPECT_EQ(test.exit_code, 1) << test.out << test.err;
    EXPECT_NE(test.out.find("host_basic_health"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("quick  PASS"), std::string::npos) << test.out;
    EXPECT_NE(test.err.find("Error: these results were not recorded in the trust registry: " + cannot),
              std::string::npos)
        << test.err;
    EXPECT_EQ(test.err.find("unable to open database file"), std::string::npos) << test.err;
  }
  const RunResult set = corvane(db, {"node", node, "--set-status", "suspect", "--reason", "fan noise"});
  EXPECT_EQ(set.exit_code, 1) << set.out << set.err;
  EXPECT_EQ(set.err,
            "Error: the trust registry " + db.string() + " cannot be written: its file system is mounted read-only\n")
      << set.out;
  // Nothing changed, and readers still read it.
  const RunResult nodes = corvane(db, {"nodes"});
  EXPECT_EQ(nodes.exit_code, 0) << nodes.err;
  EXPECT_NE(nodes.out.find(node), std::string::npos) << nodes.out;
  const registry::TrustRegistry reader(db, registry::RegistryAccess::read_only);
  EXPECT_EQ(reader.get_node(node, 0)->node.status, "ok");
  EXPECT_EQ(reader.connect().execute("SELECT COUNT(*) AS n FROM test_runs").fetchall().at(0).integer("n"), 1);
}

}  // namespace
}  // namespace corvane::qualification::read_only_mount_test
