// The built program's reading commands as another user (nobody) over a registry that user may
// only read: in a 0755 directory owned by root, and on a read-only bind mount, each with no
// writer and with a writer holding the registry open (a commit still in its log).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::read_only_registry_test {
namespace {

namespace fs = std::filesystem;
using testing_support::run_capture;
using testing_support::RunResult;

const std::string kProgram = testing_support::corvane_program();

registry::TestRunRecord run_of(const std::string& node, const std::string& status) {
  return {.node_id = node,
          .mode = "quick",
          .status = status,
          .started_at = "2026-12-17T09:59:00+00:00",
          .finished_at = "2026-12-17T10:00:00+00:00",
          .summary = {{"node_id", node}, {"status", status}},
          .metrics = {{"checks", common::Json::array()}},
          .gpu_type = "H100"};
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

using ::corvane::testing_support::free_port;

// Goes in front of a command line: setpriv changes to the user and group, drops the supplementary
// groups that root brought along, and then runs the rest as the command.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

// Serves the registry, asks /metrics once and stops the server by its PID.
constexpr const char* kServeScript = R"SH(
"$1" --registry "$2" metrics serve --port "$3" > "$4/serve.out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid' EXIT
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$3/healthz" >/dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$3/metrics"
)SH";

struct ReadOnlyRegistryCommands : testing::Test {
  testing_support::TempDir tmp{"corvane-ro-registry"};
  testing_support::TempDir out{"corvane-ro-out"};
  // These paths are built in declaration order, dir from tmp and file from dir, so tmp has to stay
  // above them. Nothing here creates dir; SetUp relies on opening the registry at file to make it.
  fs::path dir = tmp.path() / "reg";
  fs::path file = dir / "trust.db";
  fs::path mount_point = tmp.path() / "mnt";
  bool mounted = false;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to user nobody needs root";
    if (::getpwnam("nobody") == nullptr || run_capture({"setpriv", "--version"}).exit_code != 0) {
      GTEST_SKIP() << "setpriv or the user nobody is missing";
    }
    {
      // The inner block closes this writer before the modes are set and the tests start, so the
      // first pass of each test reads a registry that nobody holds open.
      registry::TrustRegistry writer(file);
      writer.record_test_run(run_of("gpu-01", "PASS"));
      writer.record_test_run(run_of("gpu-02", "FAIL"));
      // The exclude-list case and the single-node report case in expect_readable look for gpu-02
      // in quarantine, so this state is part of what that helper needs.
      writer.set_node_status("gpu-02", "quarantine", std::nullopt, "bad fan");
    }
    // The user nobody must pass through tmp to reach the registry, and must be able to write in
    // out, where the serve script sends its output. The registry's directory and file give others
    // read access and no write access.
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(out.path(), fs::perms(0777));
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
    // Modes on these directories do not help if a parent of the temporary directory shuts the user
    // out. Trying a read first turns that into a skip instead of a row of misleading failures.
    std::vector<std::string> probe = kAsNobody;
    probe.insert(probe.end(), {"test", "-r", file.string()});
    if (run_capture(probe).exit_code != 0) GTEST_SKIP() << "user nobody cannot reach " << tmp.path();
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the mount is detached before tmp's destructor. The
    // lazy form detaches it even while something still has a file open there.
    if (mounted) run_capture({"umount", "-l", mount_point.string()});
  }

  // The registry's directory bound read-only at mount_point; the reason when that cannot be done.
  std::string mount_read_only() {
    fs::create_directories(mount_point);
    const RunResult bind = run_capture({"mount", "--bind", dir.string(), mount_point.string()});
    if (bind.exit_code != 0) return "cannot bind-mount here: " + bind.err;
    // Set between the two mount calls: if the remount below fails, the plain bind mount exists
    // already and TearDown still has to remove it.
    mounted = true;
    // A bind mount starts with the flags of its source. Remounting with "bind" changes this one
    // mount point, so dir itself stays writable for the writer in the test.
    const RunResult ro = run_capture({"mount", "-o", "remount,bind,ro", mount_point.string()});
    if (ro.exit_code != 0) return "cannot make the bind mount read-only: " + ro.err;
    return "";
  }

