// Supervised runs of an ordinary user (nobody, through setpriv) among things of root's: a command
// the supervisor may not signal (a set-user-ID root program, as sudo is, that makes itself root
// through and through), and a terminal of root's that the user may not open again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "environment/child.hpp"
#include "monitor_support.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace other_user_test {

namespace fs = std::filesystem;
using corvane::environment::ChildOptions;
using corvane::environment::ChildProcess;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;

namespace {

// "hold PIDFILE": root for good, deaf to INT, TERM and HUP; it writes its pid under another name
// and renames that to PIDFILE, so whoever sees PIDFILE (the test, spawn's parent) reads the whole
// pid, never the empty or half-written file a busy machine would otherwise show. "spawn PIDFILE
// UID": leaves such a process behind and goes back to the user, as sudo leaves its command.
// "probe": prints its effective user. Each ends by itself after a while, whatever happens to the test.
constexpr const char* kHelper = R"C(
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static void hold(const char* pid_file) {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  char part[4096];
  snprintf(part, sizeof part, "%s.part", pid_file);
  FILE* f = fopen(part, "w");
  if (f) { fprintf(f, "%d\n", (int)getpid()); fclose(f); rename(part, pid_file); }
  alarm(120);
  for (;;) pause();
}
int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "probe") == 0) { printf("euid %d\n", (int)geteuid()); return 0; }
  if (argc < 3 || setresuid(0, 0, 0) != 0) return 2;
  if (strcmp(argv[1], "hold") == 0) { printf("ready\n"); fflush(stdout); hold(argv[2]); }
  if (argc < 4) return 2;
  pid_t child = fork();
  if (child == 0) hold(argv[2]);
  uid_t user = (uid_t)atoi(argv[3]);
  if (setresuid(user, user, user) != 0) return 3;
  for (int i = 0; i < 200 && access(argv[2], F_OK) != 0; ++i) usleep(10000);
  printf("ready\n");
  fflush(stdout);
  alarm(120);
  for (;;) pause();
}
)C";

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

struct AsAnotherUser : testing::Test {
  TempDir dir{"corvane-unstoppable"};
  fs::path helper = dir.path() / "helper";
  fs::path work = dir.path() / "work";  // the user's: registry, checkpoints, home
  uid_t nobody = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a set-user-ID root helper needs root";
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr || run_capture({"setpriv", "--version"}).exit_code != 0) {
      GTEST_SKIP() << "setpriv or the user nobody is missing";
    }
    nobody = user->pw_uid;
    const fs::path source = dir.write("helper.c", kHelper);
    const auto cc = run_capture({"cc", "-o", helper.string(), source.string()});
    if (cc.exit_code != 0) GTEST_SKIP() << "no C compiler to build the set-user-ID helper: " << cc.err;
    ASSERT_EQ(::chown(helper.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(work);
    ASSERT_EQ(::chown(work.c_str(), nobody, static_cast<gid_t>(user->pw_gid)), 0);
    std::vector<std::string> probe = kAsNobody;
    probe.insert(probe.end(), {helper.string(), "probe"});
    const auto probed = run_capture(probe);
    if (probed.out != "euid 0\n") {
      GTEST_SKIP() << "set-user-ID programs do not run as root here (a nosuid mount?): " << probed.out << probed.err;
    }
    std::vector<std::string> write = kAsNobody;
    write.insert(write.end(), {"sh", "-c",
                               "printf 'monitor:\\n  poll_interval: 1s\\n  stop_grace_period: 1s\\n' > " +
                                   (work / "c.yaml").string()});
    ASSERT_EQ(run_capture(write).exit_code, 0);
  }

  std::vector<std::string> launch(const std::string& job, std::vector<std::string> command) const {
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {corvane::testing_support::corvane_program(), "--config", (work / "c.yaml").string(),
                             "--registry", (work / "trust.db").string(), "launch", "--recovery", "off", "--job-id", job,
                             "--checkpoint-dir", (work / "ck").string(), "--"});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
};

}  // namespace

