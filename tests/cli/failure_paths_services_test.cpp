// The failure paths of the hosted-service, node-agent, Slurm and SkyPilot commands, run on the
// built program: one error line first, the documented exit status, and nothing that moves the
// cursor or starts an escape sequence, however hostile the text a server or a tool sent back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace failure_paths_services_test {

namespace {

namespace fs = std::filesystem;
using corvane::testing_support::FakeTools;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::RunOptions;
using corvane::testing_support::RunResult;
using corvane::testing_support::write_file;

// A refusal as a hostile or broken service might word it: CSI and OSC escape sequences, a bell,
// DEL, a C1 control in UTF-8 and a lone C1 byte.
const std::string kHostileText =
    "\x1b[2J\x1b]0;owned\x07"
    "denied\x7f \xc2\x9b"
    "31m \x9b"
    "end";
// The same as shown: each control character a "?", the byte that starts no character U+FFFD
// (the readers of tool output and HTTP bodies replace such bytes as they read).
const std::string kHostileShown =
    "?[2J?]0;owned?denied? ?31m \xEF\xBF\xBD"
    "end";

// What a row's setup and its command line can use. In the row's strings, {home} is the scratch
// home, {bin} the directory of fakes (first on PATH), {url} the loopback service and {dead} a
// loopback address nothing listens on; {hostile} in an expected line is kHostileShown.
struct Scene {
  // Held by reference, so the FakeTools must outlive the scene; setups add their fakes and files
  // through it.
  FakeTools& tools;
  std::string url;
  std::string dead;
  // Put before the program on the command line (another user, say).
  std::vector<std::string> wrapper{};
};

// One failing command line and what it must give. `setup` comes last and defaults to null, so rows
// that need no fakes or files leave it out.
struct FailureCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  std::vector<std::string> args;
  // Set after the usual variables are cleared, so a row can bring one of them back, as the
  // disconnect rows do with CORVANE_TOKEN. The values are expanded like the arguments.
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;
  // The start of the first line on standard error. It may stop short where the rest varies, as
  // after "could not reach {dead}: ".
  const char* first_line_start;
  void (*setup)(Scene&) = nullptr;
};

// GoogleTest finds this by argument type and prints the row's name when a case fails, instead of
// the raw bytes of the struct.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty, since an empty text matches at each
// position.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The replacements run one after another over the same text, so a value put in early is also
// searched for the later placeholders. Braces that match no placeholder stay as they are.
std::string expand(std::string text, const Scene& scene) {
  text = replace_all(std::move(text), "{home}", scene.tools.home().string());
  text = replace_all(std::move(text), "{bin}", scene.tools.bin().string());
  text = replace_all(std::move(text), "{url}", scene.url);
  text = replace_all(std::move(text), "{hostile}", kHostileShown);
  return replace_all(std::move(text), "{dead}", scene.dead);
}

// The offset of the first control character in `text` other than a line break: C0, DEL, C1
// written as UTF-8, or a byte no character starts with (a lone C1 byte among them).
std::optional<std::size_t> control_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Tab and carriage return count as control characters too: of the bytes below 0x20, the line
      // break alone is let through.
      if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
      ++i;
      continue;
    }
    // 0x80 to 0xbf can only continue a character. Meeting one here means that nothing started it,
    // as with the lone 0x9b in kHostileText.
    if (c < 0xc0) return i;
    // U+0080 to U+009F are written as C2 80 to C2 9F. So C2 9B, a one-character CSI, is reported,
    // while C2 A0, a no-break space, passes.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return i;
    }
    // The lead byte gives the length of the character: EF BF BD, the U+FFFD of kHostileShown, is
    // passed over as three bytes. A step beyond the end just ends the loop.
    i += c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  }
  return std::nullopt;
}

// Splits at line breaks without keeping them. A final line break adds no empty line: "a\nb\n"
// gives "a" and "b". Empty lines in between are kept, and empty text gives no lines at all, which
// the test below checks for.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// ---- setups -------------------------------------------------------------------------------

void record_at(Scene& scene, const std::string& api_url) {
  // Writes the record of a registered cluster. The disconnect rows name no address on the command
  // line and CORVANE_API_URL is cleared, so the `api_url` written here decides which server they
  // try.
  write_file(scene.tools.home() / ".corvane" / "cluster.json",
             "{\n  \"cluster_id\": \"c-1\",\n  \"source\": \"ssh\",\n  \"name\": \"n1\",\n  \"api_url\": \"" + api_url +
                 "\"\n}");
}

