/*
 * Runs an httplib server on a thread of its own and passes each request through Impl::handle,
 * which copies it, records it and picks a route under one mutex, then runs the handler without the
 * lock and turns its answer into httplib's response. Answers that stall, drip or break off go
 * through a content provider instead of a plain body. The constructor binds before it starts the
 * thread, so the port is known when it returns. stop() raises a flag that cuts pauses short, then
 * joins the thread; the recorded requests stay readable afterwards.
 */
#include "support/http_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support {
namespace {

// Comparing sizes first keeps a mere prefix from matching, since strncasecmp looks at no more than
// the given length.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

struct Route {
  std::string method;
  std::string pattern;
  HttpHandler handler;

  bool matches(const std::string& m, const std::string& path) const {
    if (method != "*" && method != m && !(method == "GET" && m == "HEAD")) return false;
    if (!pattern.empty() && pattern.back() == '*') {
      return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return path == pattern;
  }
};

// The certificate is both issuer and subject in the context because it signs itself. The "hash"
// key identifier is computed from the subject's public key, so that must be set before this is
// called.
bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes a fresh self-signed P-256 certificate for `address` (CN and IP subjectAltName) and its key.
void make_self_signed(const std::string& address, const std::filesystem::path& cert_path,
                      const std::filesystem::path& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a test key");
  X509* x = cert.get();
  // Version numbers count from zero: 2 means X.509 v3, which extensions require. Validity starts
  // an hour back, so a slightly slow clock still accepts it, and ends two days ahead.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400) &&
            X509_set_pubkey(x, key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(x, name) == 1;
  // Clients that connect to an IP address look for it in the subjectAltName, so the CN alone would
  // not satisfy them.
  ok = ok && add_extension(x, NID_basic_constraints, "critical,CA:TRUE") &&
       add_extension(x, NID_subject_key_identifier, "hash") && add_extension(x, NID_subject_alt_name, "IP:" + address);
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's length, hence the test for more than zero.
  ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!ok) throw std::runtime_error("cannot make a test certificate");
  auto write_pem = [](const std::filesystem::path& path, auto&& writer) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    bool good = writer(f);
    // fclose stands first so that the file is closed even after a failed write, and so that an
    // error while flushing counts as a failure.
    good = std::fclose(f) == 0 && good;
    if (!good) throw std::runtime_error("cannot write " + path.string());
  };
  write_pem(cert_path, [&](FILE* f) { return PEM_write_X509(f, x) == 1; });
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  write_pem(key_path,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Unlike header names, parameter names must match in case. A parameter present with an empty value
// gives "", not nullopt.
std::optional<std::string> HttpRequest::param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The body must already be serialised JSON; it is passed on unparsed.
HttpResponse HttpResponse::json(std::string body, int status) {
  return HttpResponse{.status = status, .body = std::move(body), .content_type = "application/json", .headers = {}};
}

HttpResponse HttpResponse::text(std::string body, int status) {
  return HttpResponse{.status = status, .body = std::move(body), .content_type = "text/plain", .headers = {}};
}

struct HttpServer::Impl {
  HttpServerOptions options;
  std::unique_ptr<TempDir> tls_dir;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards routes and requests, which the test's thread and httplib's workers both use.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Atomic because body providers read it without the mutex while they pause.
  std::atomic<bool> stopping{false};
  std::vector<Route> routes;
  std::vector<HttpRequest> requests;

  // Runs on httplib's worker threads, possibly several at a time, so shared state is touched only
  // under mu.
  void handle(const httplib::Request& req, httplib::Response& res) {
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    r.body = req.body;
    r.remote_addr = req.remote_addr;

    HttpHandler handler;
    {
      // The handler is copied out under the lock and called after it is released. A handler may
      // therefore call on() or requests() without deadlock, and a slow one does not hold up other
      // requests.
      std::lock_guard lock(mu);
      requests.push_back(r);
      // Searching from the newest route back is what lets a later on() override an earlier one.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->matches(r.method, r.path)) {
          handler = it->handler;
          break;
        }
      }
    }
    // Waiters wake before the handler has run, so a recorded request is not necessarily an
    // answered one.
    cv.notify_all();

    HttpResponse out;
    if (!handler) {
      out = HttpResponse::text("no handler for " + r.method + " " + r.path + "\n", 404);
    } else {
      try {
        out = handler(r);
      } catch (const std::exception& e) {
        out = HttpResponse::text(std::string("handler failed: ") + e.what() + "\n", 500);
      } catch (...) {
        out = HttpResponse::text("handler failed\n", 500);
      }
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    // close_after_bytes is tested for presence, not value: a cut at 0 bytes also takes the
    // provider path.
    if (out.stall_after_headers.count() <= 0 && !out.close_after_bytes && out.drip_interval.count() <= 0) {
      res.set_content(out.body, out.content_type);
      return;
    }
    // httplib sends the status line and headers before it asks the provider for the body.
    auto body = std::make_shared<std::string>(std::move(out.body));
    // The provider runs after this function has returned, so it captures copies of these settings
    // and shares ownership of the body.
    const auto stall = out.stall_after_headers;
    const auto cut = out.close_after_bytes;
    const auto drip = out.drip_interval;
    res.set_content_provider(body->size(), out.content_type,
                             [this, body, stall, cut, drip](size_t offset, size_t, httplib::DataSink& sink) {
                               // Sleeps in 5 ms steps so that stop() need not wait out a long
                               // pause.
                               auto pause = [this](std::chrono::milliseconds length) {
                                 const auto until = std::chrono::steady_clock::now() + length;
                                 while (!stopping && std::chrono::steady_clock::now() < until) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                               };
                               // httplib calls the provider again with a growing offset until the
                               // whole body is sent, so only the first call stalls. A 200 ms stall
                               // with a 10 ms drip delivers a 3-byte body in about 230 ms.
                               if (offset == 0 && stall.count() > 0) pause(stall);
                               if (stopping) return false;
                               if (drip.count() > 0 && offset < body->size()) {
                                 pause(drip);
                                 return !stopping && sink.write(body->data() + offset, 1);
                               }
                               // With a cut of 4 on a 10-byte body, 4 bytes go out under a
                               // Content-Length of 10. A cut beyond the body is clamped to its
                               // size.
                               const size_t end = cut ? std::min(*cut, body->size()) : body->size();
                               if (offset < end && !sink.write(body->data() + offset, end - offset)) return false;
                               return !cut;  // false drops the connection with the body incomplete
                             });
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Refers to the stored copy, as the parameter has been moved from.
  const std::string& address = impl_->options.address;
  // Only literal addresses pass; a name such as "localhost" is refused.
  if (address.rfind("127.", 0) != 0 && address != "::1")
    throw std::invalid_argument("not a loopback address: " + address);

  if (impl_->options.tls) {
    impl_->tls_dir = std::make_unique<TempDir>("corvane-https");
    const auto dir = impl_->tls_dir->path();
    make_self_signed(address, dir / "cert.pem", dir / "key.pem");
    impl_->server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& srv = *impl_->server;
  // An SSLServer is invalid when it could not load its certificate or key.
  if (!srv.is_valid()) throw std::runtime_error("cannot set up the HTTP server");
  // Idle keep-alive connections hold a worker until this timeout, and stop() waits for them.
  srv.set_keep_alive_timeout(1);
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // httplib gets one catch-all per method and the real routing happens in Impl::routes, so routes
  // can be added while the server runs. httplib sends HEAD requests to the Get handlers.
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  srv.Options(".*", handler);

  impl_->port = srv.bind_to_any_port(address);
  if (impl_->port <= 0) throw std::runtime_error("cannot bind an HTTP port on " + address);
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waiting here lets a test send requests as soon as the constructor returns.
  if (!wait_until([impl] { return impl->server->is_running(); }, std::chrono::seconds(10),
                  std::chrono::milliseconds(1))) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // would terminate the process, so it is joined first.
    stop();
    throw std::runtime_error("HTTP server did not start");
  }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (!impl_->server) return;
  // Set before httplib is stopped, so that workers in a stall or drip give up and can be joined.
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Reset only after the join, because the thread uses the server. The null pointer makes a second
  // call return at once.
  impl_->server.reset();
}

void HttpServer::on(const std::string& method, const std::string& path_pattern, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(Route{method, path_pattern, std::move(handler)});
}

void HttpServer::on_json(const std::string& method, const std::string& path_pattern, std::string json_body,
                         int status) {
  // The body is copied for each answer, since the same handler may serve many requests.
  on(method, path_pattern,
     [body = std::move(json_body), status](const HttpRequest&) { return HttpResponse::json(body, status); });
}

const std::string& HttpServer::host() const { return impl_->options.address; }
int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  std::string h = host().find(':') != std::string::npos ? "[" + host() + "]" : host();
  return (impl_->options.tls ? "https://" : "http://") + h + ":" + std::to_string(impl_->port);
}

std::filesystem::path HttpServer::cert_path() const {
  return impl_->tls_dir ? impl_->tls_dir->path() / "cert.pem" : std::filesystem::path();
}

// Returns a snapshot, because workers may append to the live vector at any moment.
std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts what is recorded now, so after clear_requests() only later requests add up to n. An n of
// 0 returns true at once.
bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace corvane::testing_support