// Ctrl-C to a run whose command (or what it left behind) is root's: corvane ends within the
// grace period and a few seconds, names each process it could not stop, and records the job as
// failed with that reason, never as stopped.
TEST_F(AsAnotherUser, TheRunEndsNamingWhatCouldNotBeStopped) {
  struct Case {
    const char* job;
    const char* mode;
    int exit_code;            // corvane's
    const char* return_line;  // the summary's
  } cases[] = {
      {"hold", "hold", 1, "Return code: none: the command could not be stopped and runs on"},
      {"spawn", "spawn", 128 + SIGINT, "Return code: killed by signal 2 (SIGINT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    const fs::path pid_file = work / (std::string(c.job) + ".pid");
    std::vector<std::string> command = {helper.string(), c.mode, pid_file.string()};
    if (std::string(c.mode) == "spawn") command.push_back(std::to_string(nobody));
    ChildProcess run(launch(c.job, command),
                     ChildOptions{.merge_stderr = true,
                                  .environment = corvane::monitoring_test::environment_with(
                                      {{"HOME", work.string()}, {"CORVANE_CONFIG", std::nullopt}})});
    std::string out = corvane::testing_support::read_until(
        run.output_fd(), [](const std::string& o) { return o.find("ready\n") != std::string::npos; },
        std::chrono::seconds(30));
    ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
    // The helper renames its pid file into place once written: once it exists, it holds the pid.
    ASSERT_TRUE(corvane::testing_support::wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(5)));
    const int root_pid = std::stoi(dir.read("work/" + std::string(c.job) + ".pid"));
    const auto start = std::chrono::steady_clock::now();
    ::kill(run.pid(), SIGINT);
    const auto code = run.wait_for(60);
    const auto took = std::chrono::steady_clock::now() - start;
    out += corvane::testing_support::read_until(
        run.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(5));
    // The helper is ours to end, whatever the run did.
    const bool still_there = corvane::testing_support::process_alive(root_pid);
    ::kill(root_pid, SIGKILL);
    ASSERT_TRUE(code) << out;
    EXPECT_EQ(*code, c.exit_code) << out;
    EXPECT_LT(took, std::chrono::seconds(30)) << out;
    EXPECT_TRUE(still_there);
    const std::string named = "pid " + std::to_string(root_pid) + ", user root: " + helper.string() + " " + c.mode;
    EXPECT_NE(out.find("1 process(es) of the command could not be stopped (not ours to signal) and run on: " + named),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.return_line), std::string::npos) << out;
    EXPECT_EQ(out.find("Return code: killed by signal 9"), std::string::npos) << out;
    corvane::registry::TrustRegistry trust(work / "trust.db", corvane::registry::RegistryAccess::read_only);
    const auto sql = trust.connect();
    const auto rows =
        sql.execute("SELECT status, metadata_json FROM jobs WHERE job_id = ?", {std::string(c.job)}).fetchall();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("status"), "failed");
    EXPECT_NE(rows[0].text("metadata_json")->find("could not be stopped"), std::string::npos)
        << *rows[0].text("metadata_json");
  }
}

// The run's output on root's terminal, which nobody reads (and which the user may not open again
// to make non-blocking): the command ends, and so does corvane, within the stalled-output bounds,
// its job recorded as completed.
TEST_F(AsAnotherUser, AStalledTerminalOfAnotherUserHoldsNothingUp) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[64] = {};
  ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
  ::close(slave);
  std::vector<std::string> argv = launch("stalled", {"seq", "1", "300000"});
  std::string line;
  for (const std::string& a : argv) line += "'" + a + "' ";
  const auto start = std::chrono::steady_clock::now();
  const auto run =
      corvane::testing_support::run_bash(line + "> " + name + " 2>&1; echo \"exit $?\"",
                                         {.env = {{"HOME", work.string()}}, .timeout = std::chrono::seconds(120)});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(master);
  EXPECT_FALSE(run.timed_out) << "corvane still ran after 120 s";
  EXPECT_EQ(run.out, "exit 0\n") << run.err;
  EXPECT_LT(took, std::chrono::seconds(60));
  corvane::registry::TrustRegistry trust(work / "trust.db", corvane::registry::RegistryAccess::read_only);
  const auto job = trust.latest_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "stalled");
  EXPECT_EQ(job->status, "completed");
}

}  // namespace other_user_test
