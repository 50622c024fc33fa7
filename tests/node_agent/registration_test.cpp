// Node registration against a loopback stand-in of the hosted service, and the GPU inventory
// probe with a fake nvidia-smi.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json.hpp"
#include "common/version.hpp"
#include "node_agent/registration.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace registration_test {

namespace fs = std::filesystem;
using namespace corvane::node_agent;
using corvane::common::Json;
using corvane::http::HttpAnswerError;
using corvane::http::HttpTransportError;
using corvane::testing_support::FakeTools;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::ScopedEnv;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// an empty request log. The constructor installs a good answer as the default; tests that need
// another one register it again for the same method and pattern.
class Registration : public testing::Test {
 protected:
  Registration() { http_.on_json("POST", "/api/orgs/*", R"({"node_id": "n-1", "node_token": "nt"})"); }

  RegisterRequest request() const {
    return {.api_url = http_.url(), .org_id = "org_abc", .admin_token = "adm-secret", .hostname = "gpu01"};
  }

  HttpServer http_;
};

}  // namespace

TEST_F(Registration, PostsTheNodeWithTheAdminToken) {
  RegisterRequest r = request();
  // The three extra slashes must vanish: the target expected below starts with a single slash
  // before "api".
  r.api_url = http_.url() + "///";
  r.hostname = "g\xC3\xB6pu-01";
  r.gpu_inventory = Json::parse(R"({"count": 8, "type": "NVIDIA H100"})");
  r.agent_version = "1.2.3";
  ScopedEnv env;
  env.set("CORVANE_HOSTED_ENABLED", "0");  // registration goes out all the same

  const std::optional<Json> answer = register_node(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("node_id"), "n-1");

  // An ASSERT, because at(0) below would throw on an empty log.
  ASSERT_EQ(http_.request_count(), 1u);
  const auto req = http_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/orgs/org_abc/nodes/register");
  EXPECT_EQ(req.header("Authorization"), "Bearer adm-secret");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"hostname": "g\u00f6pu-01", "gpu_inventory": {"count": 8, "type": "NVIDIA H100"}, )"
                      R"("agent_version": "1.2.3"})");
}

TEST_F(Registration, SendsAnEmptyInventoryAndNullVersionAndEncodesTheOrg) {
  struct Case {
    std::optional<Json> inventory;
    std::string org;
    std::string target;
  };
  // An absent inventory and an empty object must both be sent as {}. The org id is one path
  // segment: "/" becomes %2F and a space %20. Dots need no encoding in general, but a bare ".."
  // would read as a step to the parent path, so it has to go out as %2E%2E.
  const Case cases[] = {
      {std::nullopt, "org_xxx", "/api/orgs/org_xxx/nodes/register"},
      {Json::object(), "a/b c", "/api/orgs/a%2Fb%20c/nodes/register"},
      {Json::object(), "..", "/api/orgs/%2E%2E/nodes/register"},
  };
  for (const Case& c : cases) {
    // Without this the count below would include the requests of earlier cases.
    http_.clear_requests();
    RegisterRequest r = request();
    r.org_id = c.org;
    r.gpu_inventory = c.inventory;
    register_node(r);
    ASSERT_EQ(http_.request_count(), 1u);
    EXPECT_EQ(http_.requests().at(0).target, c.target);
    EXPECT_EQ(http_.requests().at(0).body, R"({"hostname": "gpu01", "gpu_inventory": {}, "agent_version": null})");
  }
}

TEST_F(Registration, ReadsTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> expected;  // dumped map, nullopt for an absent result
  };
  // An empty body counts as an empty map, whereas a JSON null gives no result at all. Members that
  // registration does not know, such as "extra", are kept in the returned map.
  const Case cases[] = {
      {200, "", "{}"},
      {201, "null", std::nullopt},
      {200, R"({"node_id": "n", "extra": [1]})", R"({"node_id": "n", "extra": [1]})"},
  };
  for (const Case& c : cases) {
    http_.on("POST", "/api/orgs/*", [&](const auto&) { return HttpResponse::json(c.body, c.status); });
    const std::optional<Json> answer = register_node(request());
    // Once presence matches, a present answer implies a present expectation, so dereferencing
    // c.expected below is valid.
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << c.body;
    if (answer) {
      EXPECT_EQ(corvane::common::dumps(*answer), *c.expected);
    }
  }
  // Two kinds of bad answer are told apart: valid JSON that is not a map gives AnswerTypeError,
  // while text that does not parse gives HttpAnswerError.
  http_.on_json("POST", "/api/orgs/*", "[]");
  EXPECT_THROW(register_node(request()), AnswerTypeError);
  http_.on_json("POST", "/api/orgs/*", "{not json");
  EXPECT_THROW(register_node(request()), HttpAnswerError);
}

TEST_F(Registration, ErrorAnswersCarryStatusAndBodyButNeverTheToken) {
  for (const int status : {401, 500}) {
    http_.on_json("POST", "/api/orgs/*", R"({"detail": "no"})", status);
    try {
      register_node(request());
      ADD_FAILURE() << "no failure for " << status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.body(), R"({"detail": "no"})");
      EXPECT_EQ(std::string(e.what()).find("adm-secret"), std::string::npos);
    }
  }
}

