#pragma once
// HTTP(S) on libcurl, for every module that speaks HTTP: one request per call on a connection
// of its own, no retry, no redirects followed, credentials kept off plain http to other hosts
// and out of messages. libcurl is loaded on the first request (curl_runtime.cpp).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// Seconds a request may take from connection to the last byte of the answer, when the
// caller does not say otherwise.
inline constexpr std::int64_t kHttpTimeout = 30;

// Request headers in the order they are sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One exchange with raw bytes both ways. The headers go out exactly as given, in this order,
// after the ones the transfer itself needs (Host, Content-Length); nothing else is added: no
// user agent, no Accept, no Expect, and no Content-Type the caller did not give.
struct HttpExchange {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  std::optional<std::string> body{};  // bytes sent as they are; a POST without a body sends none
  // Seconds allowed to establish the connection (TLS included) and for each single wait for
  // data once connected (sending or receiving). It does not bound the whole exchange.
  double timeout = static_cast<double>(kHttpTimeout);
  // Seconds allowed to establish the connection; `timeout` when not given.
  std::optional<double> connect_timeout{};
  // Seconds allowed for the whole exchange; no such bound when not given.
  std::optional<double> total_timeout{};
  // PEM file of the certificate authorities to trust instead of the system's trust store.
  std::optional<std::string> ca_file{};
};

// The final answer (redirects are never followed, so a 3xx is final too).
struct HttpReply {
  long status = 0;
  std::string reason{};  // reason phrase of the final status line ("" when it has none, as in HTTP/2)
  std::string body{};    // raw bytes
};

// A request that failed; timed_out() tells a time-out from other causes. The message never
// holds the value of a credential header or query parameter.
class HttpRequestError : public std::runtime_error {
 public:
  HttpRequestError(const std::string& what, bool timed_out) : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_ = false;
};

// The request was not delivered: the URL is unusable (no http or https scheme), credentials
// would travel over plain http to another host, the name does not resolve, the connection is
// refused or not made in time, the TLS handshake or the certificate check fails, or sending
// fails.
class HttpTransportError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
};

// The request was delivered but no usable answer came: a wait for the answer or for more of
// it took longer than the time-out, the connection broke, or the answer was unusable (the
// callers of http_request add their own reasons: not JSON, not UTF-8, ...).
class HttpAnswerError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
};

// Sends one request on a connection of its own (closed afterwards) and returns the final
// status and the whole body, whatever the status. Credentials (a header whose name holds
// "auth", "key", "token", "secret", ... or such a query parameter) only travel over https,
// or over http to a loopback host (localhost, 127.0.0.0/8, ::1). TLS peers are verified.
// Throws HttpTransportError or HttpAnswerError; std::invalid_argument for a method, header
// or URL that would split the request (nothing is sent then).
HttpReply http_request(const HttpExchange& exchange);

// The host of an absolute http or https URL (lower-case scheme test, host as written, IPv6
// without brackets as curl gives it); nullopt for any URL http_request would refuse as unusable.
std::optional<std::string> http_url_host(const std::string& url);

// One URL path segment with every byte other than A-Z a-z 0-9 - . _ ~ percent-encoded
// ("a/b?c" -> "a%2Fb%3Fc"); the segments "." and ".." are encoded whole ("%2E", "%2E%2E") so
// they cannot climb out of the path they are put into.
std::string path_segment(std::string_view text);
// Whether a URL host names this machine only: localhost (or a name under .localhost), an
// address in 127.0.0.0/8 or ::1 (brackets allowed).
bool is_loopback_host(std::string host);
// The same encoding without the dot-segment rule (query values, free text in a URL).
std::string percent_encode(std::string_view text);

// An absolute URL as libcurl reads it (so "http://127.0.0.1@example.com" has the host
// example.com, as a request would): scheme and host lower-cased, and whether it has a query
// or a fragment. nullopt when libcurl cannot read it.
struct UrlParts {
  std::string scheme{};
  std::string host{};
  bool has_query = false;
  bool has_fragment = false;
};
std::optional<UrlParts> url_parts(const std::string& url);

// The credential values of a request (headers whose name holds "auth", "key", "token",
// "secret", ... and such query parameters; "Bearer x" / "Basic x" also give "x"), longest
// first, and `text` with each of them replaced by "[redacted]": for messages about a request.
std::vector<std::string> credential_values(const std::string& url, const HttpHeaders& headers);
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace corvane::http
