// Every command's failure path on the built program, in one shape: standard error starts with
// the error line, the exit status is the one the command documents for that failure, nothing
// on standard error moves the cursor or starts an escape (outside text quoted in a message
// included: a name on the command line, a server's answer, a tool's output), and standard
// output carries no error line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exit_status.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "environment/node.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::cli::failure_paths_test {

namespace {

namespace fs = std::filesystem;
using testing_support::FakeTools;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::RunResult;
// The exit statuses the commands document, by name.
using common::kExitCannotRun;
using common::kExitFailed;
using common::kExitNotFound;
using common::kExitNotRun;
using common::kExitOk;
using common::kExitUsage;

// Escape sequences a hostile name may carry (an argument, a file name, HOME): a colour, a
// screen clear, a window title ended by BEL, and CSI as the one C1 byte (U+009B).
constexpr const char* kHostileName = "\x1b[31m\x1b[2J\x1b]0;owned\x07\xc2\x9b";

// A refusal as a hostile or broken service or tool might word it: CSI and OSC escape
// sequences, a bell, DEL, a C1 control in UTF-8 and a lone C1 byte.
const std::string kHostileAnswer =
    "\x1b[2J\x1b]0;owned\x07"
    "denied\x7f \xc2\x9b"
    "31m \x9b"
    "end";
// The same as shown: each control character a "?", the byte that starts no character U+FFFD
// (the readers of tool output and HTTP bodies replace such bytes as they read).
const std::string kHostileAnswerShown =
    "?[2J?]0;owned?denied? ?31m \xEF\xBF\xBD"
    "end";

// The variables of this machine that would steer a command elsewhere or change its output.
const char* const kUnset[] = {
    "CORVANE_REGISTRY",
    "CORVANE_TOKEN",
    "CORVANE_API_URL",
    "CORVANE_HOSTED_ENABLED",
    "CORVANE_NODE_ID",
    "CORVANE_TOKEN_FILE",
    "CORVANE_CONFIG_KEYS_CHECKED",
    "COLUMNS",
    "SLURM_CONF",
    "SKYPILOT_CLUSTER_NAME",
    "SKYPILOT_NODE_IPS",
    "SKYPILOT_NUM_NODES",
    "SKYPILOT_NUM_GPUS_PER_NODE",
    "SKYPILOT_NODE_RANK",
    "SKYPILOT_TASK_ID",
    "XDG_CONFIG_HOME",
};

// A loopback port held by a listener that never accepts, for as long as the object lives.
class BusyPort {
 public:
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// What every row runs in, and what its command line, environment, files and expected first
// line may name as placeholders:
//   {dir}          the scene's own directory (the program's working directory)
//   {home}         the HOME it runs with, {dir}/home
//   {bin}          the directory of fakes, first on PATH; besides it PATH holds only bash and a
//                  few system tools, so none of this host's Slurm, Python or GPU tools is seen
//   {url}          a loopback service that refuses every request in kHostileAnswer's words and
//                  answers under {url}/ok/ with a record that lacks what the commands need
//   {closed_port}  a loopback port nothing listens on; {dead} is http://127.0.0.1:{closed_port}
//   {busy_port}    a loopback port the scene holds a listener on
//   {host}         this host's node name
//   {hostile}      kHostileAnswer as it is shown (in an expected line)
struct Scene {
  FakeTools tools;
  HttpServer service;
  BusyPort busy;
  int closed_port = testing_support::free_port();
  // Put before the program on the command line (another user, say).
  std::vector<std::string> wrapper{};

  Scene() {
    fs::create_directories(tools.home());
    tools.only_fakes_on_path({"cat", "env", "mkdir", "sleep"});
    service.on("*", "/*", [](const HttpRequest&) { return HttpResponse::text(kHostileAnswer, 403); });
    service.on("*", "/ok/*",
               [](const HttpRequest&) { return HttpResponse::json(R"({"account_email": "a@b", "status": "ok"})"); });
  }

  const fs::path& dir() const { return tools.root(); }

  std::string fill(std::string text) const {
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port);
    const std::pair<const char*, std::string> values[] = {
        {"{dir}", dir().string()},
        {"{home}", tools.home().string()},
        {"{bin}", tools.bin().string()},
        {"{url}", service.url()},
        {"{dead}", dead},
        {"{closed_port}", std::to_string(closed_port)},
        {"{busy_port}", std::to_string(busy.port())},
        {"{host}", environment::local_hostname()},
        {"{hostile}", kHostileAnswerShown},
    };
    for (const auto& [key, value] : values) text = common::replace_all(text, key, value);
    return text;
  }

  // Writes `text`, its placeholders filled, to {dir}/`relative`.
  void write(const std::string& relative, const std::string& text) const {
    testing_support::write_file(dir() / relative, fill(text));
  }

  // The program on `args` with HOME={home}, PATH of the fakes, none of kUnset nor of this
  // machine's provider keys (CORVANE_<PROVIDER>_API_KEY), then `env` over that.
  RunResult run(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(testing_support::corvane_program());
    for (const std::string& arg : args) argv.push_back(fill(arg));
    std::map<std::string, std::optional<std::string>> overrides = tools.env_overrides();
    for (const char* name : kUnset) overrides[name] = std::nullopt;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      const std::string name(variable.substr(0, variable.find('=')));
      if (name.starts_with("CORVANE_") && name.ends_with("_API_KEY")) overrides[name] = std::nullopt;
    }
    for (const auto& [name, value] : env) overrides[name] = fill(value);
    return testing_support::run_capture(
        argv, {.env = overrides, .input = "", .cwd = dir(), .timeout = std::chrono::seconds(60)});
  }
};

