// The HTTP listener behind the metrics endpoint. Built as a loadable module (see
// exporter/listener/http_listener_abi.hpp): the endpoint's own rules (targets, methods, the token) live in
// server.cpp; this file only reads requests and writes answers.
//
// One thread accepts connections and reads their request heads, all at once and without blocking,
// each within a total deadline; only a connection whose whole request has arrived goes to one of
// the worker threads, which calls the handler and writes what the socket takes at once; the rest
// of an answer is written by one writer thread that serves every such connection as its client
// reads, each within the answer deadline. So clients that send or read slowly (or not at all)
// hold neither a worker nor a scrape behind them; when too many of them wait, the one waiting
// longest is dropped, those that have sent nothing first. stop() ends the accept loop, drops every
// connection not yet answered, cuts off answers still being written and waits for the handlers in
// progress.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exporter/listener/http_listener_abi.hpp"
#include "exporter/listener/request_head.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::exporter::listener::HeadVerdict;
using corvane::exporter::listener::RequestHead;

// A request head larger than this is refused (431).
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Connections still sending their request; beyond this the one that started first is dropped.
constexpr size_t kMaxPending = 512;
// Complete requests waiting for a worker; beyond this new ones are dropped.
constexpr size_t kMaxQueued = 1024;
// Answers being written to clients that read slowly; beyond this the one written longest is cut
// off (each may hold an exposition that has been rendered anew since).
constexpr size_t kMaxWriting = 64;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// The status line and headers of an answer whose body has `body_size` bytes (none without a
// content type).
std::string render_head(int status, const char* content_type, const char* www_authenticate, size_t body_size) {
  if (status < 100 || status > 999) status = 500;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (content_type != nullptr) out += std::string("Content-Type: ") + content_type + "\r\n";
  if (www_authenticate != nullptr) out += std::string("WWW-Authenticate: ") + www_authenticate + "\r\n";
  out += "Content-Length: " + std::to_string(content_type != nullptr ? body_size : 0) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string render_answer(int status, const char* content_type, const char* www_authenticate, const char* body,
                          size_t body_size) {
  if (body == nullptr) body_size = 0;
  std::string out = render_head(status, content_type, www_authenticate, body_size);
  if (content_type != nullptr && body != nullptr) out.append(body, body_size);
  return out;
}

// A connection still sending its request.
struct Pending {
  int fd = -1;
  Clock::time_point started;
  Clock::time_point deadline;       // the whole request by then
  Clock::time_point idle_deadline;  // the next byte by then
  std::string received;
  bool head_done = false;
  bool draining = false;  // answered with an error; what the client still sends is read and dropped
  size_t drained = 0;
  RequestHead head;
  size_t request_size = 0;  // head and body, once the head is known
};

// A connection whose request has arrived.
struct Job {
  int fd = -1;
  RequestHead head;
};

struct Listener {
  CorvaneHttpHandler handler = nullptr;
  void* handler_context = nullptr;
  std::chrono::seconds idle_timeout{5};
  std::chrono::seconds request_deadline{10};
  std::chrono::seconds answer_deadline{30};
  size_t max_payload = 64 * 1024;
  size_t workers = 1;

  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable work_cv;
  std::deque<Job> queue;  // guarded by mutex
  bool closing = false;   // guarded by mutex: workers end once the queue is emptied

  // Answers handed from the workers to the writer thread, which wakes on writer_wake_fd.
  int writer_wake_fd = -1;
  std::mutex writing_mutex;
  std::vector<struct Writing> handed;  // guarded by writing_mutex

  ~Listener();
};

Listener* as_listener(void* listener) { return static_cast<Listener*>(listener); }

// Sends `bytes` without waiting: for the short error answers of the accept thread, which fit
// in an empty socket buffer. Whatever does not go out is dropped.
void send_now(int fd, const std::string& bytes) {
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What a worker sends: the answer's bytes, then a body lent by the handler (sent from where it
// lies, its owner held until the answer is written or given up).
struct Reply {
  std::string bytes;
  std::shared_ptr<void> lent;
  const char* body = nullptr;
  size_t body_size = 0;
  bool answered = false;
};

// An answer on its way to the client.
struct Writing {
  int fd = -1;
  Reply reply;
  size_t done = 0;                  // bytes of reply.bytes and then of the body sent
  Clock::time_point deadline;       // the whole answer by then
  Clock::time_point idle_deadline;  // the client's next read by then
};

Listener::~Listener() {
  for (Writing& w : handed) close_fd(w.fd);
  close_fd(listen_fd);
  close_fd(wake_fd);
  close_fd(writer_wake_fd);
}

enum class Sent { all, more, failed };

// Sends what the socket takes now.
Sent send_some(const Listener& l, Writing& w) {
  const Reply& r = w.reply;
  const size_t total = r.bytes.size() + r.body_size;
  while (w.done < total) {
    iovec parts[2];
    int count = 0;
    if (w.done < r.bytes.size()) {
      parts[count++] = {const_cast<char*>(r.bytes.data()) + w.done, r.bytes.size() - w.done};
    }
    const size_t body_done = w.done > r.bytes.size() ? w.done - r.bytes.size() : 0;
    if (r.body_size > body_done) parts[count++] = {const_cast<char*>(r.body) + body_done, r.body_size - body_done};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(w.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      w.done += static_cast<size_t>(n);
      w.idle_deadline = Clock::now() + l.idle_timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::more;
    return Sent::failed;
  }
  return Sent::all;
}

// The end of an answer: written whole (the client then sees its end) or given up.
void finish_writing(Writing& w) {
  ::shutdown(w.fd, SHUT_WR);
  close_fd(w.fd);
  w.fd = -1;
  w.reply = Reply{};  // lets go of a lent body
}

// The writer thread: writes the answers that did not go out at once, each as its client reads,
// until the answer deadline or the idle time-out; ends when the listener stops.
void writer_loop(Listener& l) {
  std::vector<Writing> active;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(l.writing_mutex);
      for (Writing& w : l.handed) active.push_back(std::move(w));
      l.handed.clear();
    }
    if (l.stopping.load()) break;
    const auto now = Clock::now();
    for (Writing& w : active) {
      if (now >= w.deadline || now >= w.idle_deadline) finish_writing(w);
    }
    std::erase_if(active, [](const Writing& w) { return w.fd < 0; });
    while (active.size() > kMaxWriting) {
      auto oldest = std::min_element(active.begin(), active.end(),
                                     [](const Writing& a, const Writing& b) { return a.deadline < b.deadline; });
      finish_writing(*oldest);
      active.erase(oldest);
    }
    auto next = now + std::chrono::seconds(60);
    for (const Writing& w : active) next = std::min({next, w.deadline, w.idle_deadline});
    fds.clear();
    fds.push_back({l.writer_wake_fd, POLLIN, 0});
    for (const Writing& w : active) fds.push_back({w.fd, POLLOUT, 0});
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms, 1, 60000)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(l.writer_wake_fd, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Writing& w = active[i - 1];
      if (send_some(l, w) != Sent::more) finish_writing(w);
    }
    std::erase_if(active, [](const Writing& w) { return w.fd < 0; });
  }
  for (Writing& w : active) close_fd(w.fd);
}

void wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void reply(void* context, const CorvaneHttpAnswer* answer) {
  if (answer == nullptr) return;
  // The owner of a body lent to the listener, released when the last holder lets go.
  std::shared_ptr<void> lent;
  if (answer->release_body != nullptr) {
    try {
      lent = std::shared_ptr<void>(answer->body_owner, answer->release_body);
    } catch (...) {
      return;  // released already (shared_ptr calls the deleter when it cannot keep the owner)
    }
  }
  auto* r = static_cast<Reply*>(context);
  if (r == nullptr || r->answered) return;
  try {
    if (lent && answer->content_type != nullptr && answer->body != nullptr) {
      // A lent body is sent from where it lies, without a copy; its owner is held until then.
      r->bytes = render_head(answer->status, answer->content_type, answer->www_authenticate, answer->body_size);
      r->lent = std::move(lent);
      r->body = answer->body;
      r->body_size = answer->body_size;
    } else {
      r->bytes = render_answer(answer->status, answer->content_type, answer->www_authenticate, answer->body,
                               answer->body_size);
    }
    r->answered = true;
  } catch (...) {
  }
}

// Answers one request: what the socket takes at once is sent here, the rest by the writer thread.
void serve_job(Listener& l, Job& job) {
  Writing w;
  const CorvaneHttpRequest request{job.head.method.c_str(), job.head.target.c_str(),
                                   job.head.authorization ? job.head.authorization->c_str() : nullptr};
  l.handler(l.handler_context, &request, &w.reply, reply);
  if (!w.reply.answered) w.reply.bytes = render_answer(500, nullptr, nullptr, nullptr, 0);
  if (l.stopping.load()) return;
  const auto now = Clock::now();
  w.deadline = now + l.answer_deadline;
  w.idle_deadline = now + l.idle_timeout;
  w.fd = std::exchange(job.fd, -1);
  if (send_some(l, w) != Sent::more) return finish_writing(w);
  std::lock_guard lock(l.writing_mutex);
  l.handed.push_back(std::move(w));
  wake(l.writer_wake_fd);
}

