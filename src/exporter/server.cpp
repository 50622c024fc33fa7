#include "exporter/server.hpp"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "exporter/built_paths.hpp"
#include "exporter/listener/http_listener_abi.hpp"
#include "exporter/listener/request_head.hpp"

namespace corvane::exporter {

using common::Json;

namespace {

constexpr const char* kRealmHeader = "Bearer realm=\"corvane-metrics\"";
constexpr const char* kHealthType = "text/plain; charset=utf-8";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kRenderFailed = "# render_prometheus failed: ";

// A client that sends nothing, or reads nothing, is dropped after this long.
constexpr std::chrono::seconds kSocketTimeout{5};
// A request (head and body) that has not fully arrived by then is dropped, however it drips.
constexpr std::chrono::seconds kRequestDeadline{10};
// An answer that the client has not read by then is cut off.
constexpr std::chrono::seconds kAnswerDeadline{30};
// Requests answered at once; clients still sending their request hold none of them.
constexpr int kWorkerThreads = 8;
// GET requests carry no body worth reading.
constexpr size_t kMaxPayload = 64 * 1024;

// The listener module's file, and where it is looked for: beside the program, in the library
// directory of an installed layout, then where this build put it.
constexpr const char* kListenerFile = "corvane-http-listener.so";

std::vector<std::filesystem::path> listener_candidates() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    candidates.push_back(program.parent_path() / kListenerFile);
    candidates.push_back(program.parent_path().parent_path() / "lib" / "corvane" / kListenerFile);
  }
  if (*kListenerBuiltPath != '\0') candidates.emplace_back(kListenerBuiltPath);
  return candidates;
}

// The listener's functions, loaded on first use and kept for the life of the process. Throws
// std::runtime_error naming the module and the reason when it cannot be loaded.
const CorvaneHttpListenerApi& listener_api() {
  static const CorvaneHttpListenerApi* api = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tried;
    for (const auto& candidate : listener_candidates()) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(candidate, error)) {
        tried += (tried.empty() ? "" : ", ") + candidate.string();
        continue;
      }
      // RTLD_LOCAL: the module's libraries serve the module alone.
      void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* reason = ::dlerror();
        failure = "cannot load " + candidate.string() + ": " + (reason != nullptr ? reason : "unknown reason");
        return;
      }
      const auto entry = reinterpret_cast<CorvaneHttpListenerEntry>(::dlsym(handle, kCorvaneHttpListenerEntry));
      const CorvaneHttpListenerApi* found = entry != nullptr ? entry() : nullptr;
      if (found == nullptr || found->version != kCorvaneHttpListenerVersion) {
        failure = candidate.string() + " is not this program's HTTP listener (another version?)";
        return;
      }
      api = found;
      return;
    }
    failure = std::string("the HTTP listener module ") + kListenerFile + " is missing (looked for " + tried + ")";
  });
  if (api == nullptr) throw std::runtime_error(failure);
  return *api;
}

// What a scrape needs: the values in force when the server started. Later changes to the
// server object do not reach a running listener.
struct Endpoint {
  std::shared_ptr<const MetricsSource> source;
  std::shared_ptr<const Json> config;
  std::string token;
  Renderer render = nullptr;
};

void answer_with(void* reply_context, CorvaneHttpReply reply, int status, const std::string& body = {},
                 const char* content_type = nullptr, const char* www_authenticate = nullptr) {
  const CorvaneHttpAnswer answer{status, body.data(), body.size(), content_type, www_authenticate, nullptr, nullptr};
  reply(reply_context, &answer);
}

