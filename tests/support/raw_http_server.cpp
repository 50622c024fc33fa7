/*
 * Listens on a loopback port and serves connections one after another on a background thread. The
 * constructor sets up the stop pipe and the socket before it starts the thread; run() accepts a
 * connection and serve() reads one request, records it and sends the fixed response. The list of
 * requests is shared with the test's thread and guarded by mu. The destructor wakes the thread
 * through the pipe and joins it before closing the descriptors it polls.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvane::testing_support {

namespace {

// Changes ASCII letters only, whatever the locale, which is enough to compare header names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Content-Length of a request head, 0 when absent.
size_t content_length(const std::string& head) {
  // The search starts at the first "\r\n", so the request line is never taken for a header. The
  // first matching header wins, and stoul skips the blank after the colon: "content-length: 12"
  // gives 12.
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length") {
      return static_cast<size_t>(std::stoul(line.substr(colon + 1)));
    }
  }
  return 0;
}

}  // namespace

std::string RawHttpRequest::request_line() const { return head.substr(0, head.find("\r\n")); }

std::vector<std::string> RawHttpRequest::header_lines() const {
  std::vector<std::string> lines;
  size_t pos = head.find("\r\n");
  // The size check stops at the final "\r\n" instead of adding an empty line. For "GET /
  // HTTP/1.1\r\nHost: a\r\n" (25 bytes) pos goes from 14 to 23, and 23 + 2 is no longer below 25.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end;
  }
  return lines;
}

struct RawHttpServer::Impl {
  std::string response;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RawHttpRequest> requests;

  // Waits until `fd` is readable; false when the server stops or 10 s pass.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, 10000);
      if (n < 0 && errno == EINTR) continue;
      // A stop request wins even when fd has data. A hang-up or error counts as readable, so that
      // the following recv reports it.
      return n > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
  }

  void serve(int fd) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t need = 0;
    for (;;) {
      // For "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" head_end is 34 and need is 2, so the
      // request is complete at 34 + 4 + 2 = 40 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
      if (!wait_readable(fd)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A request cut short is neither recorded nor answered.
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        need = content_length(data.substr(0, head_end + 2));
      }
    }
    RawHttpRequest r{.head = data.substr(0, head_end + 2), .body = data.substr(head_end + 4, need)};
    {
      // Recorded before the response goes out, so a client that has its answer can already find
      // its request in requests().
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
    }
    size_t done = 0;
    while (done < response.size()) {
      // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

RawHttpServer::RawHttpServer(std::string response) : impl_(std::make_unique<Impl>()) {
  impl_->response = std::move(response);
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  // The thread uses the heap object directly, which outlives it because the destructor joins
  // first.
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->run(); });
}

RawHttpServer::~RawHttpServer() {
  // The byte is never read, so the pipe stays readable and ends both a wait inside serve() and the
  // poll in run() after it.
  const char c = 'x';
  (void)!::write(impl_->stop_pipe[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RawHttpRequest> RawHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace corvane::testing_support
