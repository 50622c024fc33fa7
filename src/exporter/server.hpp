#pragma once
// The metrics endpoint: GET "/metrics" answers with the exposition as it stands at the scrape
// (behind an optional bearer token; see render_scrape), GET "/healthz" answers "ok". Every other
// target is 404, every other method 501. One request per connection; the connection is closed after the answer.
//
//   auto source = std::make_shared<exporter::RegistrySource>(registry);
//   exporter::ScrapegateServer server(source, config, "127.0.0.1", 9400, token);
//   server.start();          // listening once it returns; serves on a background thread
//   ...
//   server.stop();           // ends the accept loop and closes the listener
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "exporter/prometheus_exposition.hpp"

namespace corvane::exporter {

// Whether an Authorization header value carries the expected bearer token. An empty expected
// token accepts anything (an open endpoint). The scheme compares without regard to case and
// ends at the first space; the token is stripped of surrounding white space and compared in
// time that depends only on the expected token's length.
bool check_bearer_token(const std::optional<std::string>& authorization_header, std::string_view expected_token);

// What a scrape renders; the server passes it the source and the configuration it was built
// with. Without one (null) the server answers with shared_scrape's text, lent to the listener
// without a copy.
using Renderer = std::string (*)(const MetricsSource& source, const common::Json& config);

class ScrapegateServer {
 public:
  // `config` is the project configuration map or null (kept as an empty map). `host` is a
  // name or IPv4 address ("" for every interface); port 0 picks a free port. An empty
  // `bearer_token` leaves "/metrics" open. Opens no socket yet. The source is shared so that
  // a connection still answering after stop() cannot outlive it.
  ScrapegateServer(std::shared_ptr<const MetricsSource> source, const common::Json& config, std::string host, int port,
                   std::string bearer_token = "", Renderer renderer = nullptr);
  ~ScrapegateServer();  // stops serving
  ScrapegateServer(const ScrapegateServer&) = delete;
  ScrapegateServer& operator=(const ScrapegateServer&) = delete;

  // Binds (address reuse on) and starts serving on a background thread; the listener accepts
  // connections once this returns. Throws std::system_error (std::errc::address_in_use for a
  // busy port) when the listener cannot be created, and std::logic_error when this object is
  // serving already; in both cases the current state is left as it was.
  void start();
  // Ends the accept loop and closes the listener; connections not yet answered are dropped and
  // answers being written cut off. Returns once the renders in progress have ended, so the
  // source may go away afterwards. Does nothing when not serving.
  void stop();

  bool serving() const;     // the HTTP server is set
  bool has_thread() const;  // the background thread is set
  const std::string& host() const { return host_; }
  // The configured port; after start() with port 0, the port actually bound.
  int port() const;

  struct Serving;  // the running HTTP server and its accept thread (server.cpp)

 private:
  std::shared_ptr<const MetricsSource> source_;
  std::shared_ptr<const common::Json> config_;
  std::string host_;
  int port_ = 0;
  std::string bearer_token_;
  Renderer renderer_ = nullptr;
  // Guards port_ and serving_: stop() may come from another thread than start().
  mutable std::mutex mutex_;
  std::shared_ptr<Serving> serving_;
};

}  // namespace corvane::exporter