// The endpoint's rules, called by the listener for each request.
void answer_request(void* context, const CorvaneHttpRequest* request, void* reply_context,
                    CorvaneHttpReply reply) noexcept {
  try {
    const auto& endpoint = *static_cast<const Endpoint*>(context);
    if (std::string_view(request->method) != "GET") return answer_with(reply_context, reply, 501);
    // The query string (a scraper's parameters, say) does not change the answer.
    const std::string_view target = listener::target_path(request->target);
    if (target == "/healthz") return answer_with(reply_context, reply, 200, "ok\n", kHealthType);
    if (target != "/metrics") return answer_with(reply_context, reply, 404);
    std::optional<std::string> authorization;
    if (request->authorization != nullptr) authorization = request->authorization;
    if (!check_bearer_token(authorization, endpoint.token)) {
      return answer_with(reply_context, reply, 401, {}, nullptr, kRealmHeader);
    }
    if (endpoint.render == nullptr) {
      // The shared exposition, lent to the listener without a copy.
      std::shared_ptr<const std::string> shared;
      try {
        shared = shared_scrape(*endpoint.source, *endpoint.config);
      } catch (const std::exception& e) {
        return answer_with(reply_context, reply, 500, std::string(kRenderFailed) + e.what() + "\n", kHealthType);
      } catch (...) {
        return answer_with(reply_context, reply, 500, std::string(kRenderFailed) + "unknown error\n", kHealthType);
      }
      auto* owner = new std::shared_ptr<const std::string>(shared);
      const CorvaneHttpAnswer answer{
          200, shared->data(), shared->size(), kExpositionType, nullptr, owner, [](void* held) {
            delete static_cast<std::shared_ptr<const std::string>*>(held);
          }};
      return reply(reply_context, &answer);
    }
    std::string text;
    try {
      text = endpoint.render(*endpoint.source, *endpoint.config);
    } catch (const std::exception& e) {
      return answer_with(reply_context, reply, 500, std::string(kRenderFailed) + e.what() + "\n", kHealthType);
    } catch (...) {
      return answer_with(reply_context, reply, 500, std::string(kRenderFailed) + "unknown error\n", kHealthType);
    }
    answer_with(reply_context, reply, 200, text, kExpositionType);
  } catch (...) {
    // No answer: the listener answers 500.
  }
}

}  // namespace

struct ScrapegateServer::Serving {
  const CorvaneHttpListenerApi& api;
  Endpoint endpoint;
  void* listener = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  Serving(const CorvaneHttpListenerApi& listener_api, Endpoint values)
      : api(listener_api), endpoint(std::move(values)) {
    const CorvaneHttpListenerOptions options{kWorkerThreads, static_cast<int>(kSocketTimeout.count()),
                                             static_cast<int>(kRequestDeadline.count()),
                                             static_cast<int>(kAnswerDeadline.count()), kMaxPayload};
    listener = api.create(answer_request, &endpoint, &options);
    if (listener == nullptr) throw std::runtime_error("cannot create the HTTP listener");
  }
  ~Serving() { api.destroy(listener); }

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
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
      renderer_(renderer) {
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
  auto serving = std::make_shared<Serving>(listener_api(), Endpoint{source_, config_, bearer_token_, renderer_});

  const std::string bind_host = host_.empty() ? "0.0.0.0" : host_;
  int bound = port_;
  if (const int error = serving->api.bind(serving->listener, bind_host.c_str(), port_, &bound); error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "cannot listen on " + bind_host + ":" + std::to_string(port_));
  }

  serving->thread = std::thread([serving] {
    serving->api.listen(serving->listener);
    serving->mark_ended();
  });
  // Wait until the accept loop runs, so that a stop() right after start() reaches it.
  while (serving->api.is_running(serving->listener) == 0) {
    {
      std::lock_guard lock(serving->mutex);
      if (serving->ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  port_ = bound;
  serving_ = std::move(serving);
}

void ScrapegateServer::stop() {
  std::shared_ptr<Serving> serving;
  {
    std::lock_guard state(mutex_);
    serving = std::move(serving_);
    serving_.reset();
  }
  if (!serving) return;
  // Ends the accept loop; the listener then drops what it has not answered yet and returns once
  // the requests being answered are done, so nothing reads the source after this returns.
  serving->api.stop(serving->listener);
  serving->thread.join();
}

}  // namespace corvane::exporter
