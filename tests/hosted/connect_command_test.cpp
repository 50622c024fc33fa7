// `corvane connect` and `corvane disconnect`, run as the built program against a loopback service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace connect_command_test {

namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::FakeTools;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::read_file;
using corvane::testing_support::RunResult;
using corvane::testing_support::write_file;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const std::string kProgram = ::corvane::testing_support::corvane_program();
// Holds the two fields connect insists on; the test of refused connects leaves out each in turn.
const std::string kAnswer = R"({"id": "c-42", "account_email": "ops@example.com"})";

// The buffer is zeroed and gethostname gets one byte less than its size, so the name ends in a NUL
// even if it was cut. This is the cluster name expected when --name is not given.
std::string this_host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Gives each test its own home directory, fake tools and loopback service. A test calls run() and
// then looks at the output, the requests that arrived and the record file.
class ConnectCommand : public testing::Test {
 protected:
  ConnectCommand() {
    // One line per GPU: the two lines are where the detected count of 2 comes from.
    tools_.add_recorder("nvidia-smi", {.out = "NVIDIA H100 80GB HBM3\nNVIDIA H100 80GB HBM3\n"});
    http_.on_json("POST", "/api/clusters/*", "{}");
    http_.on_json("POST", "/api/clusters/connect", kAnswer);  // added last, so it wins
  }

  // nullopt removes a variable from the child. Without that, a Slurm or SkyPilot job running the
  // tests could change the detected source and name. The fakes' directory comes first on PATH, so
  // they win over installed tools.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", tools_.home().string()},
            {"PATH", tools_.bin().string() + ":/usr/bin:/bin"},
            {"CORVANE_TOKEN", "crvn_tok"},
            {"CORVANE_API_URL", http_.url()},
            {"CORVANE_HOSTED_ENABLED", std::nullopt},
            {"SLURM_JOB_ID", std::nullopt},
            {"SKYPILOT_CLUSTER_NAME", std::nullopt},
            {"SKYPILOT_TASK_ID", std::nullopt}};
  }
  // A map passed as e replaces env() and is not merged with it, so tests take env(), change the
  // copy and pass that.
  RunResult run(std::vector<std::string> args,
                std::optional<std::map<std::string, std::optional<std::string>>> e = {}) {
    args.insert(args.begin(), kProgram);
    return corvane::testing_support::run_capture(args, {.env = e ? *e : env(), .timeout = std::chrono::seconds(30)});
  }
  fs::path record_file() const { return tools_.home() / ".corvane" / "cluster.json"; }
  // The record is compared byte for byte, so indentation, key order and the lack of a final
  // newline all count. Source and name are fixed, so it matches a connect run with --name train-a
  // and --source slurm.
  std::string record_for(const std::string& api_url) const {
    return "{\n  \"cluster_id\": \"c-42\",\n  \"source\": \"slurm\",\n  \"name\": \"train-a\",\n  \"api_url\": \"" +
           api_url + "\"\n}";
  }
  // Leaves out requests to other endpoints, so an index here counts connect calls alone.
  std::vector<HttpRequest> connects() const {
    std::vector<HttpRequest> out;
    for (const auto& r : http_.requests()) {
      if (r.path == "/api/clusters/connect") out.push_back(r);
    }
    return out;
  }

  FakeTools tools_;
  HttpServer http_;
};

}  // namespace

