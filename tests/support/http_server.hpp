#pragma once
// A loopback HTTP(S) server for tests, on cpp-httplib. httplib itself stays inside
// http_server.cpp, so including this header costs little.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing_support {

struct HttpRequest {
  std::string method{};
  std::string path{};                                          // decoded path, without the query
  std::string target{};                                        // the request target as sent (path and query, undecoded)
  std::string query{};                                         // raw query after '?', "" when none
  std::vector<std::pair<std::string, std::string>> headers{};  // as received
  std::vector<std::pair<std::string, std::string>> params{};   // decoded query parameters
  std::string body{};
  std::string remote_addr{};

  // First header of that name (names compare case-insensitively), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  // First query parameter of that name, or nullopt.
  std::optional<std::string> param(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body{};  // any bytes (not UTF-8 included), sent as they are
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Misbehaviour: after the status line and headers (Content-Length announces the whole
  // body), wait this long before the body (cut short when the server stops) ...
  std::chrono::milliseconds stall_after_headers{0};
  // ... and then send only this many bytes of the body and close the connection.
  std::optional<std::size_t> close_after_bytes{};
  // Send the body one byte at a time with this pause before each (a server that drips its
  // answer, so that no single wait for data is long); zero sends it at once.
  std::chrono::milliseconds drip_interval{0};

  static HttpResponse json(std::string body, int status = 200);
  static HttpResponse text(std::string body, int status = 200);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // must be a loopback address
  // Serve HTTPS with a fresh self-signed certificate for `address` (IP subjectAltName);
  // clients trust it through cert_path().
  bool tls = false;
};

// Listens on a free port of a loopback address from construction until destruction (or stop()),
// serving in its own threads. Handlers can be added at any time; every request is recorded,
// matched or not, before its handler runs. Unmatched requests get 404; a handler that throws
// gives 500 with the exception text as body.
//
//   HttpServer http;
//   http.on("GET", "/v1/nodes", [](const HttpRequest&) { return HttpResponse::json(R"([])"); });
//   http.on_json("POST", "/v1/events/*", R"({"ok": true})", 201);
//   ... code under test talks to http.url() ...
//   EXPECT_EQ(http.requests().at(0).header("Authorization"), "Bearer t0ken");
class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `method` is an HTTP method or "*" for any (a GET handler also serves HEAD). `path_pattern` is
  // an exact path, or a prefix when it ends in '*' ("/api/*" matches "/api/x/y"). When several
  // handlers match, the one added last wins, so a test can override a default.
  void on(const std::string& method, const std::string& path_pattern, HttpHandler handler);
  // Answers with `json_body` as application/json and the given status.
  void on_json(const std::string& method, const std::string& path_pattern, std::string json_body, int status = 200);

  const std::string& host() const;
  int port() const;
  // "http://127.0.0.1:<port>" (https when tls).
  std::string url() const;
  // The PEM certificate of a tls server (its own CA); empty path otherwise.
  std::filesystem::path cert_path() const;

  std::vector<HttpRequest> requests() const;
  size_t request_count() const;
  void clear_requests();
  // Waits until at least `n` requests have been recorded; false on timeout.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops listening and joins the server threads; idempotent (the destructor calls it).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_{};
};

}  // namespace corvane::testing_support