  RunResult as_nobody(std::vector<std::string> args) const {
    args.insert(args.begin(), kAsNobody.begin(), kAsNobody.end());
    // HOME points into the writable out directory, so files a command keeps under its home do not
    // end up beside the registry.
    return run_capture(args, {.env = {{"HOME", out.path().string()}}, .timeout = std::chrono::seconds(60)});
  }

  // Each reading command over `registry` as nobody: exit 0, nothing on standard error, every
  // node of `nodes` shown, and no file made beside the registry.
  void expect_readable(const fs::path& registry, const std::vector<std::string>& nodes) {
    // Taken on entry, when a caller's writer may already have its own files beside the registry.
    // Comparing with this listing at the end blames the reading commands just for what they add.
    const std::set<std::string> before = files_in(registry.parent_path());
    struct Case {
      std::vector<std::string> args;
      std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {{"nodes"}, nodes},
        {{"nodes", "--json"}, nodes},
        {{"exclude-list"}, {"gpu-02"}},
        {{"report"}, {"Total nodes: " + std::to_string(nodes.size())}},
        {{"report", "--node", "gpu-02"}, {"quarantine"}},
    };
    for (const Case& c : cases) {
      std::vector<std::string> argv = {kProgram, "--registry", registry.string()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const RunResult r = as_nobody(argv);
      SCOPED_TRACE(testing::PrintToString(c.args));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
    }
    if (fs::exists("/usr/bin/curl")) {
      // With bash -c the first word after the script becomes $0, so "serve" is a placeholder and
      // the program, registry, port and output directory arrive as $1 to $4. The script waits up
      // to 200 times 0.05 s, about 10 s plus the requests, and its exit code is that of the last
      // curl, which -f makes non-zero on an HTTP error.
      const RunResult served = as_nobody({"/bin/bash", "-c", kServeScript, "serve", kProgram, registry.string(),
                                          std::to_string(free_port()), out.path().string()});
      EXPECT_EQ(served.exit_code, 0) << served.err << testing_support::read_file(out.path() / "serve.out");
      for (const std::string& node : nodes) {
        EXPECT_NE(served.out.find("node_id=\"" + node + "\""), std::string::npos) << node << " in\n" << served.out;
      }
    }
    EXPECT_EQ(files_in(registry.parent_path()), before);
  }
};

TEST_F(ReadOnlyRegistryCommands, ReadInADirectoryThatCannotBeWritten) {
  expect_readable(file, {"gpu-01", "gpu-02"});
  // With no writer left, the database file stands alone: neither the closed writer nor the readers
  // left a side file.
  EXPECT_EQ(files_in(dir), std::set<std::string>{"trust.db"});

  // Stays open until the end of the test, so the second pass reads beside a live writer and must
  // show gpu-03, committed after the first pass.
  registry::TrustRegistry writer(file);
  writer.record_test_run(run_of("gpu-03", "PASS"));
  expect_readable(file, {"gpu-01", "gpu-02", "gpu-03"});
}

TEST_F(ReadOnlyRegistryCommands, ReadOnAReadOnlyMount) {
  if (const std::string why = mount_read_only(); !why.empty()) GTEST_SKIP() << why;
  const fs::path through_mount = mount_point / "trust.db";
  expect_readable(through_mount, {"gpu-01", "gpu-02"});

  // Root cannot write there either, and a writer through the writable path is followed.
  EXPECT_EQ(run_capture({kProgram, "--registry", through_mount.string(), "nodes"}).exit_code, 0);
  // Opened by the writable path. Both paths lead to the same directory, so the files this writer
  // creates show through the read-only mount as well.
  registry::TrustRegistry writer(file);
  writer.record_test_run(run_of("gpu-03", "PASS"));
  expect_readable(through_mount, {"gpu-01", "gpu-02", "gpu-03"});
}

}  // namespace
}  // namespace corvane::fleet::read_only_registry_test
