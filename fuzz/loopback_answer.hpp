/*
 * Opens a listening socket in the constructor and hands it to one detached thread that takes
 * connections one at a time: it reads a whole request, builds the reply and closes the connection.
 * The fuzz target calls set() before it sends a request to url(). The mutex guards just the status
 * and body, the state that both threads use.
 */
#pragma once
// A loopback HTTP server for the fuzz targets of HTTP answers: every request, whatever it asks,
// is answered with the status and body set last, then the connection is closed. The answers go
// through the real HTTP client, so the targets read them exactly as the commands do.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace fuzz_support {

class LoopbackAnswer {
 public:
  LoopbackAnswer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still zero, so bind() picks a free port and getsockname() writes it back into
    // `addr`.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // The thread keeps `this` and its loop has no exit, so the object must live until the process
    // ends.
    std::thread([this] { serve(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(int status, std::string_view body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_.assign(body);
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[8192];
    size_t head_end = std::string::npos;
    // The blank line may be split between two reads, so the search runs over all bytes received so
    // far.
    while (head_end == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      head_end = request.find("\r\n\r\n");
    }
    size_t length = 0;
    // A match after head_end would be body text and is ignored; 16 is the length of
    // "Content-Length: ". Without the header the body counts as empty.
    if (const size_t at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
    }
    while (request.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string reply;
    {
      // The lock ends before sending, so a slow client cannot hold up set().
      std::lock_guard lock(mutex_);
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\nConnection: close\r\n\r\n" + body_;
    }
    // send() may take only part of the reply; MSG_NOSIGNAL turns a closed peer into an error
    // return instead of SIGPIPE.
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = ::send(client, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
};

}  // namespace fuzz_support
