#pragma once
// JSON requests to provider APIs over the HTTP client (net/http.hpp): every failure is a
// ProviderApiError naming the provider, with credentials removed from its message. The
// options hold a JSON body, so this header pulls in the full JSON library.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "net/http.hpp"

namespace corvane::providers {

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

using HttpHeaders = http::HttpHeaders;

struct HttpGetOptions {
  HttpHeaders headers{};
  std::string provider{};  // names the provider in errors
  std::int64_t timeout = http::kHttpTimeout;
};

struct HttpJsonOptions {
  std::string method = "GET";
  HttpHeaders headers{};
  std::optional<common::Json> body{};  // sent as JSON (Content-Type: application/json) when given
  std::string provider{};
  std::int64_t timeout = http::kHttpTimeout;
};

// GET `url` and parse the answer as JSON (any JSON value; an empty body gives null).
// A status of 300 or above, a transport failure, a time-out or a body that is not JSON
// throws ProviderApiError.
common::Json http_get_json(const std::string& url, const HttpGetOptions& options = {});

// The same for any method, with an optional JSON body.
common::Json http_json(const std::string& url, const HttpJsonOptions& options = {});

}  // namespace corvane::providers
