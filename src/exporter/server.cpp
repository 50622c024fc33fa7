#include "exporter/server.hpp"

#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::exporter {

using common::Json;

namespace {

constexpr const char* kRealmHeader = "Bearer realm=\"corvane-metrics\"";
constexpr const char* kHealthType = "text/plain; charset=utf-8";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kRenderFailed = "# render_prometheus failed: ";

// A client that sends nothing, or reads nothing, is dropped after this long.
constexpr std::chrono::seconds kSocketTimeout{5};
// Connections served at once; further ones wait in the accept queue.
constexpr size_t kWorkerThreads = 8;
// GET requests carry no body worth reading.
constexpr size_t kMaxPayload = 64 * 1024;
constexpr std::chrono::seconds kStopWait{2};

// The write end of serve_forever's self-pipe while it waits (one waiter per process).
std::atomic<int> g_signal_fd{-1};
std::mutex g_serve_forever_mutex;

extern "C" void on_serve_signal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// serve_forever's self-pipe, made on first use and never closed: a handler that loaded the write
// end just before the wait ended may still write to it, and a closed (perhaps already reused)
// descriptor would take that byte instead.
struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
};

const SignalPipe& signal_pipe() {
  static const SignalPipe pipe = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    return SignalPipe{fds[0], fds[1]};
  }();
  return pipe;
}

// Reads whatever signals left in the pipe.
void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

struct ScrapegateServer::Serving {
  httplib::Server http;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  int ended_fd = -1;  // an eventfd, readable once the accept loop has ended

  Serving() {
    ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ended_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Serving() { ::close(ended_fd); }

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(ended_fd, &one, sizeof one);
  }
};

bool check_bearer_token(const std::optional<std::string>& authorization_header, std::string_view expected_token) {
  if (expected_token.empty()) return true;
  if (!authorization_header || authorization_header->empty()) return false;
  const std::string& header = *authorization_header;
  const size_t space = header.find(' ');
  const std::string scheme = header.substr(0, space);
  const std::string presented = space == std::string::npos ? std::string() : common::strip(header.substr(space + 1));
  if (common::to_lower_ascii(scheme) != "bearer") return false;
  // Constant time over the expected token: every byte of it is visited whatever the input.
  unsigned char difference = presented.size() == expected_token.size() ? 0 : 1;
  for (size_t i = 0; i < expected_token.size(); ++i) {
    const unsigned char given = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    difference |= static_cast<unsigned char>(given ^ static_cast<unsigned char>(expected_token[i]));
  }
  return difference == 0;
}

ScrapegateServer::ScrapegateServer(std::shared_ptr<const MetricsSource> source, const Json& config, std::string host,
                                   int port, std::string bearer_token, Renderer renderer)
    : source_(std::move(source)),
      config_(std::make_shared<const Json>(config.is_object() ? config : Json::object())),
      host_(std::move(host)),
      port_(port),
      bearer_token_(std::move(bearer_token)),
      renderer_(renderer != nullptr ? renderer
                                    : static_cast<Renderer>([](const MetricsSource& s, const Json& c) {
                                        return render_prometheus(s, c);
                                      })) {
  if (!source_) throw std::invalid_argument("the metrics server needs a registry");
  if (!config.is_null() && !config.is_object()) throw std::invalid_argument("the configuration must be a map");
  if (port_ < 0 || port_ > 65535) throw std::invalid_argument("port out of range: " + std::to_string(port_));
}

ScrapegateServer::~ScrapegateServer() { stop(); }

bool ScrapegateServer::serving() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(serving_);
}

bool ScrapegateServer::has_thread() const {
  std::lock_guard lock(mutex_);
  return serving_ && serving_->thread.joinable();
}

