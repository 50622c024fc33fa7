// Posting a webhook: the bytes on the wire, the outcome of every kind of answer, time-outs,
// TLS verification, and that the URL's secret never reaches an error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "recovery/notify.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/raw_http_server.hpp"

namespace webhook_test {

namespace {

using corvane::common::Json;
using corvane::recovery::post_webhook;
using corvane::recovery::WebhookResult;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::RawHttpServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A loopback port with nothing listening on it.
int closed_port() { return corvane::testing_support::free_port(); }

// Keeps the lines that start with one of the prefixes, ignoring case, in their original order and
// spelling, so callers can check both. There is no break after a match, so a line matching two
// prefixes would be listed twice; prefixes passed together must not overlap.
std::vector<std::string> lines_named(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (const auto& prefix : prefixes) {
      if (line.size() >= prefix.size() && strncasecmp(line.c_str(), prefix.c_str(), prefix.size()) == 0) {
        out.push_back(line);
      }
    }
  }
  return out;
}

TEST(PostWebhook, SendsOneAsciiLineOfJsonWithTheFixedHeaders) {
  RawHttpServer server;
  Json payload = Json::object();
  // "zeta" goes in before "alpha" on purpose: the expected body has the keys in insertion order,
  // so a serializer that sorted them would fail.
  payload["zeta"] = 1;
  payload["alpha"] = "Grüße ☃";
  payload["emoji"] = "\xF0\x9F\x98\x80";  // beyond U+FFFF: a surrogate pair
  payload["empty"] = Json::object();
  payload["list"] = Json::array({1.5, nullptr, true});
  const WebhookResult result = post_webhook(server.url() + "/hooks/abc", payload);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.request_line(), "POST /hooks/abc HTTP/1.1");
  EXPECT_EQ(
      request.body,
      R"({"zeta": 1, "alpha": "Gr\u00fc\u00dfe \u2603", "emoji": "\ud83d\ude00", "empty": {}, "list": [1.5, null, true]})");
  // The "x-" prefix is there to catch strays: ElementsAre allows nothing beyond the two fixed
  // headers.
  EXPECT_THAT(lines_named(request.header_lines(), {"content-type:", "user-agent:", "x-"}),
              ElementsAre("Content-Type: application/json", "User-Agent: corvane/0.2.0"));

  EXPECT_EQ(post_webhook(server.url(), Json::object()).status, 200);
  EXPECT_EQ(server.requests().at(1).body, "{}");
}

TEST(PostWebhook, ExtraHeadersFollowTheFixedOnesAndReplaceThemWhateverTheirCase) {
  RawHttpServer server;
  // The overrides are given in odd cases and mixed in with new headers. An override changes only
  // the value, so "content-type" still goes out as "Content-Type" in its fixed place, and X-One
  // comes after both.
  post_webhook(
      server.url(), Json::object(),
      {.extra_headers = {{"X-One", "1"}, {"content-type", "text/plain"}, {"USER-AGENT", "probe"}, {"X-Two", "2"}}});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(lines_named(server.requests()[0].header_lines(), {"content-type:", "user-agent:", "x-"}),
              ElementsAre("Content-Type: text/plain", "User-Agent: probe", "X-One: 1", "X-Two: 2"));
}

TEST(PostWebhook, TurnsEveryAnswerIntoAResult) {
  struct Case {
    std::string status_line;
    long status;
    std::optional<std::string> error;
  };
  // An error is expected from 300 upwards. An empty reason phrase still leaves the colon and
  // space, giving "HTTP 500: ".
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200, std::nullopt},
      {"HTTP/1.1 204 No Content", 204, std::nullopt},
      {"HTTP/1.1 404 Not Found", 404, "HTTP 404: Not Found"},
      {"HTTP/1.1 500 ", 500, "HTTP 500: "},
      // Redirects are not followed: the receiver's 3xx is the answer.
      {"HTTP/1.1 302 Found", 302, "HTTP 302: Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    // A 204 answer has no body by definition, so both the length header and the text are left out
    // for it.
    const bool no_body = c.status == 204;
    RawHttpServer server(c.status_line + "\r\nLocation: http://127.0.0.1:1/elsewhere\r\n" +
                         (no_body ? "" : "Content-Length: 5\r\n") + "Connection: close\r\n\r\n" +
                         (no_body ? "" : "ignored"));
    const WebhookResult result = post_webhook(server.url() + "/h", Json::object());
    EXPECT_EQ(result.url, server.url() + "/h");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok(), !c.error.has_value());
    // Each case has its own server, so a count of one rules out a second send to it, even after a
    // 500.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(PostWebhook, OkLooksAtTheErrorsPresenceAndTheStatus) {
  struct Case {
    std::optional<long> status;
    std::optional<std::string> error;
    bool ok;
  };
  // The pairs 399 and 400 mark the status limit. An empty error string still counts as an error,
  // and a missing status alone does not make a result fail.
  for (const auto& c : std::vector<Case>{{399, std::nullopt, true},
                                         {400, std::nullopt, false},
                                         {200, "", false},
                                         {200, "boom", false},
                                         {std::nullopt, std::nullopt, true},
                                         {std::nullopt, "refused", false}}) {
    // The outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((WebhookResult{.url = "u", .status = c.status, .error = c.error}.ok()), c.ok)
        << c.status.value_or(-1) << " " << c.error.value_or("<none>");
  }
}

