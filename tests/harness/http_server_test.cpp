/*
 * Drives the HttpServer helper with real httplib clients over loopback connections. The tests
 * register handlers on a server that is already listening once constructed, send requests to the
 * port it reports, then check both the client's response and the server's own record of the
 * request. They also cover handler precedence, exceptions thrown in handlers, waiting for requests
 * sent by another thread, shutdown, and TLS with certificate verification.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>

#include "support/http_server.hpp"

namespace corvane::testing_support::http_server_test {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, ServesHandlersAndRecordsRequests) {
  HttpServer http;
  EXPECT_EQ(http.host(), "127.0.0.1");
  EXPECT_EQ(http.url(), "http://127.0.0.1:" + std::to_string(http.port()));
  http.on("POST", "/v1/echo", [](const HttpRequest& r) {
    HttpResponse out = HttpResponse::json("{\"got\": \"" + r.body + "\"}", 201);
    // The lookup uses lower case while the client sends X-Token, so header names must match
    // regardless of case; "none" would show up if they did not.
    out.headers.emplace_back("X-Seen", r.header("x-token").value_or("none"));
    return out;
  });
  // The star has to match across slashes: /v1/items/42/detail below is answered by this pattern.
  http.on_json("GET", "/v1/items/*", R"({"items": []})");

  httplib::Client client(http.host(), http.port());
  auto post = client.Post("/v1/echo?a=1&b=two%20words", {{"X-Token", "t0ken"}}, "hello", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, R"({"got": "hello"})");
  EXPECT_EQ(post->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(post->get_header_value("X-Seen"), "t0ken");

  auto get = client.Get("/v1/items/42/detail");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"items": []})");

  // The path has a handler, but only for POST, so a DELETE counts as unmatched and gets 404.
  auto missing = client.Delete("/v1/echo");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/echo");
  // The query is recorded as sent, still percent-encoded; param() decodes, turning two%20words
  // into "two words".
  EXPECT_EQ(reqs[0].query, "a=1&b=two%20words");
  EXPECT_EQ(reqs[0].param("b"), "two words");
  EXPECT_EQ(reqs[0].header("X-TOKEN"), "t0ken");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(reqs[1].path, "/v1/items/42/detail");
  EXPECT_EQ(reqs[2].method, "DELETE");  // unmatched requests are recorded too
  EXPECT_EQ(reqs[2].header("missing"), std::nullopt);

  http.clear_requests();
  EXPECT_EQ(http.request_count(), 0u);
}

TEST(HttpServer, LaterHandlersWinAndFailuresBecome500) {
  HttpServer http;
  // Atomic because the handler runs on a server thread while the test thread blocks in the client
  // call and later reads the count.
  std::atomic<int> calls{0};
  // Registered first on purpose: it matches every request below, so if the earliest match won,
  // /special would return "default".
  http.on("*", "/*", [&](const HttpRequest&) {
    ++calls;
    return HttpResponse::text("default");
  });
  http.on("GET", "/special", [](const HttpRequest&) { return HttpResponse::text("special"); });
  http.on("GET", "/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("kaput"); });

  httplib::Client client(http.host(), http.port());
  EXPECT_EQ(client.Get("/special")->body, "special");
  EXPECT_EQ(client.Put("/other", "x", "text/plain")->body, "default");
  auto boom = client.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_NE(boom->body.find("kaput"), std::string::npos);
  // Of the three requests only the PUT to /other falls through to the catch-all. /boom must not be
  // retried there after its handler throws.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, WaitsForRequestsFromOtherThreadsAndStopsPromptly) {
  // Taken before the inner scope so that the time the server's destructor needs counts towards the
  // limit checked at the end.
  auto start = std::chrono::steady_clock::now();
  {
    HttpServer http;
    http.on_json("POST", "/hook", "{}");
    std::thread sender([port = http.port()] {
      // The pause makes it likely that the wait below starts before any request has arrived and
      // really has to block.
      std::this_thread::sleep_for(50ms);
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.Post("/hook", "1", "application/json");
      client.Post("/hook", "2", "application/json");
    });
    // Ten seconds is only an upper bound, as the wait ends once two requests are in. A non-fatal
    // EXPECT matters here: returning early would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_TRUE(http.wait_for_requests(2, 10s));
    // No third request is ever sent, so this has to run into its timeout and report false.
    EXPECT_FALSE(http.wait_for_requests(3, 20ms));
    sender.join();
    // The order is fixed because the sender issues its second POST only after the first call has
    // returned.
    EXPECT_EQ(http.requests().at(1).body, "2");
  }
  // Closing with a kept-alive connection must not hang the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpServer, ServesHttpsWithItsOwnCertificate) {
  HttpServer https({.address = "127.0.0.5", .tls = true});
  EXPECT_EQ(https.url(), "https://127.0.0.5:" + std::to_string(https.port()));
  https.on_json("GET", "/secure", R"({"tls": true})");
  httplib::SSLClient client(https.host(), https.port());
  // Makes the server's own certificate the trust anchor, so verification can stay on.
  client.set_ca_cert_path(https.cert_path().c_str());
  client.enable_server_certificate_verification(true);
  auto r = client.Get("/secure");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, R"({"tls": true})");

  // The counterpart without that certificate: the handshake must fail and give an empty result,
  // which shows that the success above depended on cert_path().
  httplib::SSLClient untrusting(https.host(), https.port());
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/secure"));
}

}  // namespace
}  // namespace corvane::testing_support::http_server_test