int ScrapegateServer::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void ScrapegateServer::start() {
  std::lock_guard state(mutex_);
  if (serving_) throw std::logic_error("the metrics server is serving already");
  auto serving = std::make_shared<Serving>();
  httplib::Server& http = serving->http;

  // The values in force now; later changes to this object do not reach a running server.
  auto source = source_;
  auto config = config_;
  const std::string token = bearer_token_;
  const Renderer render = renderer_;
  http.set_pre_routing_handler([source, config, token, render](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") {
      res.status = 501;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.target == "/healthz") {
      res.status = 200;
      res.set_content("ok\n", kHealthType);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.target != "/metrics") {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    std::optional<std::string> authorization;
    if (req.has_header("Authorization")) authorization = req.get_header_value("Authorization", 0);
    if (!check_bearer_token(authorization, token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", kRealmHeader);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string text;
    try {
      text = render(*source, *config);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(std::string(kRenderFailed) + e.what() + "\n", kHealthType);
      return httplib::Server::HandlerResponse::Handled;
    } catch (...) {
      res.status = 500;
      res.set_content(std::string(kRenderFailed) + "unknown error\n", kHealthType);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    res.set_content(std::move(text), kExpositionType);
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_keep_alive_max_count(1);
  http.set_read_timeout(kSocketTimeout);
  http.set_write_timeout(kSocketTimeout);
  http.set_payload_max_length(kMaxPayload);
  http.set_address_family(AF_INET);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // listener share a busy port instead of failing with "address in use".
  http.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };

  const std::string bind_host = host_.empty() ? "0.0.0.0" : host_;
  errno = 0;
  int bound = port_;
  bool ok = false;
  if (port_ == 0) {
    bound = http.bind_to_any_port(bind_host);
    ok = bound > 0;
  } else {
    ok = http.bind_to_port(bind_host, port_);
  }
  if (!ok) {
    const int error = errno != 0 ? errno : EADDRNOTAVAIL;
    throw std::system_error(error, std::generic_category(),
                            "cannot listen on " + bind_host + ":" + std::to_string(port_));
  }

  serving->thread = std::thread([serving] {
    serving->http.listen_after_bind();
    serving->mark_ended();
  });
  // Wait until the accept loop runs, so that a stop() right after start() reaches it.
  while (!serving->http.is_running()) {
    {
      std::lock_guard lock(serving->mutex);
      if (serving->ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  port_ = bound;
  serving_ = std::move(serving);
}

void ScrapegateServer::serve_forever(const std::vector<int>& signals) {
  std::shared_ptr<Serving> serving;
  {
    std::unique_lock state(mutex_);
    if (!serving_) {
      state.unlock();
      start();
      state.lock();
    }
    serving = serving_;
  }
  if (!serving) return;  // stopped meanwhile

  std::lock_guard one_waiter(g_serve_forever_mutex);
  const SignalPipe& pipe = signal_pipe();
  drain(pipe.read_fd);  // signals of an earlier wait
  g_signal_fd.store(pipe.write_fd);
  std::vector<std::pair<int, struct sigaction>> previous;
  for (int sig : signals) {
    struct sigaction action {};
    action.sa_handler = on_serve_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    if (::sigaction(sig, &action, &old) == 0) previous.emplace_back(sig, old);
  }
  struct pollfd fds[2] = {{pipe.read_fd, POLLIN, 0}, {serving->ended_fd, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    break;  // a signal, the end of serving, or a poll failure
  }
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  g_signal_fd.store(-1);
  drain(pipe.read_fd);
}

void ScrapegateServer::stop() {
  std::shared_ptr<Serving> serving;
  {
    std::lock_guard state(mutex_);
    serving = std::move(serving_);
    serving_.reset();
  }
  if (!serving) return;
  serving->http.stop();  // ends the accept loop and closes the listening socket
  bool ended = false;
  {
    std::unique_lock lock(serving->mutex);
    ended = serving->ended_cv.wait_for(lock, kStopWait, [&] { return serving->ended; });
  }
  if (ended) {
    serving->thread.join();
  } else {
    // Still finishing a connection: the thread keeps its own share of the server, source and
    // configuration, so it can end on its own.
    serving->thread.detach();
  }
}

}  // namespace corvane::exporter
