// `corvane monitor` and `corvane agent`, run as child processes against a loopback service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include <nlohmann/json.hpp>
#include "child.hpp"

#include "common/json.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace monitor_command_test {

using corvane::common::Json;
using corvane::hosted::test::Child;
using corvane::testing_support::FakeTools;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::run_capture;
using corvane::testing_support::wait_until;
using corvane::testing_support::write_file;

namespace {

// The tests use this both as the command to run and as $0 of the shell in the UTS namespace test.
const std::string kProgram = ::corvane::testing_support::corvane_program();

// Two GPUs in the column order of the telemetry query; the name query for GPU counting.
const std::string kNvidiaSmi = R"(case "$1" in
  --query-gpu=name) printf 'NVIDIA H100 80GB HBM3\nNVIDIA H100 80GB HBM3\n' ;;
  *) printf '0, NVIDIA H100 80GB HBM3, GPU-a, 40, 120.5, 700, 1980, 2619, 1024, 81559, 5, 1, 5, 16, 30, 0, 0, 0, 0\n'
     printf '1, NVIDIA H100 80GB HBM3, GPU-b, 42, 118, 700, 1980, 2619, 512, 81559, 7, 2, 5, 16, 30, 0, 0, 0, 0\n' ;;
esac
)";

// Gives each test its own home, its own nvidia-smi and its own loopback server. Settings reach the
// command through the map from env() and the files under that home, so the test process's own
// environment stays as it is.
class MonitorCommand : public testing::Test {
 protected:
  MonitorCommand() { tools_.add("nvidia-smi", kNvidiaSmi); }

  // An entry of std::nullopt means the variable is absent in the child. Tests copy the map and
  // change single entries, such as dropping the token to provoke the missing token error.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", tools_.home().string()},
            {"PATH", tools_.bin().string() + ":/usr/bin:/bin"},
            {"CORVANE_TOKEN", "crvn_tok"},
            {"CORVANE_API_URL", std::nullopt},
            {"CORVANE_HOSTED_ENABLED", std::nullopt},
            {"CORVANE_NODE_ID", "node-a"}};
  }
  std::string record_file() const { return (tools_.home() / ".corvane" / "cluster.json").string(); }
  void write_record(const std::string& text) const { write_file(record_file(), text); }
  void write_record_for(const std::string& api_url) const {
    write_record(Json{{"cluster_id", "c-42"}, {"source", "ssh"}, {"name", "n"}, {"api_url", api_url}}.dump());
  }
  void write_credentials(const std::string& text) const {
    write_file(tools_.home() / ".corvane" / "credentials", text);
  }
  // Starts the command and waits until the service has seen `requests` posts.
  std::unique_ptr<Child> start(std::vector<std::string> args,
                               const std::map<std::string, std::optional<std::string>>& env, const HttpServer& server,
                               size_t requests = 1) const {
    // A list that begins with "unshare" is already a whole command line; any other holds only the
    // program's arguments. The list must not be empty, or at(0) throws.
    if (args.at(0) != "unshare") args.insert(args.begin(), kProgram);
    auto child = std::make_unique<Child>(args, env);
    // An ASSERT macro cannot be used in a function that returns a value, so a timeout is recorded
    // with the child's error output and the child is still returned.
    EXPECT_TRUE(server.wait_for_requests(requests, std::chrono::seconds(10))) << child->err();
    return child;
  }

  FakeTools tools_;
  HttpServer http_;
};

}  // namespace

