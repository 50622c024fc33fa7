/*
 * Sends one JSON request per call and returns the parsed answer, turning transport errors, non-2xx
 * statuses and unparsable bodies into ProviderApiError. Both public functions only unpack their
 * options into perform(), which completes the headers, sets the time limits, sends and reads the
 * reply. Its errors are built by one local lambda that redacts credentials first.
 */
#include "providers/base/api_http.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/version.hpp"

namespace corvane::providers {
namespace {

// Longest wait for a provider's connection, however long the whole request may take.
constexpr long kConnectTimeoutCap = 10;

std::string describe(const std::string& provider, const std::optional<long>& status, const std::string& message) {
  std::string text = (provider.empty() ? std::string("provider") : provider) + " API error";
  if (status) text += " " + std::to_string(*status);
  return text + ": " + message;
}

}  // namespace

// The base class is initialised before the members, so describe() reads the arguments before they
// are moved from.
ProviderApiError::ProviderApiError(std::string provider, std::optional<long> status, std::string message)
    : std::runtime_error(describe(provider, status, message)),
      provider_(std::move(provider)),
      status_(status),
      message_(std::move(message)) {}

namespace {

common::Json perform(const std::string& url, const std::string& method, const HttpHeaders& headers,
                     const std::optional<common::Json>& body, const std::string& provider, std::int64_t timeout) {
  // Collected up front so that fail() can redact any message, including a reply body that echoes a
  // key back.
  const auto secrets = http::credential_values(url, headers);
  auto fail = [&](std::optional<long> status, const std::string& message) {
    return ProviderApiError(provider, status, http::redact(message, secrets));
  };
  http::HttpExchange x{.method = method, .url = url, .headers = headers};
  bool has_accept = false;
  bool has_content_type = false;
  // Header names are case-insensitive in HTTP, so a caller's "accept" also suppresses the default
  // one.
  for (const auto& [name, value] : headers) {
    const std::string lower = common::to_lower_ascii(name);
    has_accept = has_accept || lower == "accept";
    has_content_type = has_content_type || lower == "content-type";
  }
  if (!has_accept) x.headers.emplace_back("Accept", "application/json");
  x.headers.emplace_back("User-Agent", "corvane/" + std::string(common::version()));
  if (body) {
    x.body = common::dumps(*body);
    if (!has_content_type) x.headers.emplace_back("Content-Type", "application/json");
  }
  // A negative timeout becomes 0. The connection limit is the smaller of the total and the cap: a
  // timeout of 30 allows 10 seconds to connect, a timeout of 5 allows 5.
  const double seconds = static_cast<double>(std::max<std::int64_t>(timeout, 0));
  x.timeout = seconds;
  x.total_timeout = seconds;
  x.connect_timeout = std::min<double>(seconds, kConnectTimeoutCap);

  http::HttpReply reply;
  try {
    reply = http::http_request(x);
  } catch (const http::HttpRequestError& e) {
    if (e.timed_out()) {
      throw fail(std::nullopt,
                 method + " request timed out after " + std::to_string(timeout) + " seconds: " + e.what());
    }
    throw fail(std::nullopt, method + " request failed: " + e.what());
  }
  // A redirect status counts as a failure too, and the reply body becomes the message.
  if (reply.status >= 300 || reply.status < 200) throw fail(reply.status, reply.body);
  // A blank body, as with a 204 reply, would fail to parse; nullptr converts to JSON null.
  if (common::strip(reply.body).empty()) return nullptr;
  try {
    return common::parse_json(reply.body);
  } catch (const common::JsonError& e) {
    // status() stays empty although the server replied, so the HTTP code appears only in the text.
    throw fail(std::nullopt, "answer is not JSON (HTTP " + std::to_string(reply.status) + "): " + e.what());
  }
}

}  // namespace

common::Json http_get_json(const std::string& url, const HttpGetOptions& options) {
  return perform(url, "GET", options.headers, std::nullopt, options.provider, options.timeout);
}

common::Json http_json(const std::string& url, const HttpJsonOptions& options) {
  return perform(url, options.method, options.headers, options.body, options.provider, options.timeout);
}

}  // namespace corvane::providers