void worker_loop(Listener& l) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(l.mutex);
      l.work_cv.wait(lock, [&] { return !l.queue.empty() || l.closing; });
      if (l.queue.empty()) return;
      job = std::move(l.queue.front());
      l.queue.pop_front();
    }
    // A stopping listener answers nothing more that had to wait for a worker.
    if (!l.stopping.load()) {
      try {
        serve_job(l, job);
      } catch (...) {
      }
    }
    close_fd(job.fd);
  }
}

// After an error answer: the rest of what the client sends is read and dropped for a short
// while, so that closing does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kDrainTime{2};
constexpr size_t kMaxDrained = 1 << 20;

bool answer_error(Pending& p, int status) {
  send_now(p.fd, render_answer(status, nullptr, nullptr, nullptr, 0));
  ::shutdown(p.fd, SHUT_WR);
  p.draining = true;
  p.deadline = std::min(p.deadline, Clock::now() + kDrainTime);
  return true;
}

// Reads what a pending connection has sent. Returns false when the connection is done with
// (closed, answered with an error, or handed to a worker).
bool read_pending(Listener& l, Pending& p) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;  // the client gave up
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (p.draining) {
      p.drained += static_cast<size_t>(n);
      if (p.drained > kMaxDrained) return false;
      continue;
    }
    p.idle_deadline = Clock::now() + l.idle_timeout;
    p.received.append(buffer, static_cast<size_t>(n));
    if (!p.head_done) {
      const auto parse = corvane::exporter::listener::parse_request_head(p.received, kMaxHeadBytes);
      switch (parse.verdict) {
        case HeadVerdict::incomplete:
          continue;
        case HeadVerdict::bad_request:
          return answer_error(p, 400);
        case HeadVerdict::too_large:
          return answer_error(p, 431);
        case HeadVerdict::bad_version:
          return answer_error(p, 505);
        case HeadVerdict::complete:
          break;
      }
      if (parse.head.transfer_encoding) {
        // Request bodies come with a length here; GET requests carry none.
        return answer_error(p, 501);
      }
      if (parse.head.content_length > l.max_payload) {
        return answer_error(p, 413);
      }
      p.head_done = true;
      p.head = parse.head;
      p.request_size = parse.size + static_cast<size_t>(parse.head.content_length);
    }
    if (p.received.size() >= p.request_size) {
      // The whole request (its body is read only so that closing does not reset the answer).
      std::lock_guard lock(l.mutex);
      if (l.queue.size() >= kMaxQueued) return false;
      l.queue.push_back(Job{p.fd, std::move(p.head)});
      p.fd = -1;
      l.work_cv.notify_one();
      return false;
    }
    if (p.received.size() > kMaxHeadBytes + l.max_payload) return false;
  }
}

// The connection to let go when room is needed: the one that has waited longest without sending
// anything, else the one that has been sending its request longest (none when `pending` is empty).
std::vector<Pending>::iterator oldest_pending(std::vector<Pending>& pending) {
  auto oldest = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->received.empty() && !it->draining && (oldest == pending.end() || it->started < oldest->started)) {
      oldest = it;
    }
  }
  if (oldest == pending.end()) {
    oldest = std::min_element(pending.begin(), pending.end(),
                              [](const Pending& a, const Pending& b) { return a.started < b.started; });
  }
  return oldest;
}

// How long the listening socket rests when no descriptor is free for a new connection and no
// waiting one can give its up: the socket stays readable, and looking at it again at once would
// only spin.
constexpr auto kNoDescriptorPause = std::chrono::milliseconds(200);

