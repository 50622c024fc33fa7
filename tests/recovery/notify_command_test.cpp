// `corvane notify test`, run as the built program against a loopback receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "registry/registry.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/raw_http_server.hpp"
#include "support/tempdir.hpp"

namespace notify_command_test {

namespace {

using corvane::common::Json;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;
using testing::HasSubstr;
using testing::Not;

const std::string kProgram = ::corvane::testing_support::corvane_program();

class NotifyCommand : public testing::Test {
 protected:
  RunResult run(const std::string& config_yaml, std::vector<std::string> extra = {}) {
    dir_.write("config.yaml", config_yaml);
    std::vector<std::string> argv{
        kProgram, "--config", (dir_.path() / "config.yaml").string(), "--registry", (dir_.path() / "trust.db").string(),
        "notify", "test"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return corvane::testing_support::run_capture(argv, {.timeout = std::chrono::seconds(30)});
  }
  TempDir dir_;
  HttpServer receiver_;
};

TEST_F(NotifyCommand, PostsATestTransitionAndSaysHowItWent) {
  receiver_.on("POST", "/hook/*", [](const auto&) { return HttpResponse::text("", 200); });
  RunResult r = run("notify:\n  webhook_url: " + receiver_.url() + "/hook/s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Webhook delivered (HTTP 200)\n");
  ASSERT_EQ(receiver_.request_count(), 1u);
  EXPECT_EQ(
      receiver_.requests()[0].body,
      R"({"event": "node.status_changed", "node_id": "corvane-test", "previous_status": "ok", )"
      R"("new_status": "quarantine", "trust_score": null, "total_faults": null, "last_fault": null, "provider": null})");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "trust.db"));  // a test post creates no registry

  {
    corvane::registry::TrustRegistry trust(dir_.path() / "trust.db");
    trust.ensure_node("gpu-3", {.gpu_type = "H100", .provider = "kestrane"});
  }
  r = run("notify:\n  webhook_url: " + receiver_.url() + "/hook/s3cret\n", {"--node", "gpu-3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json body = corvane::common::parse_json(receiver_.requests().at(1).body);
  EXPECT_EQ(body.at("node_id"), "gpu-3");
  EXPECT_EQ(body.at("provider"), "kestrane");
  EXPECT_EQ(body.at("trust_score"), 1.0);

  r = run("notify:\n  webhook_url: " + receiver_.url() + "/hook/s3cret\n  include_node_summary: false\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(corvane::common::parse_json(receiver_.requests().at(2).body).size(), 4u);
}

TEST_F(NotifyCommand, FailsWithoutNamingTheUrl) {
  RunResult r = run("notify:\n  webhook_url: " + receiver_.url() + "/missing/s3cret?token=t0k\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: webhook failed: HTTP 404: Not Found\n");

  r = run("notify:\n  webhook_url: http://127.0.0.1:1/s3cret\n  timeout_seconds: 1\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: webhook failed: "));
  EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));

  // Credentials over plain http reach loopback receivers only, in the query or as user
  // information alike; refused before anything is sent, and never shown.
  for (const std::string url : {"http://ops:pa55word@192.0.2.1:9/hook/s3cret", "http://ops@192.0.2.1:9/hook/s3cret",
                                "http://192.0.2.1:9/hook/s3cret?token=pa55word"}) {
    SCOPED_TRACE(url);
    r = run("notify:\n  webhook_url: " + url + "\n  timeout_seconds: 1\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("refusing to send credentials over plain http to 192.0.2.1"));
    EXPECT_THAT(r.err, Not(HasSubstr("pa55word")));
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
  }
  receiver_.on("POST", "/hook/*", [](const auto&) { return HttpResponse::text("", 200); });
  const size_t before = receiver_.requests().size();
  const std::string loopback = receiver_.url();  // http://127.0.0.1:PORT
  r = run("notify:\n  webhook_url: http://ops:pa55word@" + loopback.substr(7) + "/hook/s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(receiver_.requests().size(), before + 1);
  EXPECT_EQ(receiver_.requests().back().header("Authorization"), "Basic b3BzOnBhNTV3b3Jk");

  r = run("notify:\n  webhook_url: gopher://example/s3cret\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: webhook failed: invalid webhook URL"));
  EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));

  r = run("cluster: {}\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: notify.webhook_url is not set in the configuration\n");
}

// The receiver's reason phrase is its own text: escape sequences in it never reach the terminal,
// and a long one is cut.
TEST_F(NotifyCommand, TheReceiversReasonPhraseIsShownSafely) {
  const std::string reason =
      "\x1b[2J\x1b]0;owned\x07"
      "Evil\x1b[31m " +
      std::string(3000, 'r');
  corvane::testing_support::RawHttpServer hostile("HTTP/1.1 502 " + reason +
                                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const RunResult r = run("notify:\n  webhook_url: " + hostile.url() + "/hook\n");
  EXPECT_EQ(r.exit_code, 1);
  // The message after "Error: " is cut at the terminal's limit as a whole.
  EXPECT_EQ(r.err, "Error: webhook failed: HTTP 502: ?[2J?]0;owned?Evil?[31m " + std::string(2000 - 16 - 10 - 24, 'r') +
                       "...\n");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(hostile.requests().size(), 1u);
}

}  // namespace

}  // namespace notify_command_test