// One failing command line. `env` is set for that run over the scene's own environment; args,
// env values and first_line_start may hold the placeholders of Scene.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  common::ExitStatus exit_code;
  const char* first_line_start;
  std::function<void(Scene&)> setup = nullptr;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// The offset of the first character of `text` that a terminal would act on: a C0 control other
// than the line feed, DEL, a C1 control written as UTF-8, or a byte that starts no well-formed
// character (a lone C1 byte among them); npos when there is none.
std::size_t control_at(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (common::utf8_sequence_at(text, i).length == 0) return at;
    const char32_t cp = common::utf8_next(text, i);
    if ((cp < 0x20 && cp != U'\n') || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return at;
    // The controls that reorder what follows them on the line.
    if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return at;
  }
  return std::string_view::npos;
}

// The one shape of a failure: the first line of standard error is the error line and starts
// with `first_line_start` (placeholders filled), the exit status is `exit_code`, standard error
// ends its last line and holds no control character, and no line of standard output is an
// error line.
void expect_failure_shape(const Scene& scene, const RunResult& r, common::ExitStatus exit_code,
                          const std::string& first_line_start) {
  ASSERT_FALSE(r.timed_out);
  // Shown escaped: a fault here must not reach the terminal running the tests either.
  const std::string err = testing::PrintToString(r.err);
  EXPECT_EQ(r.exit_code, exit_code.code()) << err;
  const std::string first_line = r.err.substr(0, r.err.find('\n'));
  EXPECT_TRUE(first_line.starts_with("Error: ")) << err;
  EXPECT_TRUE(first_line.starts_with(scene.fill(first_line_start)))
      << err << "\nexpected start: " << testing::PrintToString(scene.fill(first_line_start));
  EXPECT_TRUE(r.err.ends_with("\n")) << err;
  const std::size_t control = control_at(r.err);
  EXPECT_EQ(control, std::string_view::npos) << "control character at " << control << " of " << err;
  for (const std::string& line : common::splitlines(r.out)) {
    EXPECT_FALSE(line.starts_with("Error:")) << testing::PrintToString(r.out);
  }
}

// ---- setups -------------------------------------------------------------------------------

// {dir}/`relative` holding `text` (placeholders filled).
std::function<void(Scene&)> file(std::string relative, std::string text) {
  return [relative = std::move(relative), text = std::move(text)](Scene& scene) { scene.write(relative, text); };
}

// A trust registry at {dir}/trust.db holding the nodes, written by the program itself.
std::function<void(Scene&)> registry_with(std::vector<std::string> nodes) {
  return [nodes = std::move(nodes)](Scene& scene) {
    for (const std::string& node : nodes) {
      const RunResult r = scene.run({"--registry", "{dir}/trust.db", "local-drain", node});
      ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(r.err);
    }
  };
}

void record_at(Scene& scene, const std::string& api_url) {
  testing_support::write_file(scene.tools.home() / ".corvane" / "cluster.json",
                              "{\n  \"cluster_id\": \"c-1\",\n  \"source\": \"ssh\",\n  \"name\": \"n1\",\n  "
                              "\"api_url\": \"" +
                                  scene.fill(api_url) + "\"\n}");
}
void record_at_service(Scene& scene) { record_at(scene, "{url}"); }
void record_at_nothing(Scene& scene) { record_at(scene, "{dead}"); }
void damaged_record(Scene& scene) {
  testing_support::write_file(scene.tools.home() / ".corvane" / "cluster.json", "{\"cluster_id\": ");
}
void directory_for_record(Scene& scene) { fs::create_directories(scene.tools.home() / ".corvane" / "cluster.json"); }
void empty_token_file(Scene& scene) { testing_support::write_file(scene.tools.home() / "token", ""); }

// Run as an ordinary user when the tests run as root, so that a real installation is refused.
void not_root(Scene& scene) {
  if (::geteuid() == 0) scene.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// A fake's body that prints `lead` and kHostileAnswer on standard error and exits `status`.
std::string hostile_failure(const std::string& lead, int status) {
  std::string escaped;
  for (const char c : kHostileAnswer) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
    escaped += buf;
  }
  return "printf '%s" + escaped + "\\n' '" + lead + "' >&2\nexit " + std::to_string(status) + "\n";
}