TEST(PostWebhook, UnreachableAndSilentReceiversGiveResultsWithinTheTimeout) {
  using Clock = std::chrono::steady_clock;
  // The marker sits in both the path and the query, and "s3cr" occurs in each, so one substring
  // check covers both.
  const std::string secret_path = "/services/T000/B000/s3cr3tt0ken?sig=qu3rys3cret";

  auto started = Clock::now();
  WebhookResult refused =
      post_webhook("http://127.0.0.1:" + std::to_string(closed_port()) + secret_path, Json::object(), {.timeout = 0.2});
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status, std::nullopt);
  ASSERT_TRUE(refused.error.has_value());
  // The host must stay in the message so that the failure can be traced, while the path and query
  // must not.
  EXPECT_THAT(*refused.error, HasSubstr("127.0.0.1"));
  EXPECT_THAT(*refused.error, Not(HasSubstr("s3cr")));

  // Declared before the server so that it is destroyed after it; the handler holds a reference to
  // it.
  std::atomic<bool> release{false};
  HttpServer slow;
  slow.on("POST", "*", [&](const HttpRequest&) {
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return HttpResponse::text("late");
  });
  started = Clock::now();
  WebhookResult silent = post_webhook(slow.url() + secret_path, Json::object(), {.timeout = 0.2});
  const auto took = Clock::now() - started;
  // Set before the checks, so the handler stops at its next 10 ms poll even if an assertion
  // returns early.
  release = true;
  // The lower bound shows that the call really waited for its 0.2 s limit, with 10 ms of slack for
  // timing.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(2000));  // the server would hold it 3 s
  EXPECT_FALSE(silent.ok());
  EXPECT_EQ(silent.status, std::nullopt);
  ASSERT_TRUE(silent.error.has_value());
  EXPECT_THAT(*silent.error, Not(HasSubstr("s3cr")));
}

TEST(PostWebhook, VerifiesTlsPeers) {
  HttpServer tls({.tls = true});
  tls.on_json("POST", "/hook", "{}");
  // With no CA file the server's certificate is not accepted. The zero request count shows that
  // the payload was never delivered, not merely that the result was an error.
  const WebhookResult untrusted = post_webhook(tls.url() + "/hook", Json::object());
  EXPECT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.status, std::nullopt);
  EXPECT_EQ(tls.request_count(), 0u);
  // Same server and URL, now with its own certificate as the CA file, so trust is the only thing
  // that differs.
  const WebhookResult trusted =
      post_webhook(tls.url() + "/hook", Json::object(), {.ca_file = tls.cert_path().string()});
  EXPECT_TRUE(trusted.ok()) << trusted.error.value_or("");
  EXPECT_EQ(tls.request_count(), 1u);
}

TEST(PostWebhook, RefusesBeforeSendingWhatCannotBeSent) {
  RawHttpServer server;
  Json nan_payload = Json::object();
  nan_payload["value"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(post_webhook(server.url(), nan_payload), corvane::common::JsonError);
  Json inf_payload = Json::object();
  // JSON has no form for infinity or NaN. Placing this one inside an array checks that nested
  // values are refused too.
  inf_payload["nested"] = Json::array({std::numeric_limits<double>::infinity()});
  EXPECT_THROW(post_webhook(server.url(), inf_payload), corvane::common::JsonError);

  for (const std::string url : {"ftp://127.0.0.1/s3cret", "file:///tmp/s3cret", "127.0.0.1/s3cret", "",
                                "http://127.0.0.1/s3cret\r\nX-Evil: 1"}) {
    // A plain EXPECT_THROW would not show the message, which must not repeat the URL's secret
    // part.
    try {
      post_webhook(url, Json::object());
      ADD_FAILURE() << "accepted an unusable URL";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
  }
  // A line break inside a value would start a header of its own on the wire, so it has to be
  // refused.
  EXPECT_THROW(post_webhook(server.url(), Json::object(), {.extra_headers = {{"X-A", "1\r\nX-Evil: 2"}}}),
               std::invalid_argument);
  // Covers the two payloads and the bad header, which were aimed at this server; the URLs in the
  // loop point elsewhere.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

}  // namespace webhook_test