// A row holds a plain function pointer that takes the scene alone, so each choice of address needs
// a function of its own.
void record_at_service(Scene& scene) { record_at(scene, scene.url); }
void record_at_nothing(Scene& scene) { record_at(scene, scene.dead); }
// The JSON breaks off after the key, so the file exists but cannot be parsed.
void damaged_record(Scene& scene) { write_file(scene.tools.home() / ".corvane" / "cluster.json", "{\"cluster_id\": "); }
// Puts a directory where the record file belongs. `connect` must refuse to write there, and its
// row expects that message although its service address is dead as well.
void directory_for_record(Scene& scene) { fs::create_directories(scene.tools.home() / ".corvane" / "cluster.json"); }
void empty_token_file(Scene& scene) { write_file(scene.tools.home() / "token", ""); }

// Run as an ordinary user when the tests run as root, so that a real installation is refused.
void not_root(Scene& scene) {
  // For tests that already run as an ordinary user the wrapper stays empty. setpriv is named by
  // its full path because PATH holds just the fakes and a few basic tools, and its final `--`
  // keeps the program's options from being read as its own.
  if (::geteuid() == 0) scene.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// A fake that prints the hostile text on standard error and fails.
std::string hostile_failure(const std::string& lead, int status) {
  // Builds a shell script body, not a command's output. Each byte of the hostile text becomes a
  // \xNN escape, ESC turning into \x1b, so the script itself is plain ASCII and printf makes the
  // real bytes when it runs.
  std::string escaped;
  for (const char c : kHostileText) {
    char buf[8];
    // Without the cast, a byte such as 0x9b could be a negative char and print as ffffff9b. The
    // result takes four characters and a terminator, which fits in the buffer.
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
    escaped += buf;
  }
  // The lead goes in as data for %s, so a percent sign in it would do no harm, but it stands in
  // single quotes and must not contain one.
  return "printf '%s" + escaped + "\\n' '" + lead + "' >&2\nexit " + std::to_string(status) + "\n";
}

// The row's expected text ends at the scripts directory, leaving the script's file name open. The
// hostile words are then covered by the scan of the whole of standard error.
void sbatch_refuses(Scene& scene) { scene.tools.add("sbatch", hostile_failure("sbatch: error: ", 1)); }
// Writing the file is not enough: the row also has to name it with --config.
void bad_time_limit(Scene& scene) {
  write_file(scene.tools.home() / "corvane.yaml", "cluster:\n  slurm:\n    time_limit: soon\n");
}
// squeue disowns the job, which leaves the answer to sacct, and sacct fails. The command must then
// say that it cannot tell the state, not that the job is unknown.
void sacct_fails(Scene& scene) {
  scene.tools.add("squeue", "echo 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
  scene.tools.add("sacct", hostile_failure("sacct: error: ", 1));
}
// Differs from sacct_fails in that sacct succeeds and prints nothing. That is a real answer, so
// the expected message is that Slurm knows no such job.
void no_such_job(Scene& scene) {
  scene.tools.add("squeue", "echo 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
  scene.tools.add("sacct", "exit 0\n");
}
// The expected line starts at "Kill job error": scancel's own "scancel: error: " prefix is
// dropped, whereas the sacct row keeps its prefix.
void scancel_refuses(Scene& scene) {
  scene.tools.add("scancel", hostile_failure("scancel: error: Kill job error on job id 12: ", 1));
}
void scontrol_refuses(Scene& scene) { scene.tools.add("scontrol", hostile_failure("slurm_update error: ", 1)); }
// The fake refuses `update` and answers other calls with a node record. The escape byte sits
// inside the State value, so the row expects the state quoted as IDLE?[2J, up to the space before
// CPUTot.
void node_not_drained(Scene& scene) {
  scene.tools.add(
      "scontrol",
      "if [ \"$1\" = update ]; then echo 'slurm_update error: Invalid node state specified' >&2; exit 1; fi\n"
      "printf 'NodeName=gpu-07 State=IDLE\\x1b[2J CPUTot=8\\n'\n");
}
// The job is unknown to scontrol and squeue, and sacct succeeds with no output, so no tool can
// supply the path of the output file.
void slurm_forgot_the_job(Scene& scene) {
  for (const char* tool : {"scontrol", "squeue"}) {
    scene.tools.add(tool, "echo 'slurm_load_jobs error: Invalid job id specified' >&2\nexit 1\n");
  }
  scene.tools.add("sacct", "exit 0\n");
}

void python_fails(Scene& scene) { scene.tools.add("python", hostile_failure("Fatal Python error: ", 3)); }
// The interpreter exits with 0 but prints no JSON, so the failure has to be noticed from the
// answer and not from the exit status.
void python_says_nothing_useful(Scene& scene) { scene.tools.add("python", "echo 'hello'\n"); }
// A well-formed description with the wrong version. `venv` is true, so the refusal meant for
// interpreters outside a virtual environment does not come into play.
void python_too_old(Scene& scene) {
  scene.tools.add("python",
                  "echo '{\"soabi\": \"cpython-27-x86_64-linux-gnu\", \"version\": \"2.7.18\", \"purelib\": \"/x\", "
                  "\"venv\": true}'\n");
}
// A virtual environment's interpreter of the right version whose load of the package fails, in
// hostile words.
void python_cannot_load(Scene& scene) {
  // Stands for the package directory of the fake interpreter, so an installation lands in the
  // scratch home and can be inspected afterwards.
  const fs::path site = scene.tools.home() / "site";
  fs::create_directories(site);
  // The fake tells the calls apart by their third argument. A query that mentions
  // sysconfig.get_paths gets a description with the SOABI of this host's /usr/bin/python3, so that
  // the version check passes; other calls fail with the hostile ImportError. This needs a real
  // Python 3 at that path.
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
                      hostile_failure("ImportError: ", 1) + "    ;;\n" + "esac\n");
}
// Reading standard input to its end first keeps the program from writing its helper script into a
// closed pipe. The fake is called `python3` here, not `python` as for the plug-in rows, because
// the sky queries are given no interpreter.
void sky_helper_fails(Scene& scene) {
  scene.tools.add("python3", "cat >/dev/null\n" + hostile_failure("ModuleNotFoundError: ", 1));
}
void sky_query_fails(Scene& scene) {
  scene.tools.add("python3", "cat >/dev/null\necho '{\"failed\": \"\\u001b]0;owned\\u0007cluster \\u009b2J gone\"}'\n");
}

// ---- the table ----------------------------------------------------------------------------

const std::vector<FailureCase> kCases = {
    // hosted service
    {"connect_unreachable_service",
     {"connect", "--token", "t0k", "--api-url", "{dead}", "--gpu-count", "0", "--name", "n1", "--source", "ssh"},
     {},
     1,
     "Error: could not reach {dead}: "},
    {"connect_refusal_quoted_cleanly",
     {"connect", "--token", "t0k", "--api-url", "{url}", "--gpu-count", "0", "--name", "n1", "--source", "ssh"},
     {},
     1,
     "Error: corvane API 403: {hostile}"},
    {"connect_unexpected_answer",
     {"connect", "--token", "t0k", "--api-url", "{url}/ok", "--gpu-count", "0", "--name", "n1", "--source", "ssh"},
     {},
     1,
     "Error: unexpected answer from {url}/ok: missing id"},
    {"connect_metadata_not_key_value",
     {"connect", "--token", "t0k", "--api-url", "{dead}", "--gpu-count", "0", "--metadata", "no\x1b[31mvalue"},
     {},
     1,
     "Error: --metadata 'no?[31mvalue' must be key=value"},
    {"connect_switched_off",
     {"connect", "--token", "t0k"},
     {{"CORVANE_HOSTED_ENABLED", "0"}},
     1,
     "Error: hosted traffic is switched off (CORVANE_HOSTED_ENABLED); nothing was sent"},
    {"connect_without_token", {"connect"}, {}, 1, "Error: No corvane API token found."},
    {"connect_record_not_a_file",
     {"connect", "--token", "t0k", "--api-url", "{dead}", "--gpu-count", "0"},
     {},
     1,
     "Error: refusing to write {home}/.corvane/cluster.json: it is not a regular file",
     directory_for_record},
    {"disconnect_without_record",
     {"disconnect"},
     {{"CORVANE_TOKEN", "t0k"}},
     1,
     "Error: no cluster registered on this host"},
    {"disconnect_damaged_record",
     {"disconnect"},
     {{"CORVANE_TOKEN", "t0k"}},
     1,
     "Error: the cluster record {home}/.corvane/cluster.json is damaged; run `corvane connect` again",
     damaged_record},
    {"disconnect_refusal_quoted_cleanly",
     {"disconnect"},
     {{"CORVANE_TOKEN", "t0k"}},
     1,
     "Error: corvane API 403: {hostile}",
     record_at_service},
    {"disconnect_unreachable_service",
     {"disconnect"},
     {{"CORVANE_TOKEN", "t0k"}},
     1,
     "Error: could not reach {dead}: ",
     record_at_nothing},
    {"monitor_without_record",
     {"monitor"},
     {{"CORVANE_TOKEN", "t0k"}},
     1,
     "Error: no cluster registered on this host. Run `corvane connect` first."},
    {"monitor_interval_not_positive",
     {"monitor", "--sample-interval", "0"},
     {},
     2,
     "Error: --sample-interval must be a positive number of seconds"},
    {"agent_without_collector",
     {"agent", "--token-file", "{home}/token"},
     {},
     1,
     "Error: no collector: give --collector URL (or CORVANE_API_URL, as the agent's environment file does)"},
    {"agent_unreadable_token_file",
     {"agent", "--collector", "{dead}", "--token-file", "{home}/no\x1b[2Jtoken"},
     {},
     1,
     "Error: cannot read the node token: cannot read {home}/no?[2Jtoken: "},
    {"agent_empty_token_file",
     {"agent", "--collector", "{dead}", "--token-file", "{home}/token"},
     {},
     1,
     "Error: the node token file {home}/token is empty",
     empty_token_file},

    // node agent
    {"nodewright_unreachable_service",
     {"nodewright", "--org", "org_x", "--token", "t0k", "--api-url", "{dead}", "--hostname", "h1", "--dry-run",
      "--target-dir", "{home}/dry"},
     {},
     1,
     "Error: could not reach {dead}: "},
    {"nodewright_refusal_quoted_cleanly",
     {"nodewright", "--org", "org_x", "--token", "t0k", "--api-url", "{url}", "--hostname", "h1", "--dry-run",
      "--target-dir", "{home}/dry"},
     {},
     1,
     "Error: register failed: HTTP 403 {hostile}"},
    {"nodewright_answer_without_node",
     {"nodewright", "--org", "org_x", "--token", "t0k", "--api-url", "{url}/ok", "--hostname", "h1", "--dry-run",
      "--target-dir", "{home}/dry"},
     {},
     1,
     "Error: the registration answer has no node_id"},
    {"nodewright_not_root",
     {"nodewright", "--org", "org_x"},
     {},
     2,
     "Error: nodewright must run as root (retry with `sudo corvane nodewright ...`).",
     not_root},
    {"unnodewright_not_root", {"unnodewright"}, {}, 2, "Error: unnodewright must run as root.", not_root},

    // Slurm
    {"slurm_script_bad_time_limit",
     {"--config", "{home}/corvane.yaml", "slurm", "script", "hostname"},
     {},
     1,
     "Error: invalid configuration key cluster.slurm.time_limit: 'soon' is no Slurm time limit",
     bad_time_limit},
    {"slurm_submit_refused_by_sbatch",
     {"slurm", "submit", "--", "hostname"},
     {},
     1,
     "Error: sbatch did not accept {home}/.corvane/slurm/scripts/",
     sbatch_refuses},
    {"slurm_status_sacct_fails",
     {"slurm", "status", "12"},
     {},
     1,
     "Error: cannot tell the state of job 12: sacct: error: {hostile}",
     sacct_fails},
    {"slurm_status_unknown_job",
     {"slurm", "status", "999999"},
     {},
     1,
     "Error: Slurm knows no job 999999 (neither squeue nor sacct lists it)",
     no_such_job},
    {"slurm_status_not_a_job_id",
     {"slurm", "status", "--", "--user=root"},
     {},
     2,
     "Error: invalid Slurm job id '--user=root'"},
    {"slurm_cancel_refused",
     {"slurm", "cancel", "12"},
     {},
     1,
     "Error: job 12 was not cancelled (scancel exit status 1): Kill job error on job id 12: {hostile}",
     scancel_refuses},
    {"slurm_drain_refused",
     {"slurm", "drain", "gpu-07", "--reason", "xid 79"},
     {},
     1,
     "Error: scontrol update NodeName=gpu-07 State=drain 'Reason=\"xid 79\"' failed (exit status 1): "
     "slurm_update error: {hostile}",
     scontrol_refuses},
    {"slurm_drain_without_scontrol",
     {"slurm", "drain", "gpu-07", "--reason", "xid 79"},
     {},
     1,
     "Error: scontrol update NodeName=gpu-07 State=drain 'Reason=\"xid 79\"' failed (exit status 127): scontrol not "
     "found on PATH"},
    {"slurm_resume_not_drained",
     {"slurm", "resume", "gpu-07"},
     {},
     1,
     "Error: node gpu-07 is not drained (Slurm has it IDLE?[2J): there is nothing to resume",
     node_not_drained},
    {"slurm_tail_missing_file",
     {"slurm", "tail", "12", "--file", "{home}/out\x1b[2J.log"},
     {},
     1,
     "Error: the output file {home}/out?[2J.log of job 12 does not exist"},
    {"slurm_tail_unknown_job",
     {"slurm", "tail", "12"},
     {},
     1,
     "Error: cannot find the output file of job 12: Slurm no longer knows job 12",
     slurm_forgot_the_job},

    // SkyPilot plug-in
    {"install_plugin_python_fails",
     {"sky", "install-plugin", "--python", "{bin}/python"},
     {},
     1,
     "Error: could not run {bin}/python: Fatal Python error: {hostile}",
     python_fails},
    {"install_plugin_not_python",
     {"sky", "install-plugin", "--python", "{bin}/python"},
     {},
     1,
     "Error: {bin}/python did not describe itself (is it a Python interpreter?)",
     python_says_nothing_useful},
    {"install_plugin_other_python",
     {"sky", "install-plugin", "--python", "{bin}/python"},
     {},
     1,
     "Error: {bin}/python is Python 2.7.18 (cpython-27-x86_64-linux-gnu); the plug-in's modules were built for ",
     python_too_old},
    {"install_plugin_system_python",
     {"sky", "install-plugin", "--python", "/usr/bin/python3"},
     {},
     1,
     "Error: /usr/bin/python3 is not the interpreter of a virtual environment"},
    {"install_plugin_load_fails",
     {"sky", "install-plugin", "--python", "{bin}/python"},
     {},
     1,
     "Error: {bin}/python could not load corvane_skypilot (exit status 1)",
     python_cannot_load},

    // SkyPilot provider
    {"sky_env_outside_a_cluster",
     {"sky", "env"},
     {},
     1,
     "Error: not inside a SkyPilot cluster (SKYPILOT_CLUSTER_NAME is not set)"},
    {"sky_env_bad_variable",
     {"sky", "env"},
     {{"SKYPILOT_CLUSTER_NAME", "c1"}, {"SKYPILOT_NUM_NODES", "4\x1b[31m"}},
     1,
     "Error: SKYPILOT_NUM_NODES: expected a whole number, got '4?[31m'"},
    {"sky_clusters_helper_fails",
     {"sky", "clusters"},
     {},
     1,
     "Error: the SkyPilot status helper failed: ModuleNotFoundError: {hostile}",
     sky_helper_fails},
    {"sky_nodes_query_fails",
     {"sky", "nodes", "c1"},
     {},
     1,
     "Error: the SkyPilot status query failed: ?]0;owned?cluster ?2J gone",
     sky_query_fails},
    {"sky_command_refused_value",
     {"sky", "command", "down", "--", "-rf"},
     {},
     1,
     "Error: the cluster name must not begin with '-': -rf"},
};

// The variables of this machine that would steer a command elsewhere.
const char* const kUnset[] = {
    "CORVANE_TOKEN",
    "CORVANE_API_URL",
    "CORVANE_HOSTED_ENABLED",
    "CORVANE_NODE_ID",
    "CORVANE_TOKEN_FILE",
    "CORVANE_CONFIG_KEYS_CHECKED",
    "SLURM_CONF",
    "SKYPILOT_CLUSTER_NAME",
    "SKYPILOT_NODE_IPS",
    "SKYPILOT_NUM_NODES",
    "SKYPILOT_NUM_GPUS_PER_NODE",
    "SKYPILOT_NODE_RANK",
    "SKYPILOT_TASK_ID",
    "XDG_CONFIG_HOME",
};

// Each row gets a new fixture and with it a server of its own, so no request or answer carries
// over between rows.
class FailurePaths : public testing::TestWithParam<FailureCase> {
 protected:
  // Every request is refused in the hostile words; under /ok/ it is answered with a record that
  // lacks what the commands need.
  FailurePaths() {
    service_.on("*", "/*", [](const HttpRequest&) { return HttpResponse::text(kHostileText, 403); });
    // The rows that use {url}/ok rely on this handler winning over the catch-all registered before
    // it. Its answer is valid JSON with status 200 wording but no id, which leads to "missing id"
    // and "has no node_id".
    service_.on("*", "/ok/*",
                [](const HttpRequest&) { return HttpResponse::json(R"({"account_email": "a@b", "status": "ok"})"); });
  }

  HttpServer service_;
};

TEST_P(FailurePaths, OneErrorLineFirstAndNoControlCharacters) {
  const FailureCase& row = GetParam();
  FakeTools tools;
  // The home has to exist before the setups write into it and before it becomes the working
  // directory.
  fs::create_directories(tools.home());
  // Fakes and the shell they run in; none of this host's Slurm, Python or GPU tools.
  tools.only_fakes_on_path({"cat", "env", "mkdir", "sleep"});
  // The dead address uses a port that was free when asked for, so a connection to it is expected
  // to be refused at once.
  Scene scene{.tools = tools,
              .url = service_.url(),
              .dead = "http://127.0.0.1:" + std::to_string(corvane::testing_support::free_port())};
  // Has to run before the command line is built, because a setup may fill in the wrapper.
  if (row.setup) row.setup(scene);

  RunOptions options{.env = tools.env_overrides(), .timeout = std::chrono::seconds(60)};
  // An empty optional stands for a variable to remove. The row's own variables are applied further
  // down, so that they win over this clearing.
  for (const char* name : kUnset) options.env[name] = std::nullopt;
  // Keeps the registry inside the scratch home, away from that of the user who runs the tests.
  options.env["CORVANE_REGISTRY"] = (tools.home() / "registry.db").string();
  for (const auto& [name, value] : row.env) options.env[name] = expand(value, scene);
  options.cwd = tools.home();

  // Usually empty, which makes the program itself the first word; with not_root, setpriv comes
  // first and starts the program.
  std::vector<std::string> argv = scene.wrapper;
  argv.push_back(corvane::testing_support::corvane_program());
  for (const std::string& arg : row.args) argv.push_back(expand(arg, scene));
  const RunResult r = corvane::testing_support::run_capture(argv, options);

  // Fatal, because after a timeout the exit code and the output would say nothing about the
  // failure path.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
  const std::vector<std::string> err_lines = lines_of(r.err);
  // Also fatal: front() on an empty vector is undefined.
  ASSERT_FALSE(err_lines.empty()) << "nothing on standard error";
  EXPECT_TRUE(err_lines.front().starts_with(expand(row.first_line_start, scene)))
      << "first line: " << err_lines.front() << "\nexpected start: " << expand(row.first_line_start, scene);
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  // Scans the whole of standard error and not just the first line, so hostile text quoted in a
  // later hint is caught as well.
  if (const auto at = control_at(r.err)) {
    ADD_FAILURE() << "control character at " << *at << " of standard error: " << r.err;
  }
  // An error belongs on standard error; other text on standard output is allowed.
  for (const std::string& line : lines_of(r.out)) EXPECT_FALSE(line.starts_with("Error:")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Services, FailurePaths, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A failure with lines after its error line (what the interpreter said, what was taken back)
// keeps them there, cleaned like it.
TEST(FailurePathsHint, WhatATakenBackInstallSaysFollowsTheErrorLine) {
  FakeTools tools;
  fs::create_directories(tools.home());
  tools.only_fakes_on_path({"cat", "env", "mkdir", "sleep"});
  // Installing the plug-in uses neither address in this scene, so both stay empty and no server is
  // started.
  Scene scene{.tools = tools, .url = "", .dead = ""};
  python_cannot_load(scene);
  RunOptions options{.env = tools.env_overrides()};
  options.env["CORVANE_REGISTRY"] = (tools.home() / "registry.db").string();
  const RunResult r =
      corvane::testing_support::run_capture({corvane::testing_support::corvane_program(), "sky", "install-plugin",
                                             "--python", (tools.bin() / "python").string()},
                                            options);
  EXPECT_EQ(r.exit_code, 1);
  // Compares the whole text, which fixes the order: the error line, the interpreter's own words
  // with their control characters replaced, then the note on what was removed.
  EXPECT_EQ(r.err, "Error: " + (tools.bin() / "python").string() +
                       " could not load corvane_skypilot (exit status 1)\n"
                       "ImportError: " +
                       kHostileShown +
                       "\n"
                       "Nothing of the plug-in was left installed (removed " +
                       (tools.home() / "site" / "corvane_skypilot").string() + ")\n");
  // Checks the claim of the last line against the disk: the package directory must really be gone
  // from the fake's site directory.
  EXPECT_FALSE(fs::exists(tools.home() / "site" / "corvane_skypilot"));
}

}  // namespace

}  // namespace failure_paths_services_test
