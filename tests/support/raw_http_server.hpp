#pragma once
// A loopback HTTP/1.1 listener that keeps every request exactly as it arrived on the wire
// (header order, spelling and white space included), for tests of what a client sends, and
// answers each one with fixed bytes. One connection at a time; HttpServer is the general
// server.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct RawHttpRequest {
  std::string head{};  // request line and header lines, each ending "\r\n", without the blank line
  std::string body{};  // the Content-Length bytes after the blank line

  // "POST /api/x HTTP/1.1"
  std::string request_line() const;
  // The header lines in the order sent, without their "\r\n".
  std::vector<std::string> header_lines() const;
};

class RawHttpServer {
 public:
  // `response` is written back as it stands after each request, then the connection is closed.
  explicit RawHttpServer(std::string response =
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                             "Content-Type: application/json\r\nConnection: close\r\n\r\n{}");
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<RawHttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing_support