TEST_F(MonitorCommand, StreamsUntilSigtermAndFlushesOnceMore) {
  std::atomic<int> posts{0};
  // Only the first post is refused. With a 30 second flush interval the second one comes from the
  // final flush after SIGTERM.
  http_.on("POST", "/api/clusters/c-42/telemetry", [&](const HttpRequest&) {
    return ++posts == 1 ? HttpResponse::text("busy", 503) : HttpResponse::json("{}");
  });
  write_record_for(http_.url());
  auto child = start({"monitor", "--sample-interval", "2.5"}, env(), http_);
  // The request may arrive before the banner has been read from the child, so the output is waited
  // for separately.
  EXPECT_TRUE(wait_until([&] { return !child->out().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(child->out(), "Streaming telemetry for c-42 (node=node-a) to " + http_.url() +
                              " (sample 2.5s / flush 30.0s). Ctrl-C to stop.\n");

  const auto stopped_at = std::chrono::steady_clock::now();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(std::chrono::seconds(3)), 0) << child->err();
  // A shutdown that slept out the 30 second flush interval would miss this bound by far.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(2500));

  const auto sent = http_.requests();
  // This has to be fatal, because the lines below index both requests.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer crvn_tok");
  EXPECT_EQ(sent[1].body, sent[0].body);  // the refused chunk, resent as it was
  // One reading of two GPUs makes two samples. The second is GPU-b, whose 512 in the script's
  // output differs from GPU-a's 1024, so mixed-up rows would show.
  const Json samples = Json::parse(sent[0].body).at("samples");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1]["node_id"], "node-a");
  EXPECT_EQ(samples[1]["gpu_index"], 1);
  EXPECT_EQ(samples[1]["sample"]["memory_used_mb"], 512.0);
  // The whole error output is compared, so the warning must appear exactly once and the successful
  // resend must add nothing.
  EXPECT_EQ(child->err(),
            "Warning: telemetry is not reaching the backend (2 samples buffered). Check the cluster is still "
            "connected and the token is valid.\n");
}

TEST_F(MonitorCommand, DefaultIntervalsAndAnEmptyNodeId) {
  // A host name that begins with "." leaves no short name: the node shows as "-".
  const auto probe = run_capture({"unshare", "--uts", "true"});
  // Making the namespace takes a privilege the test host may not grant, so a failed probe skips
  // the test instead of failing it.
  if (probe.exit_code != 0) GTEST_SKIP() << "cannot make a UTS namespace: " << probe.err;
  http_.on_json("POST", "/api/clusters/c-42/telemetry", "{}");
  write_record_for(http_.url());
  auto e = env();
  e["CORVANE_NODE_ID"] = std::nullopt;
  // The host name changes only inside the new namespace. The shell receives kProgram as $0 and
  // replaces itself with it through exec, so the later SIGINT reaches the monitor and not a
  // waiting shell.
  auto child = start({"unshare", "--uts", "/bin/sh", "-c",
                      "printf .edge > /proc/sys/kernel/hostname && exec \"$0\" monitor", kProgram},
                     e, http_);
  EXPECT_TRUE(wait_until([&] { return !child->out().empty(); }, std::chrono::seconds(5)));
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(std::chrono::seconds(3)), 0) << child->err();
  EXPECT_EQ(child->out(), "Streaming telemetry for c-42 (node=-) to " + http_.url() +
                              " (sample 15.0s / flush 30.0s). Ctrl-C to stop.\n");
  // The dash is for display only; the sample itself carries the empty id.
  EXPECT_EQ(Json::parse(http_.requests().at(0).body)["samples"][0]["node_id"], "");
}

TEST_F(MonitorCommand, ApiUrlPrecedence) {
  HttpServer option, record, environment, file;
  // All four servers accept any post, so a child that picks the wrong address gets no error there;
  // the wait on the expected server times out instead.
  for (auto* s : {&option, &record, &environment, &file}) s->on_json("POST", "/*", "{}");
  struct Case {
    std::optional<std::string> flag;       // --api-url
    std::optional<std::string> in_record;  // the record's api_url member
    std::optional<std::string> env_url;    // CORVANE_API_URL
    const HttpServer* expected;
  } cases[] = {
      {option.url(), record.url(), environment.url(), &option},
      {std::nullopt, record.url(), environment.url(), &record},
      {std::nullopt, "", environment.url(), &environment},
      {std::nullopt, std::nullopt, environment.url(), &environment},
      {std::nullopt, std::nullopt, std::nullopt, &file},
  };
  // The credentials file is present in every case, which shows that it wins only when the other
  // three are missing.
  write_credentials("api_url=" + file.url() + "\n");
  for (const auto& c : cases) {
    Json rec{{"cluster_id", "c-42"}, {"source", "ssh"}, {"name", "n"}};
    if (c.in_record) rec["api_url"] = *c.in_record;
    write_record(rec.dump());
    auto e = env();
    e["CORVANE_API_URL"] = c.env_url;
    std::vector<std::string> args{"monitor", "--sample-interval", "0.05", "--flush-interval", "0.05"};
    if (c.flag) args.insert(args.end(), {"--api-url", *c.flag});
    // Counts carry over between cases, and the environment server is expected twice, so each case
    // waits for one request more than that server already had.
    const size_t before = c.expected->request_count();
    auto child = start(args, e, *c.expected, before + 1);
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(std::chrono::seconds(3)), 0) << child->err();
  }
}

