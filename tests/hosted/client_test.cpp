/*
 * Tests the client of the hosted service, from the exact bytes it sends to the errors it raises,
 * against servers the tests start themselves. A raw server keeps requests as they arrived, for
 * checks of request line, headers and body, while a scripted one gives answers that are good,
 * malformed, slow or cut short. Failures come as distinct exception types: missing credentials, a
 * request that could not be delivered, an error status from the service, and an answer that cannot
 * be used. The timing tests show where the line between the second and the last of these runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fixture.hpp"
#include "hosted/client.hpp"
#include "support/http_server.hpp"
#include "support/raw_http_server.hpp"

namespace client_test {

namespace hosted = corvane::hosted;
using corvane::common::Json;
using corvane::hosted::Credentials;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::HttpServerOptions;
using corvane::testing_support::RawHttpServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Adds nothing to HostedHome; the tests use its env_, write_credentials and credentials_file().
class HostedClient : public hosted::test::HostedHome {};

// The header lines other than Host and Content-Length (which the transfer itself adds).
std::vector<std::string> our_headers(const corvane::testing_support::RawHttpRequest& r) {
  std::vector<std::string> out;
  for (const auto& line : r.header_lines()) {
    // Anything else stays in the list, so an unexpected header such as Accept would break the
    // exact matches below.
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) out.push_back(line);
  }
  return out;
}

// Returns what follows the 16 characters of "Content-Length: ". The word "none" equals no number,
// so a request without the header fails the comparison even when its body is empty.
std::string content_length(const corvane::testing_support::RawHttpRequest& r) {
  for (const auto& line : r.header_lines()) {
    if (line.starts_with("Content-Length: ")) return line.substr(16);
  }
  return "none";
}

}  // namespace

TEST_F(HostedClient, OperationsSendExactlyTheseBytes) {
  RawHttpServer raw;
  // The trailing slash must not show up as a double slash in the request lines expected below.
  const Credentials creds{.api_url = raw.url() + "/", .token = "crvn_tok"};
  Json samples = Json::array({Json{{"ts", 1.5}, {"gpu_index", 0}, {"node_id", "n1"}, {"sample", {{"name", "H100"}}}}});

  hosted::connect_cluster({.source = "slurm",
                           .name = "r\xc3\xa9gion-a",
                           .gpu_count = 8,
                           .region = "us-east-1",
                           .metadata = Json{{"team", "ml"}}},
                          creds);
  // An empty region is left out of the body, while a GPU count of 0 is a real value and is sent.
  hosted::connect_cluster({.source = "ssh", .name = "n", .gpu_count = 0, .region = ""}, creds);
  // Leaves severity, payload and ts at their defaults: "info", an empty object, and no ts key at
  // all. The next call passes ts as 0.0, which must be sent and not be taken for unset.
  hosted::post_event("c-42", {.event_type = "xid"}, creds);
  hosted::post_event("c-42", {.event_type = "xid", .severity = "warn", .payload = Json{{"code", 79}}, .ts = 0.0},
                     creds);
  // The slash and the question mark in the id must be escaped, as a%2Fb%3Fc, or they would add a
  // path segment and start a query.
  hosted::post_usage("a/b?c", 28000000, 8, creds);
  hosted::post_telemetry("c-42", samples, creds);
  hosted::post_telemetry("c-42", Json::array(), creds);
  hosted::disconnect_cluster("c-42", creds);

  // Entries are matched with the calls above by position, so a new call needs its entry at the
  // same place.
  struct Expected {
    std::string line;
    std::string body;
  } expected[] = {
      {"POST /api/clusters/connect HTTP/1.1",
       R"({"source": "slurm", "name": "r\u00e9gion-a", "gpu_count": 8, "metadata": {"team": "ml"}, "region": "us-east-1"})"},
      {"POST /api/clusters/connect HTTP/1.1", R"({"source": "ssh", "name": "n", "gpu_count": 0, "metadata": {}})"},
      {"POST /api/clusters/c-42/events HTTP/1.1", R"({"event_type": "xid", "severity": "info", "payload": {}})"},
      {"POST /api/clusters/c-42/events HTTP/1.1",
       R"({"event_type": "xid", "severity": "warn", "payload": {"code": 79}, "ts": 0.0})"},
      {"POST /api/clusters/a%2Fb%3Fc/usage HTTP/1.1", R"({"minute": 28000000, "gpu_count": 8})"},
      {"POST /api/clusters/c-42/telemetry HTTP/1.1",
       R"({"samples": [{"ts": 1.5, "gpu_index": 0, "node_id": "n1", "sample": {"name": "H100"}}]})"},
      {"POST /api/clusters/c-42/telemetry HTTP/1.1", R"({"samples": []})"},
      {"POST /api/clusters/c-42/disconnect HTTP/1.1", ""},
  };
  const auto sent = raw.requests();
  ASSERT_EQ(sent.size(), std::size(expected));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].request_line(), expected[i].line) << i;
    EXPECT_EQ(sent[i].body, expected[i].body) << i;
    // The disconnect request has no body but must still state a length of 0.
    EXPECT_EQ(content_length(sent[i]), std::to_string(expected[i].body.size())) << i;
    // Content-Type belongs to a body, so the request without one carries just the authorization
    // line.
    if (expected[i].body.empty()) {
      EXPECT_THAT(our_headers(sent[i]), ElementsAre("Authorization: Bearer crvn_tok")) << sent[i].head;
    } else {
      EXPECT_THAT(our_headers(sent[i]), ElementsAre("Authorization: Bearer crvn_tok", "Content-Type: application/json"))
          << sent[i].head;
    }
  }
}

TEST_F(HostedClient, TokenAndBaseUrlAreUsedAsGiven) {
  RawHttpServer raw;
  // An empty token still sends the bearer word; a path prefix stays ahead of the endpoint and
  // any number of trailing slashes go.
  hosted::request("POST", {.api_url = raw.url() + "/prefix///", .token = ""}, "/api/x", Json::object());
  hosted::request("POST", {.api_url = raw.url() + "/prefix", .token = "t"}, "/api/x");
  const auto sent = raw.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request_line(), "POST /prefix/api/x HTTP/1.1");
  // An empty JSON object is still a body and goes out as two bytes.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(our_headers(sent[0]).at(0), "Authorization: Bearer ");
  EXPECT_EQ(sent[1].request_line(), "POST /prefix/api/x HTTP/1.1");
}

TEST_F(HostedClient, SwitchedOffSendsNothing) {
  RawHttpServer raw;
  // The post_event call in the loop passes no credentials and has to load them, which must succeed
  // although nothing is sent.
  write_credentials("token=from-file\n");
  // The value is compared without surrounding blanks and without regard to case, so " OFF " and
  // "NO" switch traffic off. An empty or blank value does so too, while an unset variable leaves
  // it on.
  struct Case {
    std::optional<std::string> value;
    bool off;
  } cases[] = {
      {std::nullopt, false}, {"1", false},    {"yes", false}, {"on", false}, {"enabled", false}, {"true", false},
      {" OFF ", true},       {"False", true}, {"NO", true},   {"0", true},   {"", true},         {"   ", true},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so that one case's value is undone before the next.
    corvane::testing_support::ScopedEnv env;
    if (c.value) {
      env.set("CORVANE_HOSTED_ENABLED", *c.value);
    } else {
      env.unset("CORVANE_HOSTED_ENABLED");
    }
    EXPECT_EQ(hosted::hosted_disabled(), c.off) << c.value.value_or("(unset)");
    // With traffic on, the calls below would fail or reach the server, and the check after the
    // loop wants no requests at all.
    if (!c.off) continue;
    // Not even an unusable URL or an empty token matters while switched off.
    EXPECT_EQ(hosted::request("POST", {.api_url = "", .token = ""}, "/x"), Json::object());
    EXPECT_EQ(hosted::post_event("c", {.event_type = "e"}), Json::object());
    EXPECT_EQ(hosted::disconnect_cluster("c", Credentials{.api_url = raw.url(), .token = "t"}), Json::object());
  }
  EXPECT_TRUE(raw.requests().empty());

  // Missing credentials still come first.
  std::filesystem::remove(credentials_file());
  env_.set("CORVANE_HOSTED_ENABLED", "0");
  EXPECT_THROW(hosted::disconnect_cluster("c"), hosted::MissingCredentials);
  EXPECT_THROW(hosted::connect_cluster({.source = "ssh", .name = "n"}), hosted::MissingCredentials);
}

TEST_F(HostedClient, SuccessfulAnswers) {
  HttpServer http;
  const Credentials creds{.api_url = http.url(), .token = "t"};
  // A JSON null comes back as nullopt, also with white space around it, while a body with no bytes
  // counts as an empty object whether the status is 200 or 204.
  struct Case {
    int status;
    std::string body;
    std::optional<Json> expected;
  } cases[] = {
      {200, R"({"id": "c-1", "n": [1, 2.5]})", Json::parse(R"({"id": "c-1", "n": [1, 2.5]})")},
      {201, "{}", Json::object()},
      {204, "", Json::object()},
      {200, "", Json::object()},
      {200, "null", std::nullopt},
      {200, " null\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Registering the same path again replaces the previous round's answer. Capturing c by
    // reference works because the request is over before the round ends.
    http.on("POST", "/ok", [&](const HttpRequest&) { return HttpResponse::json(c.body, c.status); });
    EXPECT_EQ(hosted::request("POST", creds, "/ok"), c.expected) << c.status << " " << c.body;
  }
}

TEST_F(HostedClient, UnusableSuccessfulAnswersAreAnswerFailures) {
  HttpServer http;
  const Credentials creds{.api_url = http.url(), .token = "t"};
  // Valid JSON is not enough: arrays, numbers, strings and true are refused too. Three blanks are
  // not an empty body, and the last entry is an object whose string holds a byte that is not
  // UTF-8.
  for (std::string body : {"[]", "[1]", "3", "\"x\"", "true", "   ", "<html>", "{\"a\": 1", "{\"a\": \"\xff\"}"}) {
    http.on("POST", "/bad", [&](const HttpRequest&) { return HttpResponse::json(body); });
    EXPECT_THROW(hosted::request("POST", creds, "/bad"), hosted::AnswerError) << body;
  }
}

TEST_F(HostedClient, ErrorAnswersKeepStatusAndWholeBody) {
  HttpServer http;
  const std::string page = "<html><body>" + std::string(5000, 'x') + " upstream down</body></html>";
  http.on_json("POST", "/html", page, 500);
  http.on("POST", "/bytes", [](const HttpRequest&) { return HttpResponse::text("bad \xff\xfe end", 401); });
  http.on("POST", "/moved", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text("moved", 302);
    r.headers.emplace_back("Location", "/html");
    return r;
  });
  // Sends the bearer token back in the error text, to show that the client masks it in its
  // message.
  http.on("POST", "/echo", [](const HttpRequest& r) {
    return HttpResponse::text("denied: " + r.header("Authorization").value_or(""), 403);
  });
  const Credentials creds{.api_url = http.url(), .token = "crvn_secret_123"};
  // Returns the error by value for the checks below. If nothing is thrown, the failure is recorded
  // and an error with status 0 is returned, so the test can go on.
  auto api_error = [&](const std::string& path) {
    try {
      hosted::request("POST", creds, path, Json::object());
    } catch (const hosted::CorvaneApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no CorvaneApiError for " << path;
    return hosted::CorvaneApiError(0, "");
  };
  const auto html = api_error("/html");
  EXPECT_EQ(html.status(), 500);
  EXPECT_EQ(std::string(html.what()), "corvane API 500: " + page);
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8; the text
  // around them stays.
  EXPECT_EQ(api_error("/bytes").body(), "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(api_error("/moved").status(), 302);  // redirects are not followed
  const auto echo = api_error("/echo");
  EXPECT_EQ(std::string(echo.what()), "corvane API 403: denied: Bearer [redacted]");
  // Four calls, four requests: a followed redirect or a retry after the 500 would raise the count.
  EXPECT_EQ(http.request_count(), 4u);
}

TEST_F(HostedClient, UndeliverableRequestsAreTransportErrors) {
  std::string dead;
  {
    // Starting and destroying a server yields an address where nothing listens any more.
    HttpServer gone;
    dead = gone.url();
  }
  HttpServer tls(HttpServerOptions{.tls = true});
  const std::string token = "crvn_secret_456";
  // The first two addresses fail while connecting. The rest are turned down for the URL itself: no
  // usable scheme, or plain http to a host that is not loopback, where the token would travel
  // readable.
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {dead, "Failed to connect"},
      {tls.url(), "certificate"},  // self-signed: not in the system's trust store
      {"", "http:// or https://"},
      {"127.0.0.1:1", "http:// or https://"},
      {"ftp://127.0.0.1/x", "http:// or https://"},
      {"http://192.0.2.1:9", "refusing to send credentials over plain http"},
  };
  for (const auto& c : cases) {
    try {
      hosted::request("POST", {.api_url = c.url, .token = token}, "/api/clusters/connect", Json::object());
      ADD_FAILURE() << "no error for " << c.url;
    } catch (const hosted::TransportError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.url;
      EXPECT_THAT(e.what(), testing::Not(HasSubstr(token)));
    }
  }
  // The certificate check fails before any request is sent, so the token does not reach the
  // server.
  EXPECT_EQ(tls.request_count(), 0u);
}

TEST_F(HostedClient, StallAndBrokenAnswersAreAnswerFailures) {
  HttpServer http;
  http.on("POST", "/stall", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(R"({"id": "c-1"})");
    // The headers arrive and only the body stalls. The request was delivered by then, which makes
    // this an AnswerError and not a TransportError.
    r.stall_after_headers = std::chrono::seconds(20);
    return r;
  });
  http.on("POST", "/cut", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(R"({"id": "c-1", "account_email": "a@b"})");
    // The connection closes after five bytes, in the middle of the object.
    r.close_after_bytes = 5;
    return r;
  });
  const Credentials creds{.api_url = http.url(), .token = "t"};

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(hosted::request("POST", creds, "/stall", Json::object(), 0.4), hosted::AnswerError);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit sits a little under the 400 ms asked for, to allow for timer rounding; the
  // upper one is far below the 20 s stall.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(3));

  EXPECT_THROW(hosted::request("POST", creds, "/cut", Json::object(), 5.0), hosted::AnswerError);
}

// A server that drips its answer a byte every 300 ms never lets a single wait time out: the
// request's time-out bounds the whole exchange all the same.
TEST_F(HostedClient, ADrippingAnswerEndsAtTheRequestsDeadline) {
  HttpServer http;
  http.on("POST", "/drip", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(R"({"id": "c-1", "account_email": "a@b"})");
    r.drip_interval = std::chrono::milliseconds(300);
    return r;
  });
  const Credentials creds{.api_url = http.url(), .token = "t"};
  const auto start = std::chrono::steady_clock::now();
  try {
    // With a byte every 300 ms, about six have come when the 2 s are over. A limit on each single
    // wait would start afresh with every byte.
    hosted::request("POST", creds, "/drip", Json::object(), 2.0);
    ADD_FAILURE() << "the dripping answer was waited for to its end";
  } catch (const hosted::AnswerError& e) {
    // timed_out() tells a passed deadline from an answer that is broken in itself.
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));  // the whole answer would take 12 s
}

}  // namespace client_test
