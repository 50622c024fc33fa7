// The HTTP listener behind the metrics endpoint, on cpp-httplib. Built as a loadable module (see
// exporter/http_listener_abi.hpp): the endpoint's own rules (targets, methods, the token) live in
// server.cpp; this file only reads requests and writes answers.
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "exporter/http_listener_abi.hpp"

namespace {

struct Listener {
  httplib::Server http;
};

Listener* as_listener(void* listener) { return static_cast<Listener*>(listener); }

struct Reply {
  httplib::Response* response = nullptr;
  bool answered = false;
};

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
    r->response->status = answer->status;
    if (answer->www_authenticate != nullptr) r->response->set_header("WWW-Authenticate", answer->www_authenticate);
    if (answer->content_type != nullptr && lent) {
      // Sent from the lent body as the connection takes it, without a copy.
      const char* body = answer->body;
      r->response->set_content_provider(
          answer->body_size, answer->content_type,
          [lent, body, size = answer->body_size](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= size) return true;
            return sink.write(body + offset, std::min(length, size - offset));
          });
    } else if (answer->content_type != nullptr) {
      r->response->set_content(std::string(answer->body != nullptr ? answer->body : "", answer->body_size),
                               answer->content_type);
    }
    r->answered = true;
  } catch (...) {
    r->response->status = 500;
  }
}

void* create(CorvaneHttpHandler handler, void* handler_context, const CorvaneHttpListenerOptions* options) noexcept {
  if (handler == nullptr || options == nullptr) return nullptr;
  try {
    auto listener = std::make_unique<Listener>();
    httplib::Server& http = listener->http;
    http.set_pre_routing_handler([handler, handler_context](const httplib::Request& req, httplib::Response& res) {
      const std::string authorization = req.get_header_value("Authorization", 0);
      const CorvaneHttpRequest request{req.method.c_str(), req.target.c_str(),
                                       req.has_header("Authorization") ? authorization.c_str() : nullptr};
      Reply r{&res};
      handler(handler_context, &request, &r, reply);
      if (!r.answered) res.status = 500;
      return httplib::Server::HandlerResponse::Handled;
    });
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(std::chrono::seconds(options->socket_timeout_s));
    http.set_write_timeout(std::chrono::seconds(options->socket_timeout_s));
    http.set_payload_max_length(options->max_payload);
    http.set_address_family(AF_INET);
    // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
    // listener share a busy port instead of failing with "address in use".
    http.set_socket_options([](int sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto workers = static_cast<size_t>(options->worker_threads > 0 ? options->worker_threads : 1);
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    return listener.release();
  } catch (...) {
    return nullptr;
  }
}

int bind(void* listener, const char* host, int port, int* bound_port) noexcept {
  try {
    httplib::Server& http = as_listener(listener)->http;
    errno = 0;
    int bound = port;
    bool ok = false;
    if (port == 0) {
      bound = http.bind_to_any_port(host);
      ok = bound > 0;
    } else {
      ok = http.bind_to_port(host, port);
    }
    if (!ok) return errno != 0 ? errno : EADDRNOTAVAIL;
    if (bound_port != nullptr) *bound_port = bound;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EADDRNOTAVAIL;
  }
}

void listen(void* listener) noexcept {
  try {
    as_listener(listener)->http.listen_after_bind();
  } catch (...) {
  }
}

int is_running(void* listener) noexcept { return as_listener(listener)->http.is_running() ? 1 : 0; }

void stop(void* listener) noexcept {
  try {
    as_listener(listener)->http.stop();
  } catch (...) {
  }
}

void destroy(void* listener) noexcept { delete as_listener(listener); }

constexpr CorvaneHttpListenerApi kApi{kCorvaneHttpListenerVersion, create, bind, listen, is_running, stop, destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CorvaneHttpListenerApi* corvane_http_listener_api() {
  return &kApi;
}