void sbatch_refuses(Scene& scene) { scene.tools.add("sbatch", hostile_failure("sbatch: error: ", 1)); }
void bad_time_limit(Scene& scene) {
  testing_support::write_file(scene.tools.home() / "corvane.yaml", "cluster:\n  slurm:\n    time_limit: soon\n");
}
void sacct_fails(Scene& scene) {
  scene.tools.add("squeue", "echo 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
  scene.tools.add("sacct", hostile_failure("sacct: error: ", 1));
}
void no_such_job(Scene& scene) {
  scene.tools.add("squeue", "echo 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
  scene.tools.add("sacct", "exit 0\n");
}
void scancel_refuses(Scene& scene) {
  scene.tools.add("scancel", hostile_failure("scancel: error: Kill job error on job id 12: ", 1));
}
void scontrol_refuses(Scene& scene) { scene.tools.add("scontrol", hostile_failure("slurm_update error: ", 1)); }
void node_not_drained(Scene& scene) {
  scene.tools.add(
      "scontrol",
      "if [ \"$1\" = update ]; then echo 'slurm_update error: Invalid node state specified' >&2; exit 1; fi\n"
      "printf 'NodeName=gpu-07 State=IDLE\\x1b[2J CPUTot=8\\n'\n");
}
void slurm_forgot_the_job(Scene& scene) {
  for (const char* tool : {"scontrol", "squeue"}) {
    scene.tools.add(tool, "echo 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
  }
  scene.tools.add("sacct", "exit 0\n");
}

void python_fails(Scene& scene) { scene.tools.add("python", hostile_failure("Fatal Python error: ", 3)); }
void python_says_nothing_useful(Scene& scene) { scene.tools.add("python", "echo 'hello'\n"); }
void python_too_old(Scene& scene) {
  scene.tools.add("python",
                  "echo '{\"soabi\": \"cpython-27-x86_64-linux-gnu\", \"version\": \"2.7.18\", \"purelib\": \"/x\", "
                  "\"venv\": true}'\n");
}
// A virtual environment's interpreter of the right version whose load of the package fails, in
// hostile words.
// A virtual environment's interpreter of the right version whose load of the package runs
// `load` (a shell body).
void python_loading(Scene& scene, const std::string& load) {
  const fs::path site = scene.tools.home() / "site";
  fs::create_directories(site);
  scene.tools.add("python",
                  "case \"$3\" in\n"
                  "  *sysconfig.get_paths*)\n"
                  "    soabi=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var(\"SOABI\"))')\n"
                  "    printf '{\"soabi\": \"%s\", \"version\": \"3\", \"purelib\": \"%s\", \"venv\": true}\\n' "
                  "\"$soabi\" '" +
                      site.string() +
                      "'\n"
                      "    ;;\n"
                      "  *)\n" +
                      load + "    ;;\n" + "esac\n");
}
void python_cannot_load(Scene& scene) { python_loading(scene, hostile_failure("ImportError: ", 1)); }
// A virtual environment's interpreter of the right version that cannot import SkyPilot.
void python_without_skypilot(Scene& scene) {
  const fs::path site = scene.tools.home() / "site";
  fs::create_directories(site);
  scene.tools.add("python",
                  "soabi=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var(\"SOABI\"))')\n"
                  "printf '{\"soabi\": \"%s\", \"version\": \"3\", \"purelib\": \"%s\", \"venv\": true, "
                  "\"sky\": false}\\n' \"$soabi\" '" +
                      site.string() + "'\n");
}
// A trust registry whose one excluded node's id holds an escape sequence (another writer put it
// there: the program refuses such an id itself).
void registry_with_an_escape_in_an_id(Scene& scene) {
  registry_with({"gpu-01"})(scene);
  const RunResult r = testing_support::run_capture(
      {"sqlite3", scene.fill("{dir}/trust.db"), "UPDATE nodes SET node_id = 'gpu-' || char(27) || '[2J01'"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}
void sky_helper_fails(Scene& scene) {
  scene.tools.add("python3", "cat >/dev/null\n" + hostile_failure("ModuleNotFoundError: ", 1));
}
void sky_query_fails(Scene& scene) {
  scene.tools.add("python3", "cat >/dev/null\necho '{\"failed\": \"\\u001b]0;owned\\u0007cluster \\u009b2J gone\"}'\n");
}

// A recovery configuration as an operator writes one: a live recovery, two standby nodes in
// the faulty node's rack.
constexpr const char* kLiveRecovery =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  live_execute: true\n  mode: confirm\n  post_recovery_verify_steps: 1\n"
    "  standby_pool: [gpu-07, gpu-12]\n"
    "topology:\n  racks:\n    r4:\n      nodes: [gpu-07, gpu-12]\n      switch: s2\n";
constexpr const char* kLiveRecoveryHere =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  live_execute: true\n  mode: confirm\n  post_recovery_verify_steps: 1\n";

// ---- the table ----------------------------------------------------------------------------

std::vector<FailureCase> failure_cases() {
  const std::string hostile = kHostileName;
  return {
      // The front end: command lines that do not parse, configurations that cannot be read.
      {"unknown_command", {"lauch"}, {}, kExitUsage, "Error: unknown command 'lauch'; did you mean 'launch'?"},
      {"unknown_option_quoting_escapes",
       {"nodes", "--" + hostile},
       {},
       kExitUsage,
       "Error: unknown option '--?[31m?[2J"},
      {"bad_option_value", {"metrics", "serve", "--port", "x"}, {}, kExitUsage, "Error: --port takes a whole number"},
      {"unexpected_argument", {"config", "default", "extra"}, {}, kExitUsage, "Error: unexpected argument 'extra'"},
      {"missing_configuration_file",
       {"--config", "{dir}/missing.yaml", "nodes"},
       {},
       kExitFailed,
       "Error: configuration file not found: {dir}/missing.yaml"},
      {"configuration_that_does_not_read",
       {"--config", "{dir}/c.yaml", "doctor"},
       {},
       kExitFailed,
       "Error: {dir}/c.yaml: line 2: ",
       file("c.yaml", "cluster:\n  name: \"a\x1b[31m\n")},

      // credentials, config
      {"credentials_set_without_a_key", {"credentials", "set", "kestrane"}, {}, kExitFailed, "Error: no API key given"},
      {"credentials_list_of_a_key_file_that_is_a_directory_HOME_quoting_escapes",
       {"credentials", "list"},
       {{"HOME", "{dir}/h" + hostile}},
       kExitFailed,
       "Error: credentials file: cannot read {dir}/h?[31m?[2J?]0;owned?\?/.corvane/credentials.yaml",
       [hostile](Scene& scene) {
         fs::create_directories(scene.dir() / ("h" + hostile) / ".corvane/credentials.yaml");
       }},

      // doctor, init, bootstrap
      {"doctor_without_a_cluster_section",
       {"--config", "{dir}/c.yaml", "doctor"},
       {},
       kExitFailed,
       "Error: missing required configuration key: cluster",
       file("c.yaml", "paths: {}\n")},
      {"init_without_config",
       {"init", "--provider", "vast"},
       {},
       kExitFailed,
       "Error: corvane init needs --config PATH"},
      {"init_with_a_provider_name_quoting_escapes",
       {"--config", "{dir}/c.yaml", "init", "--provider", hostile},
       {},
       kExitFailed,
       "Error: unknown provider: ?[31m?[2J?]0;owned?? (the providers known are "},
      {"bootstrap_for_an_unknown_provider", {"bootstrap", "nope"}, {}, kExitFailed, "Error: unknown provider: nope"},

      // console, optimize, nccl
      {"console_without_a_terminal", {"console"}, {}, kExitFailed, "Error: the console needs a terminal"},
      {"optimize_a_script_that_is_not_there_its_name_quoting_escapes",
       {"optimize", "{dir}/train" + hostile + ".sh"},
       {},
       kExitFailed,
       "Error: cannot read script {dir}/train?[31m?[2J?]0;owned??.sh"},
      {"nccl_on_one_node", {"nccl", "--nodes", "gpu-01"}, {}, kExitFailed, "Error: --nodes needs two or more nodes"},

      // metrics serve
      {"metrics_serve_on_a_port_out_of_range",
       {"metrics", "serve", "--port", "70000"},
       {},
       kExitFailed,
       "Error: --port must be from 0 to 65535, not 70000"},
      {"metrics_serve_on_a_port_in_use",
       {"--registry", "{dir}/trust.db", "metrics", "serve", "--host", "127.0.0.1", "--port", "{busy_port}"},
       {},
       kExitFailed,
       "Error: cannot listen on 127.0.0.1:{busy_port}: ",
       registry_with({"gpu-01"})},
      {"metrics_serve_with_a_token_file_that_is_a_directory",
       {"metrics", "serve", "--token-file", "{dir}"},
       {},
       kExitFailed,
       "Error: cannot read the token file {dir}: it is a directory"},

      // test, burnin
      {"test_without_a_cluster_section",
       {"--config", "{dir}/c.yaml", "test", "--quick"},
       {},
       kExitFailed,
       "Error: {host}: missing required configuration key: cluster",
       file("c.yaml", "paths: {}\n")},
      {"burnin_without_a_cluster_section",
       {"--config", "{dir}/c.yaml", "burnin", "--duration", "1"},
       {},
       kExitFailed,
       "Error: {host}: missing required configuration key: cluster",
       file("c.yaml", "paths: {}\n")},
      {"test_with_a_registry_that_is_a_directory",
       {"--registry", "{dir}", "test", "--quick"},
       {},
       kExitFailed,
       "Error: cannot open registry {dir}: "},
      {"test_of_a_node_id_that_cannot_be_used",
       {"test", "--quick", "--node", "gpu\x1b[31m"},
       {},
       kExitUsage,
       "Error: Refusing node id '"},

      // notify test, recover
      {"notify_test_without_a_webhook", {"notify", "test"}, {}, kExitFailed, "Error: notify.webhook_url is not set"},
      {"notify_test_to_a_receiver_that_is_not_there",
       {"--config", "{dir}/c.yaml", "notify", "test"},
       {},
       kExitFailed,
       "Error: webhook failed: ",
       file("c.yaml", "notify:\n  webhook_url: http://127.0.0.1:{closed_port}/hook\n")},
      {"recover_without_a_recovery_section",
       {"--config", "{dir}/c.yaml", "recover", "gpu-07", "--job", "job-42"},
       {},
       kExitFailed,
       "Error: missing required configuration key: recovery",
       file("c.yaml", "cluster:\n  scheduler: none\n")},
      {"recover_whose_restart_cannot_be_placed",
       {"--config", "{dir}/c.yaml", "--registry", "{dir}/trust.db", "recover", "gpu-07", "--job", "job-42", "--command",
        "true", "--checkpoint-dir", "{dir}/ckpt", "--execute"},
       {},
       kExitNotRun,
       "Error: the restart of job-42 was not run: ",
       file("c.yaml", kLiveRecovery)},
      {"recover_whose_restart_fails",
       {"--config", "{dir}/c.yaml", "--registry", "{dir}/trust.db", "recover", "gpu-07", "--job", "job-42", "--command",
        "exit 4", "--checkpoint-dir", "{dir}/ckpt", "--execute"},
       {},
       kExitFailed,
       "Error: Recovery of job-42 on gpu-07 failed (",
       file("c.yaml", kLiveRecoveryHere)},

      // watch, launch
      {"watch_with_a_setting_quoting_escapes",
       {"--config", "{dir}/c.yaml", "watch"},
       {},
       kExitFailed,
       "Error: invalid configuration key monitor.poll_interval: expected a duration, got '?[31m?[2J",
       file("c.yaml", "cluster: {}\nmonitor:\n  poll_interval: \"\\e[31m\\e[2J\\x9b\"\n")},
      {"launch_with_a_setting_quoting_escapes",
       {"--config", "{dir}/c.yaml", "launch", "--", "true"},
       {},
       kExitFailed,
       "Error: invalid configuration key monitor.stop_grace_period: expected a duration, got '?[31m?",
       file("c.yaml", "cluster: {}\nmonitor:\n  stop_grace_period: \"\\e[31m\\x9b\"\n")},
      {"launch_of_a_command_not_on_PATH",
       {"launch", "--", "corvane-no-such-command"},
       {},
       kExitNotFound,
       "Error: cannot start corvane-no-such-command: command not found (not on PATH)"},
      {"launch_of_a_file_that_cannot_be_run",
       {"launch", "--", "{dir}/notes.txt"},
       {},
       kExitCannotRun,
       "Error: cannot start {dir}/notes.txt: ",
       file("notes.txt", "not a program\n")},
      {"launch_with_a_job_id_it_cannot_use",
       {"launch", "--job-id", "a/b", "--", "true"},
       {},
       kExitUsage,
       "Error: --job-id takes 1 to 64"},

      // the fleet commands: a registry that is not there, nodes and jobs it does not know
      {"nodes_of_a_registry_that_is_not_there_its_name_quoting_escapes",
       {"--registry", "{dir}/r" + hostile + ".db", "nodes"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/r?[31m?[2J?]0;owned??.db (nothing recorded yet"},
      {"nodes_of_a_registry_whose_name_turns_the_line_around",
       {"--registry", "{dir}/r\u202egpj.db\u2066x\u2069", "nodes"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/r?gpj.db?x? (nothing recorded yet"},
      {"intelligence_of_a_registry_that_is_not_there",
       {"--registry", "{dir}/none.db", "intelligence"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/none.db"},
      {"report_of_a_registry_that_is_not_there",
       {"--registry", "{dir}/none.db", "report"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/none.db"},
      {"report_to_a_file_that_cannot_be_written",
       {"--registry", "{dir}/trust.db", "report", "--output", "{dir}/notes.txt/report.md"},
       {},
       kExitFailed,
       "Error: cannot write {dir}/notes.txt/report.md: ",
       [](Scene& scene) {
         registry_with({"gpu-01"})(scene);
         scene.write("notes.txt", "a file, not a directory\n");
       }},
      {"compare_of_a_registry_that_is_not_there",
       {"--registry", "{dir}/none.db", "compare", "gpu-01", "gpu-02"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/none.db"},
      {"compare_of_nodes_it_does_not_know_one_quoting_escapes",
       {"--registry", "{dir}/trust.db", "compare", "gpu-01", "gpu" + hostile},
       {},
       kExitFailed,
       "Error: the trust registry knows no node gpu?[31m?[2J?]0;owned?? (see `corvane nodes`",
       registry_with({"gpu-01"})},
      {"node_of_a_registry_that_is_not_there",
       {"--registry", "{dir}/none.db", "node", "gpu-01"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/none.db"},
      {"node_status_set_on_a_node_it_does_not_know",
       {"--registry", "{dir}/trust.db", "node", "gpu-02", "--set-status", "ok", "--reason", "checked"},
       {},
       kExitFailed,
       "Error: no node gpu-02 in the trust registry {dir}/trust.db",
       registry_with({"gpu-01"})},
      {"status_of_a_job_it_does_not_know",
       {"--registry", "{dir}/trust.db", "status", "--job", "job-9"},
       {},
       kExitFailed,
       "Error: no job job-9 in the trust registry {dir}/trust.db",
       registry_with({"gpu-01"})},
      {"exclude_list_of_a_registry_that_is_not_there",
       {"--registry", "{dir}/none.db", "exclude-list"},
       {},
       kExitFailed,
       "Error: no trust registry at {dir}/none.db"},
      {"exclude_list_for_Slurm_of_a_node_id_no_host_list_can_carry",
       {"--registry", "{dir}/trust.db", "exclude-list", "--format", "slurm"},
       {},
       kExitFailed,
       "Error: node id \"a,b\" cannot be written in a Slurm host list",
       registry_with({"a,b", "gpu[1"})},
      {"exclude_list_of_a_node_id_no_list_can_name",
       {"--registry", "{dir}/trust.db", "exclude-list"},
       {},
       kExitFailed,
       "Error: node id \"gpu-\\x1b[2J01\" holds a control character",
       registry_with_an_escape_in_an_id},
      {"local_drain_into_a_file_that_is_not_a_registry",
       {"--registry", "{dir}/notes.txt", "local-drain", "gpu-01"},
       {},
       kExitFailed,
       "Error: cannot prepare registry statement: file is not a database",
       file("notes.txt", "not a registry\n")},

      // hosted service
      {"connect_unreachable_service",
       {"connect", "--token", "t0k", "--api-url", "{dead}", "--gpu-count", "0", "--name", "n1", "--source", "ssh"},
       {},
       kExitFailed,
       "Error: could not reach {dead}: "},
      {"connect_refusal_quoted_cleanly",
       {"connect", "--token", "t0k", "--api-url", "{url}", "--gpu-count", "0", "--name", "n1", "--source", "ssh"},
       {},
       kExitFailed,
       "Error: corvane API 403: {hostile}"},
      {"connect_unexpected_answer",
       {"connect", "--token", "t0k", "--api-url", "{url}/ok", "--gpu-count", "0", "--name", "n1", "--source", "ssh"},
       {},
       kExitFailed,
       "Error: unexpected answer from {url}/ok: missing id"},
      {"connect_metadata_not_key_value",
       {"connect", "--token", "t0k", "--api-url", "{dead}", "--gpu-count", "0", "--metadata", "no\x1b[31mvalue"},
       {},
       kExitFailed,
       "Error: --metadata 'no?[31mvalue' must be key=value"},
      {"connect_switched_off",
       {"connect", "--token", "t0k"},
       {{"CORVANE_HOSTED_ENABLED", "0"}},
       kExitFailed,
       "Error: hosted traffic is switched off (CORVANE_HOSTED_ENABLED); nothing was sent"},
      {"connect_without_token", {"connect"}, {}, kExitFailed, "Error: No corvane API token found."},
      {"connect_record_not_a_file",
       {"connect", "--token", "t0k", "--api-url", "{dead}", "--gpu-count", "0"},
       {},
       kExitFailed,
       "Error: refusing to write {home}/.corvane/cluster.json: it is not a regular file",
       directory_for_record},
      {"disconnect_without_record",
       {"disconnect"},
       {{"CORVANE_TOKEN", "t0k"}},
       kExitFailed,
       "Error: no cluster registered on this host"},
      {"disconnect_damaged_record",
       {"disconnect"},
       {{"CORVANE_TOKEN", "t0k"}},
       kExitFailed,
       "Error: the cluster record {home}/.corvane/cluster.json is damaged; run `corvane connect` again",
       damaged_record},
      {"disconnect_refusal_quoted_cleanly",
       {"disconnect"},
       {{"CORVANE_TOKEN", "t0k"}},
       kExitFailed,
       "Error: corvane API 403: {hostile}",
       record_at_service},
      {"disconnect_unreachable_service",
       {"disconnect"},
       {{"CORVANE_TOKEN", "t0k"}},
       kExitFailed,
       "Error: could not reach {dead}: ",
       record_at_nothing},
      {"monitor_without_record",
       {"monitor"},
       {{"CORVANE_TOKEN", "t0k"}},
       kExitFailed,
       "Error: no cluster registered on this host. Run `corvane connect` first."},
      {"monitor_interval_not_positive",
       {"monitor", "--sample-interval", "0"},
       {},
       kExitUsage,
       "Error: --sample-interval must be a positive number of seconds"},
      {"agent_without_collector",
       {"agent", "--token-file", "{home}/token"},
       {},
       kExitFailed,
       "Error: no collector: give --collector URL (or CORVANE_API_URL, as the agent's environment file does)"},
      {"agent_unreadable_token_file",
       {"agent", "--collector", "{dead}", "--token-file", "{home}/no\x1b[2Jtoken"},
       {},
       kExitFailed,
       "Error: cannot read the node token: cannot read {home}/no?[2Jtoken: "},
      {"agent_empty_token_file",
       {"agent", "--collector", "{dead}", "--token-file", "{home}/token"},
       {},
       kExitFailed,
       "Error: the node token file {home}/token is empty",
       empty_token_file},

      // node agent
      {"nodewright_unreachable_service",
       {"nodewright", "--org", "org_x", "--token", "t0k", "--api-url", "{dead}", "--hostname", "h1", "--dry-run",
        "--target-dir", "{home}/dry"},
       {},
       kExitFailed,
       "Error: could not reach {dead}: "},
      {"nodewright_refusal_quoted_cleanly",
       {"nodewright", "--org", "org_x", "--token", "t0k", "--api-url", "{url}", "--hostname", "h1", "--dry-run",
        "--target-dir", "{home}/dry"},
       {},
       kExitFailed,
       "Error: register failed: HTTP 403 {hostile}"},
      {"nodewright_answer_without_node",
       {"nodewright", "--org", "org_x", "--token", "t0k", "--api-url", "{url}/ok", "--hostname", "h1", "--dry-run",
        "--target-dir", "{home}/dry"},
       {},
       kExitFailed,
       "Error: the registration answer has no node_id"},
      {"nodewright_not_root",
       {"nodewright", "--org", "org_x"},
       {},
       kExitUsage,
       "Error: nodewright must run as root (retry with `sudo corvane nodewright ...`).",
       not_root},
      {"unnodewright_not_root", {"unnodewright"}, {}, kExitUsage, "Error: unnodewright must run as root.", not_root},

      // Slurm
      {"slurm_script_bad_time_limit",
       {"--config", "{home}/corvane.yaml", "slurm", "script", "hostname"},
       {},
       kExitFailed,
       "Error: invalid configuration key cluster.slurm.time_limit: 'soon' is no Slurm time limit",
       bad_time_limit},
      {"slurm_submit_refused_by_sbatch",
       {"slurm", "submit", "--", "hostname"},
       {},
       kExitFailed,
       "Error: sbatch did not accept {home}/.corvane/slurm/scripts/",
       sbatch_refuses},
      {"slurm_status_sacct_fails",
       {"slurm", "status", "12"},
       {},
       kExitFailed,
       "Error: cannot tell the state of job 12: sacct: error: {hostile}",
       sacct_fails},
      {"slurm_status_unknown_job",
       {"slurm", "status", "999999"},
       {},
       kExitFailed,
       "Error: Slurm knows no job 999999 (neither squeue nor sacct lists it)",
       no_such_job},
      {"slurm_status_not_a_job_id",
       {"slurm", "status", "--", "--user=root"},
       {},
       kExitUsage,
       "Error: invalid Slurm job id '--user=root'"},
      {"slurm_cancel_refused",
       {"slurm", "cancel", "12"},
       {},
       kExitFailed,
       "Error: job 12 was not cancelled (scancel exit status 1): Kill job error on job id 12: {hostile}",
       scancel_refuses},
      {"slurm_drain_refused",
       {"slurm", "drain", "gpu-07", "--reason", "xid 79"},
       {},
       kExitFailed,
       "Error: scontrol update NodeName=gpu-07 State=drain 'Reason=\"xid 79\"' failed (exit status 1): "
       "slurm_update error: {hostile}",
       scontrol_refuses},
      {"slurm_drain_without_scontrol",
       {"slurm", "drain", "gpu-07", "--reason", "xid 79"},
       {},
       kExitFailed,
       "Error: scontrol update NodeName=gpu-07 State=drain 'Reason=\"xid 79\"' failed (exit status 127): scontrol not "
       "found on PATH"},
      {"slurm_resume_not_drained",
       {"slurm", "resume", "gpu-07"},
       {},
       kExitFailed,
       "Error: node gpu-07 is not drained (Slurm has it IDLE?[2J): there is nothing to resume",
       node_not_drained},
      {"slurm_tail_missing_file",
       {"slurm", "tail", "12", "--file", "{home}/out\x1b[2J.log"},
       {},
       kExitFailed,
       "Error: the output file {home}/out?[2J.log of job 12 does not exist"},
      {"slurm_tail_unknown_job",
       {"slurm", "tail", "12"},
       {},
       kExitFailed,
       "Error: cannot find the output file of job 12: Slurm no longer knows job 12",
       slurm_forgot_the_job},

      // SkyPilot plug-in
      {"install_plugin_python_fails",
       {"sky", "install-plugin", "--python", "{bin}/python"},
       {},
       kExitFailed,
       "Error: could not run {bin}/python: Fatal Python error: {hostile}",
       python_fails},
      {"install_plugin_not_python",
       {"sky", "install-plugin", "--python", "{bin}/python"},
       {},
       kExitFailed,
       "Error: {bin}/python did not describe itself (is it a Python interpreter?)",
       python_says_nothing_useful},
      {"install_plugin_other_python",
       {"sky", "install-plugin", "--python", "{bin}/python"},
       {},
       kExitFailed,
       "Error: {bin}/python is Python 2.7.18 (cpython-27-x86_64-linux-gnu); the plug-in's modules were built for ",
       python_too_old},
      {"install_plugin_system_python",
       {"sky", "install-plugin", "--python", "/usr/bin/python3"},
       {},
       kExitFailed,
       "Error: /usr/bin/python3 is not the interpreter of a virtual environment"},
      {"install_plugin_load_fails",
       {"sky", "install-plugin", "--python", "{bin}/python"},
       {},
       kExitFailed,
       "Error: {bin}/python could not load corvane_skypilot (exit status 1)",
       python_cannot_load},
      {"install_plugin_without_skypilot",
       {"sky", "install-plugin", "--python", "{bin}/python"},
       {},
       kExitFailed,
       "Error: SkyPilot is not installed in the environment of {bin}/python (it cannot import sky)",
       python_without_skypilot},

      // SkyPilot provider
      {"sky_env_outside_a_cluster",
       {"sky", "env"},
       {},
       kExitFailed,
       "Error: not inside a SkyPilot cluster (SKYPILOT_CLUSTER_NAME is not set)"},
      {"sky_env_bad_variable",
       {"sky", "env"},
       {{"SKYPILOT_CLUSTER_NAME", "c1"}, {"SKYPILOT_NUM_NODES", "4\x1b[31m"}},
       kExitFailed,
       "Error: SKYPILOT_NUM_NODES: expected a whole number, got '4?[31m'"},
      {"sky_clusters_helper_fails",
       {"sky", "clusters"},
       {},
       kExitFailed,
       "Error: the SkyPilot status helper failed: ModuleNotFoundError: {hostile}",
       sky_helper_fails},
      {"sky_nodes_query_fails",
       {"sky", "nodes", "c1"},
       {},
       kExitFailed,
       "Error: the SkyPilot status query failed: ?]0;owned?cluster ?2J gone",
       sky_query_fails},
      {"sky_command_refused_value",
       {"sky", "command", "down", "--", "-rf"},
       {},
       kExitFailed,
       "Error: the cluster name must not begin with '-': -rf"},
  };
}

class FailurePaths : public testing::TestWithParam<FailureCase> {
 protected:
  Scene scene_;
};

TEST_P(FailurePaths, ReportsOneErrorLineWithItsExitStatus) {
  const FailureCase& row = GetParam();
  if (row.setup) row.setup(scene_);
  if (HasFatalFailure()) return;
  const RunResult r = scene_.run(row.args, row.env);
  expect_failure_shape(scene_, r, row.exit_code, row.first_line_start);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, FailurePaths, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A failure with lines after its error line (what the interpreter said, what was taken back)
// keeps them there, cleaned like it.
TEST(FailurePathsHint, WhatATakenBackInstallSaysFollowsTheErrorLine) {
  Scene scene;
  python_cannot_load(scene);
  const RunResult r = scene.run({"sky", "install-plugin", "--python", "{bin}/python"});
  expect_failure_shape(scene, r, kExitFailed, "Error: {bin}/python could not load corvane_skypilot (exit status 1)");
  EXPECT_EQ(r.err, scene.fill("Error: {bin}/python could not load corvane_skypilot (exit status 1)\n"
                              "ImportError: {hostile}\n"
                              "Nothing of the plug-in was left installed (removed {home}/site/corvane_skypilot)\n"));
  EXPECT_FALSE(fs::exists(scene.tools.home() / "site" / "corvane_skypilot"));
}

// What the interpreter says while a load succeeds is passed on too, and as safely.
TEST(FailurePathsHint, WhatTheInterpreterSaysBesideASuccessfulInstallIsShownCleaned) {
  Scene scene;
  python_loading(scene,
                 "    echo '{\"template\": true, \"hook\": true}'\n" + hostile_failure("DeprecationWarning: ", 0));
  const RunResult r = scene.run({"sky", "install-plugin", "--python", "{bin}/python"});
  ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(r.err);
  EXPECT_EQ(r.err, scene.fill("DeprecationWarning: {hostile}\n"));
  EXPECT_EQ(control_at(r.err), std::string_view::npos);
  EXPECT_NE(r.out.find("Start-up hook: installed"), std::string::npos) << r.out;
}

// ---- warnings ------------------------------------------------------------------------------

// One command line that goes on after a warning. Fields as in FailureCase; `warning_start` is
// the start of the warning line, which may come after other lines on standard error.
struct WarningCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  common::ExitStatus exit_code;
  const char* warning_start;
  std::function<void(Scene&)> setup = nullptr;
  // The error line that ends a command which could not go on after all; nullptr when none may come.
  const char* error_start = nullptr;
};

void PrintTo(const WarningCase& row, std::ostream* out) { *out << row.name; }

// The file name a hostile or careless hand may give: an escape sequence in it.
constexpr const char* kHostileFileName = "c\x1b[2J.yaml";

// sbatch queues the job and answers as it does, after its script has gone (another hand
// cleaned the directory up): the script cannot be recorded for a recovery.
void sbatch_queues_and_loses_the_script(Scene& scene) {
  scene.tools.add("sbatch", "for a; do last=$a; done\n/bin/rm -f -- \"$last\"\necho 12\n");
}
void sbatch_queues_and_complains(Scene& scene) {
  scene.tools.add("sbatch", "echo 12\n" + hostile_failure("sbatch: error: ", 1));
}
// A running job whose TERM scancel refuses, and whose cancel it takes.
void scancel_refuses_the_term(Scene& scene) {
  scene.tools.add("squeue", "echo 'RUNNING|None|gpu-01'\n");
  scene.tools.add("scancel", "if [ \"$1\" = --signal ]; then\n" +
                                 hostile_failure("scancel: error: Kill job error on job id 12: ", 1) + "fi\n");
}
// A configuration whose quoted text runs over a line that looks like a key, and a mistyped key.
void quoted_text_over_a_key(Scene& scene) {
  scene.write(kHostileFileName, "a: \"first\n  b: 2\n  more text\"\ncluster:\n  nme: 3\n");
}
// A registry whose node gpu-02 has a trust score that is text.
void registry_with_a_damaged_row(Scene& scene) {
  registry_with({"gpu-01", "gpu-02"})(scene);
  if (testing::Test::HasFatalFailure()) return;
  const RunResult r = testing_support::run_capture({"/usr/bin/sqlite3", (scene.dir() / "trust.db").string(),
                                                    "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-02'"});
  ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(r.err);
}

std::vector<WarningCase> warning_cases() {
  return {
      {"slurm_submit_script_not_recorded",
       {"slurm", "submit", "--script-dir", "{dir}/scripts\x1b[2J", "--", "hostname"},
       {},
       kExitOk,
       "Warning: job 12 was not recorded for a recovery and for slurm tail: filesystem error: no batch script to "
       "record: No such file or directory [{dir}/scripts?[2J/",
       sbatch_queues_and_loses_the_script},
      {"slurm_submit_sbatch_complains_after_queueing",
       {"slurm", "submit", "--", "hostname"},
       {},
       kExitOk,
       "Warning: sbatch exited with status 1 after queueing job 12: sbatch: error: {hostile}",
       sbatch_queues_and_complains},
      {"slurm_cancel_term_refused",
       {"slurm", "cancel", "12", "--reason", "hung"},
       {},
       kExitOk,
       "Warning: SIGTERM to job 12 failed (exit status 1): scancel: error: Kill job error on job id 12: {hostile}",
       scancel_refuses_the_term},
      {"configuration_quoted_text_over_a_key",
       {"--config", std::string("{dir}/") + kHostileFileName, "checks"},
       {},
       kExitOk,
       "Warning: {dir}/c?[2J.yaml: line 2: looks like a key but is inside the quoted text opened on line 1",
       quoted_text_over_a_key},
      {"configuration_unknown_key",
       {"--config", std::string("{dir}/") + kHostileFileName, "checks"},
       {},
       kExitOk,
       "Warning: unknown configuration key cluster.nme; did you mean name?",
       quoted_text_over_a_key},
      {"metrics_serve_without_a_token_on_a_hostile_host",
       {"--registry", "{dir}/trust.db", "metrics", "serve", "--host", "gpu\x1b[2J", "--port", "1"},
       {},
       kExitFailed,
       "Warning: serving metrics without a token on gpu?[2J; anyone who can reach it can read the fleet's history",
       registry_with({"gpu-01"}),
       "Error: cannot listen on gpu?[2J:1"},
      {"registry_row_unreadable",
       {"--registry", "{dir}/trust.db", "nodes"},
       {},
       kExitOk,
       "Warning: node gpu-02 cannot be read from the trust registry (column trust_score holds text, not a number); ",
       registry_with_a_damaged_row},
  };
}

class WarningPaths : public testing::TestWithParam<WarningCase> {
 protected:
  Scene scene_;
};

// A warning is one line of standard error in its one shape, its outside text cleaned as an
// error line's is, and the command goes on to its own exit status.
TEST_P(WarningPaths, ReportsOneCleanWarningLineAndGoesOn) {
  const WarningCase& row = GetParam();
  if (row.setup) row.setup(scene_);
  if (HasFatalFailure()) return;
  const RunResult r = scene_.run(row.args, row.env);
  ASSERT_FALSE(r.timed_out);
  const std::string err = testing::PrintToString(r.err);
  EXPECT_EQ(r.exit_code, row.exit_code.code()) << err;
  const std::string start = scene_.fill(row.warning_start);
  bool found = false;
  bool ended = false;
  for (const std::string& line : common::splitlines(r.err)) {
    found = found || line.starts_with(start);
    if (!line.starts_with("Error:")) continue;
    EXPECT_TRUE(row.error_start != nullptr && found && line.starts_with(scene_.fill(row.error_start))) << err;
    ended = true;
  }
  EXPECT_TRUE(found) << err << "\nexpected a line starting: " << testing::PrintToString(start);
  EXPECT_EQ(ended, row.error_start != nullptr) << err;
  EXPECT_TRUE(r.err.ends_with("\n")) << err;
  const std::size_t control = control_at(r.err);
  EXPECT_EQ(control, std::string_view::npos) << "control character at " << control << " of " << err;
}

INSTANTIATE_TEST_SUITE_P(EveryWarning, WarningPaths, testing::ValuesIn(warning_cases()),
                         [](const testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace corvane::cli::failure_paths_test
