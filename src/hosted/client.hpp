#pragma once
// The client of the hosted service for a connected cluster: credentials, the switch that cuts
// the host off from the service, the one request function every hosted operation goes
// through, and the operations themselves. The operations take and return JSON maps, so this
// header pulls in the full JSON library.
//
// Every exchange is one POST with a JSON body (or none) and a bearer token, answered by one
// JSON object or an error status. Failures come in three kinds that callers tell apart:
//   * CorvaneApiError: the service answered with a status outside 200-299;
//   * TransportError: the request was not delivered (bad URL, refused connection, TLS, ...);
//   * AnswerError: delivered, but no usable answer came back (time-out, broken connection,
//     a body that is not UTF-8 JSON holding an object or null).
// The token is never part of an error message.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "net/http.hpp"

namespace corvane::hosted {

// The hosted service, when nothing names another.
inline constexpr std::string_view kDefaultApiUrl = "https://api.corvane.dev";
// Seconds one request may take in all (connecting, every wait for data and the whole answer):
// a server that answers a byte at a time cannot hold a command up for longer.
inline constexpr double kRequestTimeout = 30.0;
// The variable that switches hosted traffic off ("0", "no", "false", "off" or blank).
inline constexpr std::string_view kHostedEnabledVariable = "CORVANE_HOSTED_ENABLED";

// Base URL (scheme, host, optional path prefix; trailing slashes allowed) and bearer token.
struct Credentials {
  std::string api_url{};
  std::string token{};

  bool operator==(const Credentials&) const = default;
};

// No hosted API token could be found (see load_credentials in records.hpp).
class MissingCredentials : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error answer of the service. what() is "corvane API <status>: <body>", the whole body,
// decoded as UTF-8 with every invalid byte replaced by U+FFFD (and the request's token, should
// the service echo it, replaced by "[redacted]").
class CorvaneApiError : public std::runtime_error {
 public:
  CorvaneApiError(long status, std::string body);
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

using TransportError = http::HttpTransportError;
using AnswerError = http::HttpAnswerError;

// True when CORVANE_HOSTED_ENABLED, trimmed and lower-cased, is "0", "no", "false", "off" or
// empty; an unset variable counts as "1". Read at every call.
bool hosted_disabled();

// The one request to the service. While hosted traffic is switched off: an empty map, and
// nothing is built or sent. Otherwise `method` to the base URL without its trailing slashes
// followed by `path`, with "Authorization: Bearer <token>" and, when there is a body, its
// JSON text (Python json.dumps form, non-ASCII escaped) with "Content-Type:
// application/json"; no other header of ours. Redirects are not followed (a 3xx is an error
// answer), TLS peers are verified, and a token goes over plain http only to a loopback host.
// `timeout` bounds the whole exchange: connecting, each single wait for data and the total.
// Result: the answer's object; an empty map for an empty successful body; nullopt for the
// answer null. Throws CorvaneApiError, TransportError or AnswerError.
std::optional<common::Json> request(const std::string& method, const Credentials& creds, const std::string& path,
                                    const std::optional<common::Json>& body = std::nullopt,
                                    double timeout = kRequestTimeout);

// ---- Operations ----------------------------------------------------------------------------
// Each resolves its credentials first (the given ones, else load_credentials(), which throws
// MissingCredentials also while hosted traffic is switched off), then makes one POST through
// request() with the default time-out and returns its result unchanged. The cluster id is put
// into the path as one percent-encoded segment.

struct ConnectFields {
  std::string source{};  // "slurm", "skypilot" or "ssh"
  std::string name{};
  std::int64_t gpu_count = 0;
  std::optional<std::string> region{};     // sent last, and only when not empty
  std::optional<common::Json> metadata{};  // a map; an empty map is sent when absent
};

// POST /api/clusters/connect {"source", "name", "gpu_count", "metadata"[, "region"]}. The
// service answers with the cluster's "id" and the token's "account_email".
std::optional<common::Json> connect_cluster(const ConnectFields& fields,
                                            const std::optional<Credentials>& creds = std::nullopt);

struct EventFields {
  std::string event_type{};
  std::string severity = "info";
  std::optional<common::Json> payload{};  // a map; an empty map is sent when absent
  std::optional<double> ts{};             // sent last when given (0 included), as a real
};

// POST /api/clusters/<id>/events {"event_type", "severity", "payload"[, "ts"]}.
std::optional<common::Json> post_event(const std::string& cluster_id, const EventFields& fields,
                                       const std::optional<Credentials>& creds = std::nullopt);

// POST /api/clusters/<id>/usage {"minute", "gpu_count"}.
std::optional<common::Json> post_usage(const std::string& cluster_id, std::int64_t minute, std::int64_t gpu_count,
                                       const std::optional<Credentials>& creds = std::nullopt);

// POST /api/clusters/<id>/telemetry {"samples": samples}; `samples` (a list) is sent as it is.
std::optional<common::Json> post_telemetry(const std::string& cluster_id, const common::Json& samples,
                                           const std::optional<Credentials>& creds = std::nullopt);

// POST /api/nodes/<node id>/telemetry {"samples": samples}: the node agent's stream, with the
// node's own token (from its registration) as the credentials' token.
std::optional<common::Json> post_node_telemetry(const std::string& node_id, const common::Json& samples,
                                                const Credentials& creds);

// POST /api/clusters/<id>/disconnect without a body.
std::optional<common::Json> disconnect_cluster(const std::string& cluster_id,
                                               const std::optional<Credentials>& creds = std::nullopt);

}  // namespace corvane::hosted