TEST_F(MonitorCommand, RefusesWithoutAUsableRecordTokenOrInterval) {
  http_.on_json("POST", "/*", "{}");
  auto run = [&](std::vector<std::string> args, std::map<std::string, std::optional<std::string>> e) {
    args.insert(args.begin(), kProgram);
    return run_capture(args, {.env = std::move(e), .timeout = std::chrono::seconds(20)});
  };
  auto r = run({"monitor"}, env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no cluster registered on this host. Run `corvane connect` first.\n");

  // An array in place of an object, a numeric cluster_id, broken JSON and a missing cluster_id
  // must all end in the same message.
  for (const std::string damaged : {"[]", R"({"cluster_id": 5})", "{broken", R"({"name": "n"})"}) {
    write_record(damaged);
    r = run({"monitor"}, env());
    EXPECT_EQ(r.exit_code, 1) << damaged;
    EXPECT_EQ(r.err, "Error: the cluster record " + record_file() + " is damaged; run `corvane connect` again\n");
  }

  // From here on the record is good, so the failures below come from the token or the interval
  // alone.
  write_record_for(http_.url());
  auto no_token = env();
  no_token["CORVANE_TOKEN"] = std::nullopt;
  r = run({"monitor"}, no_token);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: No corvane API token found. Set CORVANE_TOKEN or write token=crvn_... into " +
                       (tools_.home() / ".corvane" / "credentials").string() + ".\n");

  // "nan" and "inf" can be parsed as numbers, so they need refusing as well as zero and negatives.
  // A bad argument exits with 2, while missing setup exits with 1.
  for (const std::string bad : {"0", "-1", "nan", "inf"}) {
    r = run({"monitor", "--flush-interval", bad}, env());
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.err,
              "Error: --flush-interval must be a positive number of seconds\nRun with --help for more information.\n");
  }
  r = run({"monitor", "--sample-interval", "soon"}, env());
  EXPECT_EQ(r.exit_code, 2);
  // The server would have answered any post, so a zero count covers every refused run above.
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(MonitorCommand, SwitchedOffStreamsNothing) {
  write_record_for(http_.url());
  http_.on_json("POST", "/*", "{}");
  auto e = env();
  e["CORVANE_HOSTED_ENABLED"] = "0";
  // The child is made directly because start() waits for a request, and here none may come.
  auto child = std::make_unique<Child>(
      std::vector<std::string>{kProgram, "monitor", "--sample-interval", "0.05", "--flush-interval", "0.05"}, e);
  EXPECT_TRUE(wait_until([&] { return !child->out().empty(); }, std::chrono::seconds(5)));
  // The pause covers six intervals of 0.05 seconds, time enough for an enabled monitor to post.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(std::chrono::seconds(3)), 0);
  EXPECT_EQ(child->err(), "");
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(MonitorCommand, AgentStreamsToItsCollector) {
  http_.on_json("POST", "/api/clusters/c-42/telemetry", "{}");
  write_record_for("http://127.0.0.1:1");  // the collector wins over the record
  // The option must also beat CORVANE_NODE_ID, which env() sets to "node-a".
  auto child = start({"agent", "--collector", http_.url(), "--node-id", "gpu-node-9"}, env(), http_);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(std::chrono::seconds(3)), 0) << child->err();
  EXPECT_EQ(Json::parse(http_.requests().at(0).body)["samples"][0]["node_id"], "gpu-node-9");
  // Only the start of the line is compared, which leaves the agent's intervals open.
  EXPECT_THAT(child->out(), testing::StartsWith("Streaming telemetry for c-42 (node=gpu-node-9) to " + http_.url()));
}

}  // namespace monitor_command_test