void accept_loop(Listener& l) {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};
  for (;;) {
    if (l.stopping.load()) break;
    const auto now = Clock::now();
    // Drop the connections past a deadline.
    for (auto& p : pending) {
      if (now >= p.deadline || now >= p.idle_deadline) {
        close_fd(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });
    auto next = now + std::chrono::seconds(60);
    for (const auto& p : pending) next = std::min({next, p.deadline, p.idle_deadline});
    const bool accepting = now >= accept_paused_until;
    if (!accepting) next = std::min(next, accept_paused_until);

    fds.clear();
    fds.push_back({l.wake_fd, POLLIN, 0});
    fds.push_back({l.listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms, 1, 60000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 || l.stopping.load()) break;

    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Pending& p = pending[i - 2];
      if (!read_pending(l, p)) {
        close_fd(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });

    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = ::accept4(l.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno != EMFILE && errno != ENFILE) break;  // EAGAIN, or trouble with this one client
          // No descriptor is free: a waiting connection gives its one up (a client that sends its
          // request keeps being served while idle ones pile up), else accepting rests a moment.
          if (!pending.empty()) {
            const auto oldest = oldest_pending(pending);
            close_fd(oldest->fd);
            pending.erase(oldest);
            continue;
          }
          accept_paused_until = Clock::now() + kNoDescriptorPause;
          break;
        }
        const auto at = Clock::now();
        Pending p;
        p.fd = fd;
        p.started = at;
        p.deadline = at + l.request_deadline;
        p.idle_deadline = at + l.idle_timeout;
        // A client usually sends its request with the connection: read it now, so that a flood
        // of new connections cannot push it out before it is looked at.
        if (!read_pending(l, p)) {
          close_fd(p.fd);
          continue;
        }
        if (pending.size() >= kMaxPending) {
          const auto oldest = oldest_pending(pending);
          close_fd(oldest->fd);
          pending.erase(oldest);
        }
        pending.push_back(std::move(p));
      }
    }
  }
  for (auto& p : pending) close_fd(p.fd);
}

void* create(CorvaneHttpHandler handler, void* handler_context, const CorvaneHttpListenerOptions* options) noexcept {
  if (handler == nullptr || options == nullptr) return nullptr;
  try {
    auto listener = std::make_unique<Listener>();
    listener->handler = handler;
    listener->handler_context = handler_context;
    if (options->socket_timeout_s > 0) listener->idle_timeout = std::chrono::seconds(options->socket_timeout_s);
    if (options->request_deadline_s > 0) {
      listener->request_deadline = std::chrono::seconds(options->request_deadline_s);
    }
    if (options->answer_deadline_s > 0) listener->answer_deadline = std::chrono::seconds(options->answer_deadline_s);
    listener->max_payload = options->max_payload;
    listener->workers = static_cast<size_t>(options->worker_threads > 0 ? options->worker_threads : 1);
    listener->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener->writer_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener->wake_fd < 0 || listener->writer_wake_fd < 0) return nullptr;
    return listener.release();
  } catch (...) {
    return nullptr;
  }
}

int bind(void* listener, const char* host, int port, int* bound_port) noexcept {
  Listener& l = *as_listener(listener);
  if (l.listen_fd >= 0) return EISCONN;
  if (port < 0 || port > 65535) return EINVAL;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host != nullptr && *host != '\0' ? host : nullptr, service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return EADDRNOTAVAIL;
  }
  int error = EADDRNOTAVAIL;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Address reuse only: SO_REUSEPORT would let a second listener share a busy port instead
    // of failing with "address in use".
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      error = errno;
      ::close(fd);
      continue;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
      error = errno;
      ::close(fd);
      continue;
    }
    l.listen_fd = fd;
    if (bound_port != nullptr) *bound_port = ntohs(bound.sin_port);
    error = 0;
    break;
  }
  ::freeaddrinfo(found);
  return error;
}

void listen(void* listener) noexcept {
  Listener& l = *as_listener(listener);
  if (l.listen_fd < 0 || l.stopping.load()) return;
  std::vector<std::thread> workers;
  std::thread writer;
  try {
    writer = std::thread([&l] { writer_loop(l); });
    for (size_t i = 0; i < l.workers; ++i) workers.emplace_back([&l] { worker_loop(l); });
    l.running.store(true);
    accept_loop(l);
  } catch (...) {
  }
  l.running.store(false);
  // No new connections; queued ones are dropped by the workers, answers being written are cut
  // off, handlers in progress run to their end.
  close_fd(l.listen_fd);
  l.listen_fd = -1;
  {
    std::lock_guard lock(l.mutex);
    l.closing = true;
  }
  l.work_cv.notify_all();
  for (auto& worker : workers) worker.join();
  // The answers the workers handed over are cut off.
  wake(l.writer_wake_fd);
  if (writer.joinable()) writer.join();
}

int is_running(void* listener) noexcept { return as_listener(listener)->running.load() ? 1 : 0; }

void stop(void* listener) noexcept {
  Listener& l = *as_listener(listener);
  l.stopping.store(true);
  wake(l.wake_fd);
  wake(l.writer_wake_fd);
}

void destroy(void* listener) noexcept { delete as_listener(listener); }

constexpr CorvaneHttpListenerApi kApi{kCorvaneHttpListenerVersion, create, bind, listen, is_running, stop, destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CorvaneHttpListenerApi* corvane_http_listener_api() {
  return &kApi;
}
