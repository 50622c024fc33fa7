// The shell seam, the kernel-log reader, executable discovery, the per-node GPU inventory, the
// NUMA-bound probe runner and the runtime NVLink probe, on this host and over a loopback sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "node_routes.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/runtime_probes.hpp"
#include "support/tempdir.hpp"

namespace node_services_test {

namespace t = corvane::qualification;
namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::qualification_test::NodeRoutes;
using corvane::qualification_test::Route;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;
using testing::HasSubstr;

namespace {

// The plain command expected when there is no filter. sudo gets -n so that it fails at once
// instead of waiting for a password, and the closing true makes the exit code 0 even when both
// attempts are refused.
const std::string kDmesg = "dmesg 2>/dev/null || sudo -n dmesg 2>/dev/null || true";

// Pins the exact text of the command. The parentheses matter: a pipe binds tighter than ||, so
// without them only the last alternative would go through grep. The outer "|| true" covers grep's
// exit code 1 when no line matches.
TEST(DmesgCommand, FilterQuotedAsOneShellWord) {
  struct Case {
    std::optional<std::string> filter;
    std::string command;
  };
  // A filter of harmless characters stays bare, others go in single quotes so the shell expands
  // nothing. A single quote inside closes the quoting, adds the quote in double quotes and opens
  // it again, which is how it's becomes 'it'"'"'s'. A leading dash gets -e in front, or grep would
  // read the pattern as an option.
  const std::vector<Case> cases = {
      {std::nullopt, kDmesg},
      {"", kDmesg},
      {"AER", "(" + kDmesg + ") | grep -Ei AER || true"},
      {"Xid:", "(" + kDmesg + ") | grep -Ei Xid: || true"},
      {"NVRM: Xid", "(" + kDmesg + ") | grep -Ei 'NVRM: Xid' || true"},
      {"pcieport|AER:", "(" + kDmesg + ") | grep -Ei 'pcieport|AER:' || true"},
      {"it's", "(" + kDmesg + ") | grep -Ei 'it'\"'\"'s' || true"},
      {"a*b", "(" + kDmesg + ") | grep -Ei 'a*b' || true"},
      {"$HOME", "(" + kDmesg + ") | grep -Ei '$HOME' || true"},
      {"x; rm -rf /", "(" + kDmesg + ") | grep -Ei 'x; rm -rf /' || true"},
      {"-v", "(" + kDmesg + ") | grep -Ei -e -v || true"},
      {"--file=/etc/shadow", "(" + kDmesg + ") | grep -Ei -e --file=/etc/shadow || true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::dmesg_command(c.filter), c.command) << (c.filter ? *c.filter : "absent");
  }
}

// The checked shell call must add nothing of its own to an ordinary result: exit code, trimmed
// output and error text are those of env::run_node_shell.
TEST(NodeShell, ReturnsTheRunnersResultUnchanged) {
  // A HOME of our own: the real one's login files may print notes of their own now and then.
  FakeTools tools;
  // Held in a variable for the length of the test, because the changed environment belongs to this
  // object.
  auto vars = tools.activate();
  const Json config = Json::object();
  // Output with outer blanks, text on stderr and a code that is neither 0 nor 1, so a swapped
  // stream or a flattened exit code would show.
  const std::string command = "printf '  spaced out  \\n'; echo ' err ' >&2; exit 4";
  const auto seam = t::run_node_shell_checked("localhost", config, command, 10);
  // The command runs twice, once through each function, and the whole results are compared, the
  // command included.
  EXPECT_EQ(seam, env::run_node_shell("localhost", config, command, 10));
  EXPECT_EQ(seam.returncode, 4);
  // Blanks at both ends are gone, not just the line end; the blank between the words stays.
  EXPECT_EQ(seam.stdout_text, "spaced out");
  // The configuration names no remote mode, so another host cannot be asked. That comes back as a
  // normal result with code 1 and the reason in stderr, not as an exception.
  const auto refused = t::run_node_shell_checked("node9", config, command, 10);
  EXPECT_EQ(refused,
            (env::CommandResult{{"bash", "-lc", command}, 1, "", "Node node9 is not local and remote.mode=local"}));
  // The time-out reaches the runner.
  const auto slow = t::run_node_shell_checked("localhost", config, "sleep 5", 1);
  // A time-out is also reported as code 1 with a message. The text names the limit of 1 second
  // given above, which shows that the number was passed on.
  EXPECT_EQ(slow.returncode, 1);
  EXPECT_THAT(slow.stderr_text, HasSubstr("1 second"));
}

// A suite name of its own, so these tests can be instantiated for both routes while
// RemoteInventory below is for ssh alone.
class NodeServices : public NodeRoutes {};

TEST_P(NodeServices, KernelLogLinesFilteredOnTheNode) {
  // The digit in each time stamp is the line's number, which the test reads back to see which
  // lines were kept. The quoted 'EOF' stops the shell from touching the text.
  tools_.add("dmesg",
             "cat <<'EOF'\n"
             "[    1.0] NVRM: Xid (PCI:0000:3b:00): 79, pid=1, GPU has fallen off the bus.\n"
             "[    2.0] pcieport 0000:00:01.0: AER: Corrected error received\n"
             "[    3.0] eth0: it's up\n"
             "[    4.0] nvrm: xid 48 in lower case\n"
             "[    5.0] flag -v seen\n"
             "[    6.0] plain line\n"
             "EOF");
  start();
  // GTEST_SKIP inside start() leaves only start() itself, so the test body has to return on its
  // own when no sshd is available.
  if (IsSkipped()) return;
  struct Case {
    std::optional<std::string> filter;
    std::vector<int> lines;  // line numbers kept
  };
  const std::vector<Case> cases = {
      {std::nullopt, {1, 2, 3, 4, 5, 6}},
      {"", {1, 2, 3, 4, 5, 6}},
      {"NVRM: Xid", {1, 4}},
      {"pcieport|AER:", {2}},
      {"it's", {3}},
      {"AER", {2}},
      {"-v", {5}},
      {"no such words", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? *c.filter : "absent");
    const auto r = t::run_dmesg_shell(node_, config_, c.filter, 20);
    EXPECT_EQ(r.returncode, 0) << r.stderr_text;
    std::vector<int> kept;
    std::size_t pos = 0;
    // Finds each stamp and takes the character five places on: in "[    3.0]" the bracket is at 0,
    // four blanks follow and the 3 is at 5. This works for one-digit stamps only, so a tenth line
    // in the fake would need another way of reading.
    while ((pos = r.stdout_text.find("[    ", pos)) != std::string::npos) {
      kept.push_back(r.stdout_text[pos + 5] - '0');
      // Steps past the bracket just found, or the search would return the same place for ever.
      ++pos;
    }
    EXPECT_EQ(kept, c.lines) << r.stdout_text;
  }
  // dmesg refused: sudo -n is tried; both refused: still success with no output.
  tools_.add("dmesg", "echo 'dmesg: read kernel buffer failed' >&2; exit 1");
  // Accepts exactly "-n dmesg" and leaves with 9 otherwise, so a call of sudo without -n would
  // bring no log line.
  tools_.add("sudo", "[ \"$1\" = -n ] && [ \"$2\" = dmesg ] || exit 9\necho '[    7.0] NVRM: Xid via sudo'");
  auto via_sudo = t::run_dmesg_shell(node_, config_, "NVRM: Xid", 20);
  EXPECT_EQ(via_sudo.returncode, 0);
  EXPECT_EQ(via_sudo.stdout_text, "[    7.0] NVRM: Xid via sudo");
  // The refusal printed by dmesg itself must not reach the caller, since the command sends that
  // stream to /dev/null.
  EXPECT_EQ(via_sudo.stderr_text, "");
  tools_.add("sudo", "echo 'sudo: a password is required' >&2; exit 1");
  const auto none = t::run_dmesg_shell(node_, config_, std::nullopt, 20);
  // The command is copied from the result because it is not what is tested here; code and both
  // streams must match exactly.
  EXPECT_EQ(none, (env::CommandResult{none.command, 0, "", ""}));
}

// Candidates are tried in the order given and the answer is the full path of the first usable one,
// worked out on the node by either route.
TEST_P(NodeServices, DiscoversTheFirstUsableCandidate) {
  tools_.add("fio", "true");
  tools_.add("gpu_burn", "true");
  TempDir scratch;
  // The file exists but is written without the executable flag, so a test for mere existence would
  // wrongly accept it.
  const std::string not_executable = scratch.write("tools/numactl", "#!/bin/sh\n").string();
  // A blank, a single quote and a dash in one path: it comes back whole only if it is quoted
  // properly both in the test and in the output.
  const std::string odd = scratch.write("my tools/it's -burn", "#!/bin/sh\n", true).string();
  // Login files may print a greeting before the answer. The expected values below are bare paths,
  // so that greeting must not end up in them.
  tools_.add_profile_line("echo 'Welcome to the node, have a nice day'");
  start();
  if (IsSkipped()) return;
  const std::string fio = (tools_.bin() / "fio").string();
  struct Case {
    std::vector<std::string> candidates;
    std::optional<std::string> want;
  };
  // Order decides, not kind: fio before /bin/sh gives fio, and the other way round gives /bin/sh.
  // Names such as "-v" are looked up as names and not read as options, and "fio; touch /tmp/x" is
  // one word that matches no tool, although fio itself exists.
  const std::vector<Case> cases = {
      {{"fio", "/bin/sh"}, fio},
      {{"/bin/sh", "fio"}, "/bin/sh"},
      {{not_executable, "/bin/sh"}, "/bin/sh"},
      {{"no-such-tool-here", odd}, odd},
      {{"-v", "fio"}, fio},
      {{"-p", "--help"}, std::nullopt},
      {{"", "gpu_burn"}, (tools_.bin() / "gpu_burn").string()},
      {{"fio; touch /tmp/x", "$(id)"}, std::nullopt},
      {{"no-such-tool-here", "/nonexistent/numactl", not_executable}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.candidates));
    EXPECT_EQ(t::discover_executable(node_, config_, c.candidates, 20), c.want);
  }
}

// On this host the lookup, the discovery and the command text all find the tool on our PATH,
// the one the GPU inventory runs, where a login shell would lose it (its profile sets PATH
// afresh) or find another.
TEST(LocalTools, LookupDiscoveryAndCommandTextFindTheToolOnOurPath) {
  FakeTools tools;
  // The "(ours)" mark tells this tool from one installed on the host, and $* repeats the arguments
  // it was given.
  tools.add("nvidia-smi", "echo \"GPU 0: NVIDIA H100 80GB HBM3 (ours) $*\"");
  tools.add("gpu_burn", "true");
  // A login shell reading this line would no longer have the fakes on its PATH, so each of the
  // lookups below fails if it goes through one.
  tools.add_profile_line("export PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  auto active = tools.activate();
  const Json no_config = Json::object();
  // Three ways to name this host; each must be recognised as local and take the same path.
  for (const std::string& node : {std::string("localhost"), std::string("127.0.0.1"), env::local_hostname()}) {
    SCOPED_TRACE(node);
    EXPECT_TRUE(env::shell_command_exists("nvidia-smi", node, no_config));
    // /bin/sh is a fallback that exists anyway: losing our PATH would give /bin/sh here and not an
    // empty answer, which makes the mistake visible.
    EXPECT_EQ(t::discover_executable(node, no_config, {"gpu_burn", "/bin/sh"}, 20),
              (tools.bin() / "gpu_burn").string());
    const env::CommandResult listed = t::run_node_shell_checked(node, no_config, "nvidia-smi -L", 20);
    EXPECT_EQ(listed.returncode, 0) << listed.stderr_text;
    EXPECT_EQ(listed.stdout_text, "GPU 0: NVIDIA H100 80GB HBM3 (ours) -L");
  }
}

// Pins the script sent to the node. A candidate with a slash is a path and is tested with -x; one
// without is a name for command -v, where "--" ends the options. The first hit prints itself and
// exits 0, so later candidates are not looked at, and the script ends with 1 if none fits.
TEST(DiscoveryScript, OneLinePerCandidateThenExit) {
  EXPECT_EQ(t::discovery_script({}), "exit 1");
  EXPECT_EQ(t::discovery_script({"fio", "/opt/x y/it's", "./gpu_burn", ""}),
            "if command -v -- fio >/dev/null 2>&1; then command -v -- fio; exit 0; fi\n"
            "if [ -x '/opt/x y/it'\"'\"'s' ]; then echo '/opt/x y/it'\"'\"'s'; exit 0; fi\n"
            "if [ -x ./gpu_burn ]; then echo ./gpu_burn; exit 0; fi\n"
            "if command -v -- '' >/dev/null 2>&1; then command -v -- ''; exit 0; fi\n"
            "exit 1");
  // A node that cannot be asked finds nothing.
  const Json config = Json::object();
  // sh surely exists on this host, so the empty result shows that the lookup did not quietly fall
  // back to the local machine.
  EXPECT_EQ(t::discover_executable("node9", config, {"sh"}), std::nullopt);
}

// Runs each NodeServices test twice, with the suffix Local or OverSsh. The second skips itself in
// start() where no sshd can be used.
INSTANTIATE_TEST_SUITE_P(Routes, NodeServices, testing::Values(Route::local, Route::ssh),
                         corvane::qualification_test::route_name);

// A fake nvidia-smi answering from files, so one sshd serves every case.
class RemoteInventory : public NodeRoutes {
 protected:
  // Sets what the fake prints and returns on its next call. The fake reads these files each time
  // it runs, so a new answer needs neither a new script nor a restart.
  void answer(const std::string& out, const std::string& err, int rc) {
    scratch_.write("out", out);
    scratch_.write("err", err);
    scratch_.write("rc", std::to_string(rc));
  }
  // The fake script holds the absolute path of this directory, so it has to last as long as the
  // fixture.
  TempDir scratch_;
};

// Checks how the query's text becomes rows, and which failures mean that the node was not reached
// as opposed to reached without a GPU.
TEST_P(RemoteInventory, RowsFromTheQueryOrTheExactSkip) {
  const std::string dir = scratch_.path().string();
  // substr(11) drops "nvidia-smi " (ten letters and a blank) and leaves the arguments, which the
  // fake compares with its own. It relies on the command starting with just that. Any other call
  // ends with 99 and says what it got, so a changed query cannot pass unnoticed.
  tools_.add("nvidia-smi", "[ \"$*\" = '" + std::string(t::kRemoteInventoryCommand).substr(11) +
                               "' ] || { echo \"unexpected: $*\" >&2; exit 99; }\n"
                               "cat '" +
                               dir + "/out'; cat '" + dir + "/err' >&2; exit $(cat '" + dir + "/rc')");
  start();
  if (IsSkipped()) return;
  // The suite is instantiated for ssh alone. Under the local route the inventory would come from
  // the host's own reader and the cases below would not apply.
  ASSERT_EQ(GetParam(), Route::ssh);
  const Json null = nullptr;
  // Builds an expected row with its keys in the order the inventory uses.
  auto row = [](Json index, Json name, Json temp, Json driver, Json pci) {
    return Json{
        {"index", index}, {"name", name}, {"temperature_c", temp}, {"driver_version", driver}, {"pci_bus_id", pci}};
  };
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    int rc;
    std::vector<Json> rows;
    // The value expected in the node_access record, or nothing where no skip is expected. "<node>"
    // stands for the node's id, which is known only once the server runs.
    std::optional<std::string> skip_value;
    // The node's shell ran the query and nvidia-smi failed: no GPU, and why.
    std::optional<std::string> error = std::nullopt;
  };
  // A line is split at commas, needs at least five fields and uses the first five. A first field
  // that is no number drops the line; a temperature that is no number becomes null. So in "0,
  // NVIDIA A100, PCIe, 40, 535, ..." the comma in the name moves things along: PCIe is read as the
  // temperature and gives null, 40 lands in the driver version and 535 in the bus id.
  const std::vector<Case> cases = {
      {"two GPUs",
       "0, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:18:00.0\n"
       "1, NVIDIA H100 80GB HBM3, 39.5, 550.54.15, 00000000:2A:00.0\n",
       "",
       0,
       {row(0, "NVIDIA H100 80GB HBM3", 41.0, "550.54.15", "00000000:18:00.0"),
        row(1, "NVIDIA H100 80GB HBM3", 39.5, "550.54.15", "00000000:2A:00.0")},
       std::nullopt},
      {"empty fields",
       "0, , , , \n3,A100,,535.1,\n",
       "",
       0,
       {row(0, "", null, null, null), row(3, "A100", null, "535.1", null)},
       std::nullopt},
      {"four fields skipped, six use five",
       "0, A100, 40, 535\n1, A100, 40, 535, 0000:01:00.0, extra\n",
       "",
       0,
       {row(1, "A100", 40.0, "535", "0000:01:00.0")},
       std::nullopt},
      {"comma in the name shifts the fields",
       "0, NVIDIA A100, PCIe, 40, 535, 0000:01:00.0\n",
       "",
       0,
       {row(0, "NVIDIA A100", null, "40", "535")},
       std::nullopt},
      {"unreadable lines",
       "WARNING: infoROM is corrupted, at, gpu, 0, now\n2, T4, [N/A], 535, 0000:3b:00.0\n",
       "",
       0,
       {row(2, "T4", null, "535", "0000:3b:00.0")},
       std::nullopt},
      {"nothing", "", "", 0, {}, std::nullopt},
      {"failure with stderr",
       "partial",
       "NVIDIA-SMI has failed because it couldn't communicate with the driver",
       1,
       {},
       "NVIDIA-SMI has failed because it couldn't communicate with the driver"},
      // nvidia-smi's own failures (6: no device, 9: no driver) came from the node's shell: the
      // node was reached and shows no GPU, which is no reason to skip.
      {"no device", "No devices were found", "", 6, {}, std::nullopt, "No devices were found"},
      {"no driver",
       "",
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.",
       9,
       {},
       std::nullopt,
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
      {"failure without output", "", "", 1, {}, "<node>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.out, c.err, c.rc);
    const auto got = t::inventory_for_node(node_, config_);
    // A failed query gives no rows even if something was printed first, as the "partial" case
    // shows.
    EXPECT_EQ(got.gpus, c.rows);
    // Both sides must agree on whether there is a skip before either is dereferenced below.
    ASSERT_EQ(got.skip.has_value(), c.skip_value.has_value());
    EXPECT_EQ(got.error, c.error);
    if (got.skip) {
      EXPECT_EQ(got.skip->name, "node_access");
      EXPECT_EQ(got.skip->stage, "system");
      EXPECT_EQ(got.skip->status, "SKIP");
      EXPECT_EQ(got.skip->summary, "Remote GPU inventory could not be collected");
      // The reason is nvidia-smi's error text; if it gave none, the node's id takes its place so
      // the record still says something.
      EXPECT_EQ(got.skip->value, *c.skip_value == "<node>" ? node_ : *c.skip_value);
      EXPECT_EQ(got.skip->percentile, std::nullopt);
      EXPECT_EQ(got.skip->details, Json::object());
    }
  }
}

// One route only. The instantiation also covers tests of this suite defined further down.
INSTANTIATE_TEST_SUITE_P(Routes, RemoteInventory, testing::Values(Route::ssh), corvane::qualification_test::route_name);

// A node whose shell has no nvidia-smi at all: reached, no GPU, said in the local words.
TEST_P(RemoteInventory, NoNvidiaSmiOnTheNodeIsNoGpuNotASkip) {
  // No fake nvidia-smi is added in this test, so the node's shell cannot find one among our tools.
  start();
  if (IsSkipped()) return;
  // The ssh node is this same machine, so a real nvidia-smi installed here could be found over ssh
  // as well and the case could not be set up.
  if (env::command_exists("nvidia-smi")) GTEST_SKIP() << "nvidia-smi is installed on this host";
  const auto got = t::inventory_for_node(node_, config_);
  EXPECT_TRUE(got.gpus.empty());
  // The text after << is evaluated only when the expectation fails, that is when skip has a value,
  // so the dereference is sound.
  EXPECT_FALSE(got.skip.has_value()) << got.skip->value;
  EXPECT_EQ(got.error, "nvidia-smi not found");
}

// For this host the rows are made from env::detect_gpu_inventory, reshaped into the same five keys
// as a remote row.
TEST(LocalInventory, ComesFromTheHostInventoryWithoutASkip) {
  FakeTools tools;
  // Gives six fields per card, the last being the card's own id, and one temperature that cannot
  // be read.
  tools.add("nvidia-smi",
            "echo '0, NVIDIA A100-SXM4-80GB, 35, 535.104.05, 00000000:07:00.0, GPU-aaaa'\n"
            "echo '1, NVIDIA A100-SXM4-80GB, [N/A], 535.104.05, 00000000:0F:00.0, GPU-bbbb'");
  auto vars = tools.activate();
  ScopedEnv path;
  path.set("PATH", tools.bin().string() + ":/usr/bin:/bin");
  // The mode is ssh on purpose: the name localhost decides, so nothing is sent over ssh.
  const Json config = {{"remote", {{"mode", "ssh"}}}};
  const auto got = t::inventory_for_node("localhost", config);
  EXPECT_FALSE(got.skip);
  // Asked directly as the reference. The fake gives fixed answers, so two separate calls can be
  // compared field by field.
  const auto gpus = env::detect_gpu_inventory();
  ASSERT_EQ(got.gpus.size(), gpus.size());
  // Two empty lists would have equal sizes and skip the loop, and the test would pass without
  // comparing anything.
  ASSERT_FALSE(gpus.empty());
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const Json& r = got.gpus[i];
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // Exactly these keys in this order; the sixth field printed by the fake must not appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "name", "temperature_c", "driver_version", "pci_bus_id"}));
    EXPECT_EQ(r["index"], gpus[i].index);
    EXPECT_EQ(r["name"], gpus[i].name);
    // A missing value is stored as null under its key and the key is not left out, so readers can
    // rely on all five being there.
    EXPECT_EQ(r["temperature_c"], gpus[i].temperature_c ? Json(*gpus[i].temperature_c) : Json(nullptr));
    EXPECT_EQ(r["pci_bus_id"], gpus[i].pci_bus_id ? Json(*gpus[i].pci_bus_id) : Json(nullptr));
  }
  EXPECT_EQ(got.gpus[0]["temperature_c"], 35.0);
  EXPECT_EQ(got.gpus[1]["temperature_c"], nullptr);

  // No GPU tools at all: an empty list, still no skip.
  path.set("PATH", tools.root().string() + "/empty");
  const auto none = t::inventory_for_node("localhost", config);
  EXPECT_TRUE(none.gpus.empty());
  EXPECT_FALSE(none.skip);
}

TEST(NumaProbe, CommandText) {
  // The script is trimmed at its two ends, and the inner line break stays. The quoted 'PY' keeps
  // the shell from expanding anything in the Python text, and both --cpunodebind and --membind get
  // the same node number.
  EXPECT_EQ(t::numa_command("/usr/bin/numactl", "\n\n  import os\nprint(1)  \n\n", 1),
            "/usr/bin/numactl --cpunodebind=1 --membind=1 python3 - <<'PY'\nimport os\nprint(1)\nPY");
  EXPECT_EQ(t::numa_command("/opt/numa tools/numactl", "print(1)", 0),
            "'/opt/numa tools/numactl' --cpunodebind=0 --membind=0 python3 - <<'PY'\nprint(1)\nPY");
  EXPECT_EQ(t::numa_command("", "print(1)", 3), "'' --cpunodebind=3 --membind=3 python3 - <<'PY'\nprint(1)\nPY");
  // A line consisting of PY would end the here-document early and the shell would take what
  // follows as commands, so such a script is refused before anything runs.
  EXPECT_THROW(t::numa_command("numactl", "print(1)\nPY\n", 0), t::PayloadError);
}

// Needs the real numactl and python3, as the binding itself is part of what is tested.
TEST(NumaProbe, RunsBoundToANumaNodeWithHalfTheTimeOut) {
  if (!env::command_exists("numactl")) GTEST_SKIP() << "numactl is not installed";
  FakeTools tools;
  auto vars = tools.activate();
  const std::string numactl = env::run_command({"sh", "-c", "command -v numactl"}).stdout_text;
  // One runner serves the whole test; script and timeout are changed between calls, and each call
  // reads the current values.
  t::NumaProbeRunner runner{
      .node_id = "localhost", .config = Json::object(), .numactl = numactl, .script = "", .timeout = 30};
  struct Case {
    std::string script;
    std::optional<std::string> want;  // dumped
  };
  // The answer is the last line of output that is a JSON object: of {"h2d_gbps": 1} and
  // {"h2d_gbps": 2} the second counts, while the later "[1, 2]" is no object and is passed over.
  // Text on stderr does no harm, but a non-zero exit code throws away even a good line.
  const std::vector<Case> cases = {
      {"import json, os, sys\nprint(json.dumps({'status': 'pass', 'h2d_gbps': 12.5, 'cpus': "
       "len(os.sched_getaffinity(0)) > 0}))\n"
       "print('warning: slow bus', file=sys.stderr)",
       R"({"status": "pass", "h2d_gbps": 12.5, "cpus": true})"},
      {"print('{\"h2d_gbps\": 1}')\nprint('{\"h2d_gbps\": 2}')", R"({"h2d_gbps": 2})"},
      {"print('{\"h2d_gbps\": 1}')\nprint('[1, 2]')", R"({"h2d_gbps": 1})"},
      {"print('{\"h2d_gbps\": 1}')\nraise SystemExit(1)", std::nullopt},
      {"pass", std::nullopt},
      {"print('no json here')", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    runner.script = c.script;
    const auto got = runner(0);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->dump() : "absent");
    if (got) {
      // Compared as text, so the order of the keys and the form of the numbers count as well.
      EXPECT_EQ(corvane::common::dumps(*got), *c.want);
    }
  }
  // A NUMA node that does not exist: numactl refuses, no answer.
  runner.script = "print('{\"h2d_gbps\": 1}')";
  EXPECT_EQ(runner(99), std::nullopt);
  // The same script on node 0 answers, so the empty result above is due to the node number.
  EXPECT_TRUE(runner(0));
  // Each run gets half of the bound time-out: 3 s allows 1 s, too short for a 2 s probe.
  runner.script = "import time\ntime.sleep(2)\nprint('{\"h2d_gbps\": 1}')";
  // Half of 3 in whole seconds is 1, so the probe is cut off before it prints.
  runner.timeout = 3;
  EXPECT_EQ(runner(0), std::nullopt);
  // Half of 8 is 4 seconds, enough for the 2 second sleep and the start of Python.
  runner.timeout = 8;
  EXPECT_TRUE(runner(0));
}

// Builds a profile in which only the two flags vary. An empty optional means that the profile does
// not know, which the rules below treat differently from false.
corvane::profiles::GPUProfile profile_with(std::optional<bool> ecc, std::optional<bool> nvlink) {
  corvane::profiles::GPUProfileFields f{};
  f.name = "test";
  f.has_ecc = ecc;
  f.has_nvlink = nvlink;
  return corvane::profiles::GPUProfile(f);
}

TEST(RuntimeProbes, ProfileRules) {
  // Only a clear "no" in the profile leaves ECC out; an unknown is tested, since the node can
  // still answer for itself.
  EXPECT_TRUE(t::should_include_ecc(profile_with(true, std::nullopt)));
  EXPECT_FALSE(t::should_include_ecc(profile_with(false, std::nullopt)));
  EXPECT_TRUE(t::should_include_ecc(profile_with(std::nullopt, std::nullopt)));
  struct Case {
    std::optional<bool> has_nvlink;
    std::int64_t count;
    bool runtime;
    bool want;
  };
  // NVLink needs at least two GPUs, whatever else is known. From there on a link found on the node
  // is enough, even against a profile that says false; without one, a profile that says true or
  // does not know includes it.
  const std::vector<Case> cases = {
      {true, 1, true, false},         {true, 0, false, false},  {std::nullopt, -1, true, false}, {false, 2, true, true},
      {std::nullopt, 2, false, true}, {false, 8, false, false}, {true, 8, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.runtime ? " runtime" : ""));
    const auto profile = profile_with(std::nullopt, c.has_nvlink);
    EXPECT_EQ(t::should_include_nvlink(profile, c.count, c.runtime), c.want);
    // The registry's capability computation follows the same rule.
    const Json config = Json::object();
    // The same inputs go through the registry's own computation, so the two places cannot drift
    // apart without this test failing.
    const auto caps =
        corvane::checks::compute_runtime_caps("n", config, t::profile_capabilities(profile, c.runtime), c.count);
    EXPECT_EQ(caps.has("nvlink"), c.want);
  }
}

TEST(RuntimeProbes, NvlinkFoundOnTheNode) {
  FakeTools tools;
  TempDir scratch;
  const std::string dir = scratch.path().string();
  // Appends its arguments to a log, then answers from the file for its first argument. The NV8 on
  // stderr looks like a link on purpose: the cases without a link must stay false, so only stdout
  // may be searched.
  tools.add("nvidia-smi", "echo \"$*\" >> '" + dir +
                              "/calls'\necho 'noise on stderr NV8' >&2\n"
                              "case \"$1\" in topo) cat '" +
                              dir + "/topo';; nvlink) cat '" + dir + "/nvlink';; esac");
  auto vars = tools.activate();
  const Json config = Json::object();
  struct Case {
    std::string name;
    std::int64_t count;
    std::string topo;
    std::string nvlink;
    bool want;
    std::vector<std::string> calls;
  };
  // The expected calls when the topology matrix shows no link and the status command has to be
  // asked as well.
  const std::vector<std::string> both = {"topo -m", "nvlink -s"};
  // With one GPU nothing is asked, even though the matrix text would match. NV followed by digits
  // must stand as a whole word in capitals: NV4 counts and ends the search, but NVLINK, NV4a and
  // nv12 do not. In the status text "link 3:" counts in either case, while "Link3:" without the
  // blank does not.
  const std::vector<Case> cases = {
      {"one GPU", 1, "GPU0 X NV4", "", false, {}},
      {"matrix with NV4", 2, "\tGPU0\tGPU1\nGPU0\t X \tNV4\nGPU1\tNV4\t X \n", "Link 0: 25 GB/s", true, {"topo -m"}},
      {"NVLINK word and NV4a", 2, "NVLINK topology\nGPU0 X NV4a\nnv12", "GPU 0: A100\n\t link 3: 25 GB/s", true, both},
      {"Link3 without space", 8, "GPU0 X PIX", "Link3: 25 GB/s", false, both},
      {"empty output", 2, "", "", false, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch.write("topo", c.topo);
    scratch.write("nvlink", c.nvlink);
    // The fake appends to this log, so the calls of the case before would otherwise be counted
    // again. Removing a file that is not there is no error.
    fs::remove(scratch.path() / "calls");
    EXPECT_EQ(t::detect_runtime_nvlink("localhost", config, c.count, 10), c.want);
    std::vector<std::string> calls;
    // The log is missing when nvidia-smi was not called at all, which is what the case with one
    // GPU expects.
    if (fs::exists(scratch.path() / "calls")) {
      calls = corvane::common::splitlines(scratch.read("calls"));
    }
    EXPECT_EQ(calls, c.calls);
  }
  // The answer of the status command is kept for the run when the probe asked it.
  scratch.write("topo", "GPU0 X PIX");
  // The matrix now shows no link, so the probe has to go on to the status command and finds its
  // link there.
  scratch.write("nvlink", "GPU 0: A100\n\t Link 0: 25 GB/s\n");
  const auto answered = t::probe_runtime_nvlink("localhost", config, 2, 10);
  EXPECT_TRUE(answered.found);
  // Checked before the pointer is used in the next line.
  ASSERT_NE(answered.status_answer, nullptr);
  EXPECT_EQ(corvane::common::strip(answered.status_answer->stdout_text), "GPU 0: A100\n\t Link 0: 25 GB/s");
  scratch.write("topo", "GPU0 X NV4");
  // The matrix settles it with NV4, the status command is not asked, and so there is no answer to
  // keep. Callers must allow for a null pointer even where a link was found.
  EXPECT_EQ(t::probe_runtime_nvlink("localhost", config, 2, 10).status_answer, nullptr);
  // No nvidia-smi on the node, or a node that cannot be asked: false.
  fs::remove(tools.bin() / "nvidia-smi");
  EXPECT_FALSE(t::detect_runtime_nvlink("localhost", config, 4));
  // node9 is not this host and no remote mode is set, so the shell call is refused. The probe
  // reads that as no link and does not throw.
  EXPECT_FALSE(t::detect_runtime_nvlink("node9", config, 4));
}

}  // namespace

}  // namespace node_services_test