TEST_F(Registration, UndeliverableRequestsAreTransportFailures) {
  // Built before the server stops, so it holds the address of a port that was really in use.
  RegisterRequest refused = request();
  http_.stop();  // nothing listens on that port any more
  EXPECT_THROW(register_node(refused), HttpTransportError);

  // The admin token never goes over plain http to another host.
  RegisterRequest remote = request();
  // The .invalid domain is reserved and never resolves, so no real host can be reached from here.
  remote.api_url = "http://registry.example.invalid";
  try {
    register_node(remote);
    ADD_FAILURE() << "sent the token over plain http";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()).find("adm-secret"), std::string::npos) << e.what();
  }
}

// A registry that drips its answer cannot hold the installer beyond the request's deadline.
TEST_F(Registration, ADrippingAnswerEndsAtTheDeadline) {
  http_.on("POST", "/api/orgs/*", [](const auto&) {
    HttpResponse r = HttpResponse::json(R"({"node_id": "n-1", "node_token": "nt"})");
    // At 300 ms a step, the 12 s named below take 40 steps, and the 2 s deadline falls after the
    // sixth. Each gap is far shorter than the timeout, so a limit that restarted with each piece
    // received would not fire.
    r.drip_interval = std::chrono::milliseconds(300);
    return r;
  });
  RegisterRequest slow = request();
  slow.timeout = 2.0;
  const auto start = std::chrono::steady_clock::now();
  try {
    register_node(slow);
    ADD_FAILURE() << "the dripping answer was waited for to its end";
  } catch (const HttpAnswerError& e) {
    // Unparsable text throws the same type, so this flag is what shows that the deadline ended the
    // request.
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound, with 100 ms of slack, rules out an early failure for some other reason.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));  // the whole answer would take 12 s
}

TEST(GpuInventory, SummarisesTheNamesNvidiaSmiLists) {
  struct Case {
    std::string out;
    int exit_code;
    std::string expected;
  };
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "NVIDIA H100 80GB HBM3\n";
  // The count is the number of non-blank lines and the type is the first name, trimmed. Two
  // different cards therefore give count 2 with the A100's name, and the padded A10 listing gives
  // 2 despite its blank lines. A non-zero exit status discards the output even when it holds a
  // name.
  const Case cases[] = {
      {eight, 0, R"({"count": 8, "type": "NVIDIA H100 80GB HBM3"})"},
      {"NVIDIA A100-SXM4-40GB\nNVIDIA H100 PCIe\n", 0, R"({"count": 2, "type": "NVIDIA A100-SXM4-40GB"})"},
      {"\n  NVIDIA A10  \n\n NVIDIA A10\t\n", 0, R"({"count": 2, "type": "NVIDIA A10"})"},
      {"NVIDIA H100\n", 9, "{}"},  // no driver loaded, say
      {"", 0, "{}"},
      {" \n\t\n", 0, "{}"},
  };
  for (const Case& c : cases) {
    // A new set per case keeps the call log at one entry, which the checks below count on.
    FakeTools tools;
    tools.add_recorder("nvidia-smi", {.out = c.out, .exit_code = c.exit_code});
    const auto env = tools.activate();
    EXPECT_EQ(corvane::common::dumps(detect_gpu_inventory()), c.expected) << c.out;
    ASSERT_EQ(tools.calls("nvidia-smi").size(), 1u);
    EXPECT_EQ(tools.calls("nvidia-smi").at(0).args,
              (std::vector<std::string>{"--query-gpu=name", "--format=csv,noheader"}));
  }
}

TEST(GpuInventory, GivesNothingForAMissingOrHangingTool) {
  FakeTools tools;
  const auto env = tools.activate();
  ScopedEnv path;
  // PATH is cut down to the fake directory, so that an nvidia-smi installed on the test machine
  // cannot be found.
  path.set("PATH", tools.bin().string());
  EXPECT_EQ(detect_gpu_inventory(), Json::object());

  // A file of that name that cannot be run is not a tool on PATH: nothing is started.
  corvane::testing_support::write_file(tools.bin() / "nvidia-smi", "#!/bin/sh\necho NVIDIA X\n");
  EXPECT_EQ(detect_gpu_inventory(), Json::object());

  const fs::path pid_file = tools.root() / "pid";
  // $$ is the shell's pid and exec keeps it for the program that replaces the shell, so the file
  // names the very process the probe started.
  tools.add("nvidia-smi", "echo $$ > " + pid_file.string() + "\nexec sleep 6");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_gpu_inventory(1), Json::object());
  // The bound lies between the probe's limit of 1 s and the 6 s sleep, with room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  const int pid = std::stoi(corvane::testing_support::read_file(pid_file));
  // Returning in time is not enough; the tool must not be left running. Polling allows for the
  // process disappearing a little later.
  EXPECT_TRUE(corvane::testing_support::wait_until([&] { return !corvane::testing_support::process_alive(pid); },
                                                   std::chrono::seconds(5)));
  EXPECT_EQ(kInventoryTimeout, 5);
}

TEST(AgentVersion, IsTheBuildsVersion) { EXPECT_EQ(agent_version(), std::string(corvane::common::version())); }

}  // namespace registration_test
