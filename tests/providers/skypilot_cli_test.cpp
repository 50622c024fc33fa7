/*
 * Runs the `sky` command group and checks exit codes and exact output. Two tests work in process
 * through sky(), which builds a fresh front end for each call; the last one starts the real
 * program, because it needs a process to signal. Where the SkyPilot SDK is involved, a small
 * Python package written to a temporary directory takes its place, chosen through PYTHONPATH, so
 * no cluster or API server is contacted.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "environment/child.hpp"
#include "providers/skypilot/cli/commands.hpp"
#include "support/env.hpp"
#include "support/frontend_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace skypilot_cli_test {

namespace {

using Output = corvane::testing_support::CliOutcome;

Output sky(std::vector<std::string> words) {
  corvane::cli::FrontEnd fe("corvane");
  // Another module's sub-command in the same group: both stay reachable.
  fe.add_command("sky", "group")
      .add_command("other", "another module's command")
      .handler([](corvane::cli::Context& ctx) {
        ctx.out() << "other\n";
        return corvane::common::kExitOk;
      });
  // Added after "other" on purpose: the group already exists by then, and registration has to
  // extend it without replacing it. The {"other"} case below proves that the earlier command still
  // answers.
  corvane::providers::skypilot::add_commands(fe);
  words.insert(words.begin(), "sky");
  return corvane::testing_support::run_frontend(fe, std::move(words));
}

}  // namespace

TEST(SkyCommands, PrintCommandTextAndRefuseOptionLikeValues) {
  // In the "down" case the "--" ends option parsing, so -rf arrives as the cluster name and the
  // refusal comes from the command itself, with exit code 1 and nothing on stdout. The values with
  // blanks show that arguments are quoted for pasting into a shell.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"command", "restart", "--cluster", "c1"},
       0,
       "sky exec c1 --entrypoint 'corvane launch --pre-check python train.py'\n",
       ""},
      {{"command", "restart"}, 0, "sky launch --retry-until-up -y <task.yaml>\n", ""},
      {{"command", "relaunch", "my task.yaml", "--cluster", "c1"},
       0,
       "sky launch -y --cluster c1 'my task.yaml'\n",
       ""},
      {{"command", "drain", "10.0.0.5", "--ssh-user", "admin"},
       0,
       "ssh admin@10.0.0.5 'echo corvane-drain > /tmp/corvane-drained'\n",
       ""},
      {{"command", "down", "--", "-rf"}, 1, "", "Error: the cluster name must not begin with '-': -rf\n"},
      {{"other"}, 0, "other\n", ""},
  };
  for (const auto& c : cases) {
    Output o = sky(c.words);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(SkyCommands, EnvironmentInsideAndOutsideACluster) {
  corvane::testing_support::ScopedEnv env;
  // Cleared first so that a test run started inside a SkyPilot cluster does not see that cluster's
  // values.
  for (const char* name : {"SKYPILOT_CLUSTER_NAME", "SKYPILOT_NODE_IPS", "SKYPILOT_NUM_NODES",
                           "SKYPILOT_NUM_GPUS_PER_NODE", "SKYPILOT_NODE_RANK", "SKYPILOT_TASK_ID"})
    env.unset(name);
  Output outside = sky({"env"});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, "Error: not inside a SkyPilot cluster (SKYPILOT_CLUSTER_NAME is not set)\n");
  env.set("SKYPILOT_CLUSTER_NAME", "c1")
      .set("SKYPILOT_NODE_IPS", "10.0.0.1 10.0.0.2")
      .set("SKYPILOT_NUM_GPUS_PER_NODE", "8");
  Output overlay = sky({"env", "--overlay", "--ssh-user", "admin", "--task-yaml", "t.yaml"});
  EXPECT_EQ(overlay.code, 0) << overlay.err;
  EXPECT_NE(overlay.out.find("\"ssh_user\": \"admin\""), std::string::npos) << overlay.out;
  // The count is per node: two addresses with 8 GPUs each still give 8, not 16.
  EXPECT_NE(overlay.out.find("\"expected_gpu_count\": 8"), std::string::npos);
  Output text = sky({"env"});
  // SKYPILOT_NUM_NODES is unset here, so the 2 is counted from the address list.
  EXPECT_NE(text.out.find("Nodes: 2 (10.0.0.1 10.0.0.2)"), std::string::npos) << text.out;
  // The rank must be written as a whole number, so "1.0" is refused, and the message has to name
  // the variable.
  env.set("SKYPILOT_NODE_RANK", "1.0");
  Output bad = sky({"env", "--json"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("Error: SKYPILOT_NODE_RANK"), std::string::npos) << bad.err;
}

// `sky clusters` / `sky nodes` through a stand-in of the client SDK (request ids resolved with
// sky.get), found by Debian's python3 first on PATH: a listing, and a failed query that exits 1
// with its reason instead of printing an empty table.
TEST(SkyCommands, ListingsThroughTheClientSdkAndTheirFailures) {
  corvane::testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_symlink("/usr/bin/python3", dir.path() / "bin" / "python3");
  const std::string standin =
      "FAIL = False\n"
      "class Record:\n"
      "    def __init__(self, **fields):\n"
      "        self.__dict__.update(fields)\n"
      "def status(cluster_names=None, **kwargs):\n"
      "    return 'req-' + ('all' if cluster_names is None else cluster_names[0])\n"
      "def get(request_id):\n"
      "    if FAIL:\n"
      "        raise RuntimeError('Could not connect to SkyPilot API server at http://127.0.0.1:46580')\n"
      "    handle = Record(head_ip='10.2.0.1', stable_internal_external_ips=[('10.2.0.2', '35.0.0.2')],\n"
      "                    launched_resources='1x Corvane(H100:8)')\n"
      "    return [Record(name='train-a', status='UP', num_nodes=2, handle=handle, launched_at=1766000000)]\n";
  // The module's get() hands back attribute objects instead of dictionaries, and status() gives a
  // request id, so both steps must work for the listing to show train-a.
  dir.write("sdk/sky/__init__.py", standin);
  corvane::testing_support::ScopedEnv env;
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  // Python searches PYTHONPATH ahead of its installed packages, so this `sky` hides a real one.
  env.set("PYTHONPATH", (dir.path() / "sdk").string());

  Output listed = sky({"clusters"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("train-a"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("1x Corvane(H100:8)"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\n \n"), std::string::npos) << listed.out;  // no blank rows
  Output nodes = sky({"nodes", "train-a"});
  EXPECT_EQ(nodes.code, 0) << nodes.err;
  EXPECT_EQ(nodes.out, "10.2.0.1\n10.2.0.2\n");

  // get() looks up FAIL when it is called, so a line appended at the end of the module overrides
  // the False at its top.
  dir.write("sdk/sky/__init__.py", standin + "FAIL = True\n");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"clusters"}, {"clusters", "--json"}, {"nodes", "train-a"}}) {
    const Output failed = sky(words);
    EXPECT_EQ(failed.code, 1) << words[0];
    // Stdout stays empty with --json too, so a script cannot mistake the failure for an empty
    // list.
    EXPECT_EQ(failed.out, "") << words[0];
    EXPECT_NE(failed.err.find("Error: the SkyPilot status query failed: "), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("Could not connect to SkyPilot API server at http://127.0.0.1:46580\n"),
              std::string::npos)
        << failed.err;
  }
}

// An interrupted listing leaves nothing behind: the SDK helper (and what it started) is stopped
// with the program, although it runs in a process group of its own that the terminal's signal
// does not reach.
TEST(SkyCommands, InterruptedListingLeavesNoHelperRunning) {
  using corvane::testing_support::process_alive;
  using corvane::testing_support::wait_until;
  using namespace std::chrono_literals;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // A new directory for each signal keeps the id file of the previous round from satisfying the
    // wait below.
    corvane::testing_support::TempDir dir;
    // The Python side writes both ids to a .tmp file and renames it, so once this path exists its
    // content is complete.
    const std::string pids = (dir.path() / "pids").string();
    // A status query that hangs, the way an unreachable API server keeps the real SDK waiting.
    dir.write("sdk/sky/__init__.py",
              "import os, subprocess, time\n"
              "def status(**kwargs):\n"
              "    sub = subprocess.Popen(['sleep', '300'])\n"
              "    pids = os.environ['TEST_SKY_PIDS']\n"
              "    with open(pids + '.tmp', 'w') as f:\n"
              "        f.write('%d %d' % (os.getpid(), sub.pid))\n"
              "    os.rename(pids + '.tmp', pids)\n"
              "    time.sleep(300)\n");
    corvane::testing_support::ScopedEnv env;
    env.set("PYTHONPATH", (dir.path() / "sdk").string()).set("TEST_SKY_PIDS", pids);
    corvane::environment::ChildProcess sky({corvane::testing_support::corvane_program(), "sky", "clusters"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pids); }, 30s)) << "the helper never asked the SDK";
    std::istringstream ids(dir.read("pids"));
    int helper = 0, grandchild = 0;
    ids >> helper >> grandchild;
    // Checked before the ids are used with kill(): an id of 0 would address the test's own process
    // group.
    ASSERT_GT(helper, 0);
    ASSERT_GT(grandchild, 0);

    ASSERT_EQ(::kill(sky.pid(), sig), 0);
    const auto code = sky.wait_for(10);
    // The shell convention for death by signal: SIGINT gives 130, SIGTERM 143 and SIGHUP 129.
    EXPECT_EQ(code, 128 + sig);
    // Polled, because the two processes may take a moment to disappear after the program has
    // exited.
    const bool gone = wait_until([&] { return !process_alive(helper) && !process_alive(grandchild); }, 5s);
    EXPECT_TRUE(gone) << "left running: helper " << process_alive(helper) << ", its child "
                      << process_alive(grandchild);
    // Clean-up for a failed round, since both processes would otherwise sleep on for up to 300
    // seconds.
    for (int pid : {helper, grandchild}) {
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace skypilot_cli_test