TEST_F(ConnectCommand, RegistersPrintsTheSummaryAndKeepsTheRecord) {
  // --gpu-count is left out on purpose, so the 2 in the summary and the body comes from the fake
  // nvidia-smi.
  auto r = run({"connect", "--name", "train-a", "--source", "slurm", "--region", "us-east-1", "--metadata", "team=ml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Connected as c-42\n"
            "  account: ops@example.com\n"
            "  source:  slurm\n"
            "  name:    train-a\n"
            "  gpus:    2\n"
            "  region:  us-east-1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(record_file()), record_for(http_.url()));
  struct stat st {};
  ::stat(record_file().c_str(), &st);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(connects().size(), 1u);
  EXPECT_EQ(
      connects()[0].body,
      R"({"source": "slurm", "name": "train-a", "gpu_count": 2, "metadata": {"team": "ml"}, "region": "us-east-1"})");
  EXPECT_EQ(connects()[0].header("Authorization"), "Bearer crvn_tok");
  EXPECT_THAT(read_file(record_file()), testing::Not(HasSubstr("crvn_tok")));

  // Detected source, name and count; no region line.
  r = run({"connect"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With the job variables removed by env(), the source falls back to ssh and the name to that of
  // the host.
  EXPECT_EQ(r.out, "Connected as c-42\n  account: ops@example.com\n  source:  ssh\n  name:    " + this_host() +
                       "\n  gpus:    2\n");
  EXPECT_EQ(Json::parse(connects()[1].body),
            (Json{{"source", "ssh"}, {"name", this_host()}, {"gpu_count", 2}, {"metadata", Json::object()}}));
}

TEST_F(ConnectCommand, LocalOnlyNeedsNothing) {
  auto e = env();
  e["CORVANE_TOKEN"] = std::nullopt;
  // A normal connect refuses --metadata novalue, so exit code 0 shows that local-only mode is
  // handled before the metadata is checked.
  const auto r = run({"connect", "--local-only", "--token", "t", "--metadata", "novalue", "--gpu-count", "3"}, e);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Local-only mode, corvane will not phone home.\n"
            "Run the existing local dashboard with `corvane dashboard serve`\n"
            "and use `corvane` CLI commands locally as usual.\n"
            "Set CORVANE_HOSTED_ENABLED=1 later to opt back in.\n");
  EXPECT_EQ(http_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(record_file()));
  // Not even the GPUs are counted in this mode.
  EXPECT_TRUE(tools_.calls("nvidia-smi").empty());
}

TEST_F(ConnectCommand, CredentialPrecedence) {
  write_file(tools_.home() / ".corvane" / "credentials", "token=file-tok\nurl=http://127.0.0.1:1\n");
  // --token alone: the default service, whatever the environment and the file say. An https
  // proxy on a dead loopback port keeps the attempt on this machine.
  auto e = env();
  e["https_proxy"] = "http://127.0.0.1:1";
  e["HTTPS_PROXY"] = "http://127.0.0.1:1";
  // An inherited exception list could bypass the dead proxy and let the request leave the machine.
  e["no_proxy"] = std::nullopt;
  e["NO_PROXY"] = std::nullopt;
  auto r = run({"connect", "--token", "crvn_cli_secret", "--gpu-count", "1"}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: could not reach https://api.corvane.dev: "));
  EXPECT_THAT(r.err, HasSubstr("127.0.0.1"));  // the proxy, never the outside service
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("crvn_cli_secret")));
  // env() names this server in CORVANE_API_URL, so no requests here means that a token from the
  // command line is not sent to an address from the environment.
  EXPECT_EQ(http_.request_count(), 0u);

  // No --token: the loaded token, with --api-url over the loaded URL.
  e = env();
  // With both variables gone, the credentials file is the only source of the token. The address in
  // that file is a dead port, so success shows that --api-url took its place.
  e["CORVANE_TOKEN"] = std::nullopt;
  e["CORVANE_API_URL"] = std::nullopt;
  r = run({"connect", "--api-url", http_.url() + "/", "--name", "train-a", "--source", "slurm", "--gpu-count", "1"}, e);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(connects().at(0).header("Authorization"), "Bearer file-tok");
  // The record keeps the address as it was typed, trailing slash included.
  EXPECT_EQ(read_file(record_file()), record_for(http_.url() + "/"));
}

TEST_F(ConnectCommand, MetadataGpuCountAndSourceOptions) {
  // Each entry is split at its first '=' and both halves are trimmed: a=b=c gives the key a with
  // b=c, and " k = v " gives k with v. An empty key is accepted, and of two entries for r the
  // later one wins.
  auto r = run({"connect", "--gpu-count", "0", "--metadata", "a=b=c", "--metadata", " k = v ", "--metadata", "=x",
                "--metadata", "r=1", "--metadata", "r=2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(connects().at(0).body, R"({"source": "ssh", "name": ")" + this_host() +
                                       R"(", "gpu_count": 0, "metadata": {"a": "b=c", "k": "v", "": "x", "r": "2"}})");
  // A count of 0 given on the command line is a value like any other and does not set off
  // detection.
  EXPECT_TRUE(tools_.calls("nvidia-smi").empty());
  EXPECT_THAT(r.out, HasSubstr("  gpus:    0\n"));

  // One malformed entry stops the command, although the entry before it is good.
  r = run({"connect", "--metadata", "ok=1", "--metadata", "novalue"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: --metadata 'novalue' must be key=value\n");
  r = run({"connect", "--source", "kubernetes"});
  // A value the option does not accept ends with 2, while the failures met later end with 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("Error: "));
  // Still the one request from the first run: neither refused command reached the service.
  EXPECT_EQ(connects().size(), 1u);
}

TEST_F(ConnectCommand, RefusedConnectsLeaveTheRecordAlone) {
  // Stands for an earlier registration elsewhere, which each failed connect below must leave byte
  // for byte as it is.
  write_file(record_file(), record_for("https://old.example"));
  std::string dead;
  {
    HttpServer gone;
    dead = gone.url();
  }
  HttpServer refusing;
  refusing.on_json("POST", "/*", R"({"detail": "invalid token"})", 401);
  HttpServer odd;
  // The port of odd is known only at run time, so "odd" as url and ODD in the message are
  // placeholders the loop fills in. The answers show what counts as missing: an absent field, an
  // id that is a number and not a string, and a bare null.
  struct Case {
    std::string url;
    std::string answer;  // for `odd`
    std::string err_prefix;
  } cases[] = {
      {refusing.url(), "", "Error: corvane API 401: {\"detail\": \"invalid token\"}\n"},
      {dead, "", "Error: could not reach " + dead + ": "},
      {"odd", R"({"account_email": "a@b"})", "Error: unexpected answer from ODD: missing id\n"},
      {"odd", R"({"id": 42, "account_email": "a@b"})", "Error: unexpected answer from ODD: missing id\n"},
      {"odd", R"({"id": "c-9"})", "Error: unexpected answer from ODD: missing account_email\n"},
      {"odd", "null", "Error: unexpected answer from ODD: missing id\n"},
  };
  for (const auto& c : cases) {
    std::string url = c.url;
    if (url == "odd") {
      url = odd.url();
      odd.on_json("POST", "/*", c.answer);
    }
    auto e = env();
    e["CORVANE_API_URL"] = url;
    const auto r = run({"connect", "--gpu-count", "1"}, e);
    EXPECT_EQ(r.exit_code, 1) << url;
    std::string expected = c.err_prefix;
    // Replaces the three characters of ODD with the real address; prefixes without the marker stay
    // as they are.
    if (const size_t at = expected.find("ODD"); at != std::string::npos) expected.replace(at, 3, url);
    EXPECT_THAT(r.err, StartsWith(expected));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(record_file()), record_for("https://old.example"));
  }
}

TEST_F(ConnectCommand, SwitchedOffSendsNothingAndSaysSo) {
  // With a record in place disconnect has something to act on, so the switch alone is what stops
  // it.
  write_file(record_file(), record_for(http_.url()));
  auto e = env();
  e["CORVANE_HOSTED_ENABLED"] = "off";
  const std::string line = "Error: hosted traffic is switched off (CORVANE_HOSTED_ENABLED); nothing was sent\n";
  auto r = run({"connect", "--gpu-count", "1"}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, line);
  r = run({"disconnect"}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, line);
  EXPECT_EQ(read_file(record_file()), record_for(http_.url()));
  EXPECT_EQ(http_.request_count(), 0u);
  e["CORVANE_TOKEN"] = std::nullopt;  // a token is still needed first
  r = run({"disconnect"}, e);
  EXPECT_THAT(r.err, StartsWith("Error: No corvane API token found."));
}

TEST_F(ConnectCommand, Disconnect) {
  auto r = run({"disconnect"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no cluster registered on this host\n");

  // Valid JSON but not an object, which must count as damaged and not as no registration.
  write_file(record_file(), "[1]");
  r = run({"disconnect"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: the cluster record " + record_file().string() + " is damaged; run `corvane connect` again\n");
  // Both refusals come before anything is sent.
  EXPECT_EQ(http_.request_count(), 0u);

  // The token goes to the service the cluster was registered with, as the record says, not to
  // whatever the credentials name now.
  HttpServer now_named;
  now_named.on_json("POST", "/*", "{}");
  auto moved = env();
  moved["CORVANE_API_URL"] = now_named.url();
  write_file(record_file(), record_for(http_.url()));
  // Added after the fixture's wildcard answer, so it takes precedence for this path.
  http_.on_json("POST", "/api/clusters/c-42/disconnect", R"({"detail": "boom"})", 500);
  r = run({"disconnect"}, moved);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: corvane API 500: {\"detail\": \"boom\"}\n");
  // The service did not confirm, so the record stays and the command can be run again.
  EXPECT_TRUE(fs::exists(record_file()));

  http_.on_json("POST", "/api/clusters/c-42/disconnect", "{}");
  // Forgets the failed attempt, so that the count below covers the second one alone.
  http_.clear_requests();
  r = run({"disconnect"}, moved);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected c-42\n");
  // The record goes once the service has agreed, and a further disconnect then reports that
  // nothing is registered.
  EXPECT_FALSE(fs::exists(record_file()));
  ASSERT_EQ(http_.request_count(), 1u);
  EXPECT_EQ(http_.requests()[0].body, "");
  EXPECT_EQ(http_.requests()[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(http_.requests()[0].header("Authorization"), "Bearer crvn_tok");
  EXPECT_EQ(now_named.request_count(), 0u);
  r = run({"disconnect"});
  EXPECT_EQ(r.err, "Error: no cluster registered on this host\n");

  // A record without an address (written by hand, say): the credentials' service.
  write_file(record_file(), "{\"cluster_id\": \"c-42\", \"source\": \"ssh\", \"name\": \"n\"}");
  r = run({"disconnect"}, moved);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first request this server gets: up to here the address in the record was preferred to the
  // one in the credentials.
  EXPECT_EQ(now_named.request_count(), 1u);

  // The recorded service is gone: said, and the record stays for another try.
  std::string dead;
  {
    HttpServer gone;
    dead = gone.url();
  }
  write_file(record_file(), record_for(dead));
  r = run({"disconnect"}, moved);
  EXPECT_EQ(r.exit_code, 1);
  // The credentials name a server that is running, yet the command does not fall back to it when
  // the recorded one is dead.
  EXPECT_THAT(r.err, StartsWith("Error: could not reach " + dead + ": "));
  EXPECT_TRUE(fs::exists(record_file()));
  fs::remove(record_file());

  // The record vanishes while the service is being told.
  write_file(record_file(), record_for(http_.url()));
  // Removes the file while the command is still waiting for the answer, so the command's own
  // removal finds nothing.
  http_.on("POST", "/api/clusters/c-42/disconnect", [&](const HttpRequest&) {
    fs::remove(record_file());
    return HttpResponse::json("{}");
  });
  r = run({"disconnect"});
  // A record that is already gone is the wanted end state, so this counts as success.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected c-42\n");
}

TEST_F(ConnectCommand, HelpListsTheHostedCommands) {
  const auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* line : {"Register this cluster with the hosted corvane backend",
                           "Stream per-GPU telemetry to the hosted dashboard (run after connect)",
                           "Mark this cluster terminated on the hosted backend"}) {
    // Looks for the text anywhere in the help, so its layout may change freely.
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  const auto connect = run({"connect", "--help"});
  for (const char* text :
       {"API token (defaults to ~/.corvane/credentials)", "Backend URL (default https://api.corvane.dev)",
        "key=value (repeatable), source-specific extras",
        "Air-gap mode: skip hosted backend, use only the local dashboard"}) {
    EXPECT_THAT(connect.out, HasSubstr(text));
  }
}

// What the service sends back is outside text: shown on one line, without its control
// characters, cut short, whatever its size.
TEST_F(ConnectCommand, TheServicesTextNeverReachesTheTerminalRaw) {
  // Holds escape sequences that clear the screen and set the window title, a bell, a line break
  // and 30 MiB of filler. The literal is split after \x07 because the d and e of "denied" are hex
  // digits and would be read as part of the escape.
  const std::string hostile =
      "\x1b[2J\x1b]0;owned\x07"
      "denied\r\n" +
      std::string(30u << 20, 'x');
  http_.on("POST", "/api/clusters/connect", [hostile](const HttpRequest&) { return HttpResponse::text(hostile, 403); });
  auto r = run({"connect", "--gpu-count", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Each escape character and the bell turn into a question mark, while CR and LF turn into one
  // blank each, hence the two blanks before the filler.
  EXPECT_THAT(r.err, StartsWith("Error: corvane API 403: ?[2J?]0;owned?denied  xxx"));
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // The single newline is the one that ends the message, so the service's text cannot fake further
  // lines of output.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // Of the 30 MiB, less than 2100 bytes may be shown, prefix included.
  EXPECT_LT(r.err.size(), 2100u);

  // A successful answer is cleaned for display as well: the JSON escapes decode to an escape
  // character and a bell, and both are printed as question marks.
  http_.on_json("POST", "/api/clusters/connect",
                R"({"id": "c-\u001b[31m42", "account_email": "ops\u0007@example.com"})");
  r = run({"connect", "--gpu-count", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Connected as c-?[31m42\n  account: ops?@example.com\n"));

  write_file(record_file(), record_for(http_.url()));
  // Being registered last, this wildcard answers the disconnect path too.
  http_.on("POST", "/api/clusters/*", [hostile](const HttpRequest&) { return HttpResponse::text(hostile, 500); });
  r = run({"disconnect"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_LT(r.err.size(), 2100u);
}

// A service that answers one byte a second never times out a single wait: the request's overall
// deadline ends the command.
TEST_F(ConnectCommand, ADrippingServiceEndsConnectAtItsDeadline) {
  http_.on("POST", "/api/clusters/connect", [](const HttpRequest&) {
    HttpResponse slow =
        HttpResponse::json(R"({"id": "c-42", "account_email": "ops@example.com"})" + std::string(200, ' '));
    slow.drip_interval = std::chrono::milliseconds(1000);
    return slow;
  });
  const auto start = std::chrono::steady_clock::now();
  // Bypasses run(), whose 30 s limit could kill the program at about the moment its own deadline
  // strikes; 90 s leaves room for that to happen first.
  const RunResult r = corvane::testing_support::run_capture({kProgram, "connect", "--gpu-count", "1"},
                                                            {.env = env(), .timeout = std::chrono::seconds(90)});
  const auto took = std::chrono::steady_clock::now() - start;
  // Shows that the program ended by itself and was not killed by the harness.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: no usable answer from " + http_.url() + ": "));
  // The window fits a deadline of about 30 s, with slack above it for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(45));
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(ConnectCommand, RecordPathsThatAreNoOwnRegularFileAreRefusedAndLeftAlone) {
  fs::create_directories(record_file().parent_path());
  // Another user's file: as root, one handed to nobody; otherwise one of root's.
  fs::path foreign = tools_.home() / "foreign.json";
  write_file(foreign, "theirs");
  // Root owns root's files, so as root the test has to give a file away to get a foreign one; an
  // ordinary user cannot chown but finds files of root's ready made.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/etc/hostname";
  }
  const std::string foreign_before = read_file(foreign);
  fs::create_symlink(foreign, record_file());
  auto r = run({"connect", "--name", "train-a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("a symbolic link to a file owned by another user"));
  EXPECT_TRUE(connects().empty());  // refused before the service is asked
  // Neither the link nor its target may change: writing through the link would alter the other
  // user's file, and replacing it would remove the link.
  EXPECT_EQ(read_file(foreign), foreign_before);
  EXPECT_TRUE(fs::is_symlink(record_file()));

  // A FIFO or a link to /dev/zero as the record: reading it neither hangs nor eats memory.
  fs::remove(record_file());
  // Opening a FIFO for reading normally blocks until a writer appears, so a careless read would
  // run into the 30 s limit of run().
  ASSERT_EQ(::mkfifo(record_file().c_str(), 0600), 0);
  // The first round uses the FIFO made above; the second swaps it for a link to /dev/zero, which
  // has no end and would fill memory if read whole.
  for (const char* what : {"fifo", "zero"}) {
    SCOPED_TRACE(what);
    if (std::string(what) == "zero") {
      fs::remove(record_file());
      fs::create_symlink("/dev/zero", record_file());
    }
    r = run({"disconnect"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("cluster record"));
    r = run({"connect"});
    EXPECT_EQ(r.exit_code, 1);
    // connect must not put its record in the place of either one, even though no valid
    // registration is there to lose.
    EXPECT_THAT(r.err, HasSubstr("refusing to write"));
  }
  // Covers all the connect runs in this test: each was refused before a request went out.
  EXPECT_TRUE(connects().empty());
}

}  // namespace connect_command_test
