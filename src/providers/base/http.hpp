#pragma once
// HTTP(S) on libcurl: the raw request underneath, and JSON over it for provider APIs. One
// request per call, no retry, no redirects followed; every failure of the JSON helpers is a
// ProviderApiError. The options hold a JSON body, so
// this header pulls in the full JSON library.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace corvane::providers {

// Seconds a request may take from connection to the last byte of the answer, when the
// caller does not say otherwise.
inline constexpr std::int64_t kHttpTimeout = 30;

// A failed provider request: the provider's name, the HTTP status of an error answer
// (nullopt when there was none: unreachable host, time-out, an answer that is not JSON, a
// provider's own refusal) and a message, which for an error answer is its body.
// what() is "<provider> API error <status>: <message>", or "<provider> API error: <message>"
// without a status. The HTTP helpers never put the values of credential headers or
// credential query parameters into the message.
class ProviderApiError : public std::runtime_error {
 public:
  ProviderApiError(std::string provider, std::optional<long> status, std::string message);

  const std::string& provider() const noexcept { return provider_; }
  const std::optional<long>& status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string provider_;
  std::optional<long> status_;
  std::string message_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpGetOptions {
  HttpHeaders headers{};
  std::string provider{};  // names the provider in errors
  std::int64_t timeout = kHttpTimeout;
};

struct HttpJsonOptions {
  std::string method = "GET";
  HttpHeaders headers{};
  std::optional<common::Json> body{};  // sent as JSON (Content-Type: application/json) when given
  std::string provider{};
  std::int64_t timeout = kHttpTimeout;
};

// ---- The request underneath ----------------------------------------------------------------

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
  std::string body{};  // raw bytes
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

// One URL path segment with every byte other than A-Z a-z 0-9 - . _ ~ percent-encoded
// ("a/b?c" -> "a%2Fb%3Fc"); the segments "." and ".." are encoded whole ("%2E", "%2E%2E") so
// they cannot climb out of the path they are put into.
std::string path_segment(std::string_view text);
// Whether a URL host names this machine only: localhost (or a name under .localhost), an
// address in 127.0.0.0/8 or ::1 (brackets allowed).
bool is_loopback_host(std::string host);
// The same encoding without the dot-segment rule (query values, free text in a URL).
std::string percent_encode(std::string_view text);

// ---- JSON requests -------------------------------------------------------------------------

// GET `url` and parse the answer as JSON (any JSON value; an empty body gives null).
// A status of 300 or above, a transport failure, a time-out or a body that is not JSON
// throws ProviderApiError.
common::Json http_get_json(const std::string& url, const HttpGetOptions& options = {});

// The same for any method, with an optional JSON body.
common::Json http_json(const std::string& url, const HttpJsonOptions& options = {});

}  // namespace corvane::providers
