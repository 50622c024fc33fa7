/*
 * Exercises the provider JSON calls, and the raw HTTP request beneath them, against servers that
 * run inside the test process. A typical test installs handlers on a local server, makes a call to
 * that server's URL, and checks both ends: the value or exception the caller gets, and the request
 * the server recorded. Failures of the JSON layer are caught through expect_api_error as
 * ProviderApiError, while the tests of the raw layer expect HttpAnswerError or HttpTransportError.
 * The last test checks percent-encoding alone and needs no server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "providers/base/api_http.hpp"
#include "support/http_server.hpp"
#include "support/raw_http_server.hpp"

namespace http_test {

namespace pv = corvane::providers;
using corvane::common::Json;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;

namespace {

// Runs `call` and returns the ProviderApiError it throws (fails the test when it throws none).
template <class F>
pv::ProviderApiError expect_api_error(F&& call) {
  // Only ProviderApiError is caught; another exception type leaves the helper and fails the test
  // as unexpected.
  try {
    call();
  } catch (const pv::ProviderApiError& e) {
    return e;
  }
  // ADD_FAILURE is used because FAIL() contains a bare return, which does not compile in a
  // function that returns a value.
  ADD_FAILURE() << "no ProviderApiError thrown";
  // The failure is already recorded, so this empty error only lets the caller's remaining checks
  // run.
  return pv::ProviderApiError("", std::nullopt, "");
}

}  // namespace

// A body that is empty or only white space gives JSON null instead of a parse error, even with
// status 200. Arrays and bare strings are accepted as well as objects.
TEST(HttpGetJson, ParsesAnySuccessfulJsonAnswer) {
  struct Case {
    std::string body;
    int status;
    Json expected;
  } cases[] = {
      {R"({"data": [{"id": "i-1"}], "n": 2})", 200, Json::parse(R"({"data": [{"id": "i-1"}], "n": 2})")},
      {R"([1, 2.5, "x"])", 200, Json::parse(R"([1, 2.5, "x"])")},
      {"\"text\"", 201, Json("text")},
      {"", 200, Json(nullptr)},
      {"  \n", 204, Json(nullptr)},
  };
  HttpServer http;
  for (const auto& c : cases) {
    // Each round registers the same route again, so the expectations hold only if the latest
    // registration wins.
    http.on_json("GET", "/v1/instances", c.body, c.status);
    EXPECT_EQ(pv::http_get_json(http.url() + "/v1/instances", {.headers = {{"X-API-KEY", "k"}}, .provider = "p"}),
              c.expected)
        << c.body;
  }
  // Index 0 is the request of the first case. All rounds send the same method and headers, so one
  // is enough to look at.
  const HttpRequest sent = http.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("X-API-KEY"), "k");
  EXPECT_EQ(sent.header("Accept"), "application/json");
}

// The body becomes the message verbatim, whether it is JSON or plain text, and what() joins
// provider, status and body: the third case ends in "API error 500: internal trouble".
TEST(HttpGetJson, ErrorStatusCarriesStatusAndBody) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {404, R"({"error": "instance not found"})"},
      {409, R"({"code": "ALREADY_IN_USE"})"},
      {500, "internal trouble"},
      {302, ""},  // redirects are not followed
  };
  HttpServer http;
  for (const auto& c : cases) {
    // Capturing the case by reference is fine because the handler is called only within the same
    // loop round.
    http.on("GET", "/x", [&](const HttpRequest&) {
      HttpResponse r = HttpResponse::text(c.body, c.status);
      // Following this redirect would lead to another port and could not yield status 302, so the
      // status check below shows that it was left alone.
      if (c.status == 302) r.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
      return r;
    });
    const auto e = expect_api_error([&] { pv::http_get_json(http.url() + "/x", {.provider = "kestrane"}); });
    EXPECT_EQ(e.provider(), "kestrane");
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.message(), c.body);
    EXPECT_EQ(std::string(e.what()), "kestrane API error " + std::to_string(c.status) + ": " + c.body);
  }
  // Four cases and four requests: an error status, 500 included, is not retried.
  EXPECT_EQ(http.request_count(), 4u);
}

TEST(HttpGetJson, TransportFailuresHaveNoStatus) {
  // A port that nobody listens on any more.
  std::string dead_url;
  {
    // The URL is copied out before the closing brace destroys the server, which frees the port.
    HttpServer gone;
    dead_url = gone.url() + "/v1";
  }
  const auto refused = expect_api_error([&] { pv::http_get_json(dead_url, {.provider = "vast"}); });
  // No HTTP answer arrived, so the status is an empty optional rather than zero or some reserved
  // number.
  EXPECT_FALSE(refused.status().has_value());
  EXPECT_NE(std::string(refused.what()).find("vast API error: GET request failed"), std::string::npos)
      << refused.what();

  // A 200 answer that is not JSON.
  HttpServer http;
  http.on("GET", "/html", [](const HttpRequest&) { return HttpResponse::text("<html>maintenance</html>"); });
  const auto not_json = expect_api_error([&] { pv::http_get_json(http.url() + "/html", {.provider = "vast"}); });
  // The exchange itself succeeded, yet status() stays empty and the 200 appears only in the
  // message. Code that branches on status() therefore sees an unreadable answer the same way as a
  // failed connection.
  EXPECT_FALSE(not_json.status().has_value());
  EXPECT_NE(not_json.message().find("answer is not JSON (HTTP 200)"), std::string::npos) << not_json.what();
}

TEST(HttpGetJson, SlowServerTimesOut) {
  HttpServer http;
  http.on("GET", "/slow", [](const HttpRequest&) {
    // The pause is well over the time-out of 1 second, so a slow machine cannot turn the expected
    // time-out into an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return HttpResponse::json("{}");
  });
  const auto e =
      expect_api_error([&] { pv::http_get_json(http.url() + "/slow", {.provider = "zelvora", .timeout = 1}); });
  EXPECT_FALSE(e.status().has_value());
  EXPECT_NE(e.message().find("GET request timed out after 1 seconds"), std::string::npos) << e.what();
}

TEST(HttpJson, SendsMethodHeadersAndJsonBody) {
  HttpServer http;
  // The handler sends back the method and body it received, so the parsed answer shows what went
  // over the wire.
  http.on("*", "/instances/*", [](const HttpRequest& r) {
    return HttpResponse::json(Json{{"method", r.method}, {"body", r.body}}.dump());
  });
  struct Case {
    std::string method;
    // No body and an empty object are different: nullopt sends no bytes and no Content-Type, while
    // Json::object() sends "{}" with one.
    std::optional<Json> body;
    std::string sent_body;
  } cases[] = {
      {"POST", Json::object(), "{}"},
      {"PUT", Json{{"image", "img:1"}, {"env", {{"A", "1"}}}}, R"({"image": "img:1", "env": {"A": "1"}})"},
      {"DELETE", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Empties the log so that index 0 below is the request of this round.
    http.clear_requests();
    const Json answer = pv::http_json(
        http.url() + "/instances/i-1",
        {.method = c.method, .headers = {{"Authorization", "Bearer t"}}, .body = c.body, .provider = "vast"});
    EXPECT_EQ(answer["method"], c.method);
    // The body is compared as text, so the key order and the blanks after colons and commas are
    // part of the expectation.
    EXPECT_EQ(answer["body"], c.sent_body);
    const HttpRequest sent = http.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer t");
    EXPECT_EQ(sent.header("Content-Type"), c.body ? std::optional<std::string>("application/json") : std::nullopt)
        << c.method;
  }
}

TEST(HttpJson, ErrorsNeverShowCredentials) {
  // The server echoes everything it got, credentials included, in its error body.
  HttpServer http;
  http.on("*", "/*", [](const HttpRequest& r) {
    // The target includes the query string, so the key comes back twice: once from the URL and
    // once from its header.
    std::string echo = "bad credentials: " + r.target;
    for (const auto& [name, value] : r.headers) echo += " " + name + "=" + value;
    return HttpResponse::text(echo, 401);
  });
  const std::string key = "sk-live-9f8e7d6c";
  const std::string token = "tok-12345678";
  const auto e = expect_api_error([&] {
    pv::http_json(http.url() + "/v1/offers?api_key=" + key + "&page=2",
                  {.method = "POST",
                   .headers = {{"X-API-KEY", key}, {"Authorization", "Bearer " + token}},
                   .body = Json::object(),
                   .provider = "kestrane"});
  });
  EXPECT_EQ(e.status(), 401);
  const std::string text = e.what();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  // The token is searched for without its "Bearer " prefix, so it must be gone itself, not just
  // the full header value.
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // Both what() and message() are checked, since a caller may log either one.
  EXPECT_EQ(e.message().find(key), std::string::npos);
  EXPECT_NE(text.find("page=2"), std::string::npos) << text;  // other parts of the body stay

  // Refused before anything is sent: a header or method that would split the request.
  http.clear_requests();
  // Such input gives std::invalid_argument, not ProviderApiError, so a handler for provider errors
  // alone does not cover it.
  EXPECT_THROW(pv::http_json(http.url() + "/x", {.method = "GET\r\nX: y", .provider = "p"}), std::invalid_argument);
  EXPECT_THROW(pv::http_get_json(http.url() + "/x", {.headers = {{"X-API-KEY", "k\r\nEvil: 1"}}}),
               std::invalid_argument);
  EXPECT_EQ(http.request_count(), 0u);
}

// ---- The raw request underneath ----

TEST(HttpRequest, SendsOnlyTheGivenHeadersInOrder) {
  // This server keeps the header lines as received, so a header added by the HTTP library, or a
  // changed order, would show up in the comparisons below.
  corvane::testing_support::RawHttpServer raw;
  // The body starts with a NUL byte, so the explicit length 4 is needed; without it the string
  // would be empty.
  corvane::http::http_request({.method = "POST",
                               .url = raw.url() + "/a/b?q=1",
                               .headers = {{"X-Second", "2"}, {"Authorization", "Bearer "}, {"X-Third", "3"}},
                               .body = std::string("\x00\xff{}", 4)});
  corvane::http::http_request({.method = "POST", .url = raw.url() + "/empty"});
  corvane::http::http_request({.method = "GET", .url = raw.url() + "/get", .headers = {{"Accept", "text/plain"}}});
  const auto sent = raw.requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::string host = "Host: " + raw.url().substr(7);
  EXPECT_EQ(sent[0].request_line(), "POST /a/b?q=1 HTTP/1.1");
  EXPECT_EQ(sent[0].header_lines(), (std::vector<std::string>{host, "X-Second: 2", "Authorization: Bearer ",
                                                              "X-Third: 3", "Content-Length: 4"}));
  EXPECT_EQ(sent[0].body, std::string("\x00\xff{}", 4));
  // A POST without a body still announces a length of 0, while the GET below sends no
  // Content-Length at all.
  EXPECT_EQ(sent[1].header_lines(), (std::vector<std::string>{host, "Content-Length: 0"}));
  EXPECT_EQ(sent[2].header_lines(), (std::vector<std::string>{host, "Accept: text/plain"}));
}

// At this level a 410 is an ordinary result and not an exception; turning statuses into errors is
// left to the JSON layer.
TEST(HttpRequest, AnswersOfAnyStatusComeBackRaw) {
  HttpServer http;
  http.on("*", "/*", [](const HttpRequest& r) {
    // The length is given because the third byte is NUL and would otherwise cut the body to two
    // bytes.
    return HttpResponse::text(r.path == "/bytes" ? std::string("\xff\xfe\x00z", 4) : "gone",
                              r.path == "/bytes" ? 200 : 410);
  });
  const auto bytes = corvane::http::http_request({.method = "POST", .url = http.url() + "/bytes", .body = "x"});
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, std::string("\xff\xfe\x00z", 4));
  const auto gone = corvane::http::http_request({.url = http.url() + "/gone"});
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "gone");
}

TEST(HttpRequest, TimeOutIsPerWaitNotPerExchange) {
  HttpServer http;
  // Two pauses of 600 ms, each shorter than the 1 s time-out, make an exchange longer than it (the
  // margins leave room for a loaded machine and the sanitizer builds).
  http.on("GET", "/slow-start", [](const HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    HttpResponse r = HttpResponse::json(R"({"ok": true})");
    r.stall_after_headers = std::chrono::milliseconds(600);
    return r;
  });
  http.on("GET", "/stall", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(R"({"ok": true})");
    // The stall is far longer than the test may take, so only the client's own time-out can end
    // the wait.
    r.stall_after_headers = std::chrono::seconds(30);
    return r;
  });
  // About 1.2 s pass in total, over the limit of 1.0 s, and the call still succeeds because each
  // wait lasts only 0.6 s.
  EXPECT_EQ(corvane::http::http_request({.url = http.url() + "/slow-start", .timeout = 1.0}).body, R"({"ok": true})");

  const auto start = std::chrono::steady_clock::now();
  try {
    corvane::http::http_request({.url = http.url() + "/stall", .timeout = 1.0});
    ADD_FAILURE() << "no error";
  } catch (const corvane::http::HttpAnswerError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under 1 s to allow for timer granularity; the upper one shows
  // that the client did not sit out the stall.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(HttpRequest, FailureKinds) {
  HttpServer http;
  http.on("GET", "/cut", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(R"({"a": "long enough"})");
    // The connection closes before the answer is complete. That is expected as HttpAnswerError,
    // while failing to connect, below, is HttpTransportError.
    r.close_after_bytes = 3;
    return r;
  });
  EXPECT_THROW(corvane::http::http_request({.url = http.url() + "/cut"}), corvane::http::HttpAnswerError);

  std::string dead;
  {
    HttpServer gone;
    dead = gone.url();
  }
  EXPECT_THROW(corvane::http::http_request({.url = dead}), corvane::http::HttpTransportError);
  // An empty URL, a missing scheme and a scheme other than http or https are reported like a
  // failed connection, so callers need no separate handling.
  for (const std::string url : {"", "no-scheme/x", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
    EXPECT_THROW(corvane::http::http_request({.url = url}), corvane::http::HttpTransportError) << url;
  }
  // Credentials travel over plain http to loopback hosts only; checked before connecting.
  for (const std::string url :
       {"http://192.0.2.1:9/x", "http://example.invalid/x?api_key=k", "http://127.0.0.1.nip.io/"}) {
    // The last host merely begins with the text of a loopback address, so a prefix comparison
    // would wrongly accept it. The message is checked because a failed connection would raise the
    // same exception type.
    const corvane::http::HttpExchange x{.url = url, .headers = {{"X-Api-Key", "k"}}};
    try {
      corvane::http::http_request(x);
      ADD_FAILURE() << url;
    } catch (const corvane::http::HttpTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("refusing to send credentials over plain http"), std::string::npos);
    }
  }
  // User information in the URL is a credential too (sent as Basic authorization).
  for (const std::string url :
       {"http://u:pw@192.0.2.1:9/x", "http://u@192.0.2.1:9/x", "http://u:pw@example.invalid/"}) {
    try {
      corvane::http::http_request({.url = url});
      ADD_FAILURE() << url;
    } catch (const corvane::http::HttpTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("refusing to send credentials over plain http"), std::string::npos) << url;
    }
  }
  // The 404 comes from the server, which has no such route. Getting it proves that the request was
  // sent and not refused, for a numeric loopback host here and for localhost below.
  EXPECT_EQ(
      corvane::http::http_request({.url = "http://u:pw@127.0.0.1:" + std::to_string(http.port()) + "/none"}).status,
      404);
  EXPECT_EQ(corvane::http::http_request({.url = "http://localhost:" + std::to_string(http.port()) + "/none",
                                         .headers = {{"Authorization", "Bearer t"}}})
                .status,
            404);
}

TEST(HttpRequest, VerifiesTlsPeers) {
  HttpServer https(corvane::testing_support::HttpServerOptions{.tls = true});
  https.on_json("GET", "/v1", R"({"tls": true})");
  EXPECT_THROW(corvane::http::http_request({.url = https.url() + "/v1"}), corvane::http::HttpTransportError);
  // The count of zero shows that the peer is verified before the request goes out, so no header or
  // body reaches an unverified server.
  EXPECT_EQ(https.request_count(), 0u);
  // Naming the server's own certificate as the CA file makes the same request succeed.
  EXPECT_EQ(corvane::http::http_request({.url = https.url() + "/v1", .ca_file = https.cert_path().string()}).body,
            R"({"tls": true})");
}

// Encoding "/" and "?" keeps a value inside its segment: "a/b?c" becomes "a%2Fb%3Fc". Dots are
// unreserved, but "." and ".." are encoded because URL handling would resolve them as path steps;
// "..." has no such meaning and stays. Non-ASCII text is encoded byte by byte.
TEST(PathSegment, EncodesEverythingButUnreservedCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"c-42", "c-42"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"A_z.0~", "A_z.0~"},
      {"sp ace#%", "sp%20ace%23%25"},
      {"\xc3\xa9", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::http::path_segment(c.in), c.out) << c.in;
}

}  // namespace http_test
