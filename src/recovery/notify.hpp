#pragma once
// Webhook notifications of node status changes.
//
// post_webhook sends one JSON document to a receiver with an HTTP POST and reports the outcome
// as a WebhookResult instead of throwing. make_webhook_listener turns the `notify` section of
// the project configuration into a trust-registry status listener that posts a
// "node.status_changed" document when a node enters or leaves a watched status;
// compose_listeners joins listeners so that one failing listener cannot stop the others.
//
// Webhook URLs usually carry a secret (a token in the path or query), so a URL never appears
// in anything this module prints, logs or puts into an error text: transport errors name the
// host and port at most. Only http and https URLs are accepted, TLS peers are verified and
// redirects are not followed (a 3xx answer is an HTTP error).
#include <functional>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "registry/registry.hpp"

namespace corvane::recovery {

// Seconds a post may take, connection and transfer together, unless the caller says otherwise.
inline constexpr double kDefaultTimeout = 5.0;
// The range notify.timeout_seconds is read from (seconds).
inline constexpr double kMinWebhookTimeout = 0.1;
inline constexpr double kMaxWebhookTimeout = 300.0;
inline constexpr const char* kStatusChangedEvent = "node.status_changed";

// The outcome of one post. `status` is the receiver's status code (absent when none came);
// `error` is absent exactly when the post succeeded.
struct WebhookResult {
  std::string url{};  // as the caller passed it; never print it (it may hold a secret)
  std::optional<long> status{};
  std::optional<std::string> error{};

  // No error, and the status (0 when absent) below 400. An empty error text still counts.
  bool ok() const { return !error.has_value() && status.value_or(0) < 400; }
  bool operator==(const WebhookResult&) const = default;
};

struct WebhookOptions {
  // Bounds the whole exchange: connecting (TLS included), sending and the answer.
  double timeout = kDefaultTimeout;
  // Sent after Content-Type and User-Agent, in this order; a name equal to an earlier one
  // (case ignored) replaces that header's value in its place.
  std::vector<std::pair<std::string, std::string>> extra_headers{};
  // PEM file of certificate authorities to trust instead of the system's (private receivers).
  std::optional<std::string> ca_file{};
};

// POSTs `payload` as one line of JSON (", " and ": " separators, keys in map order, every
// non-ASCII character as a \u escape) to `url`. An error answer, an unreachable receiver or a
// time-out give a result with ok() false: "HTTP <code>: <reason phrase>" for an answer outside
// 200..299, else the transport's reason; both fit a terminal line (common::terminal_line: the
// receiver's control characters replaced, cut after 2000 characters). Throws, before anything
// is sent, for a payload JSON cannot represent (NaN, infinity: common::JsonError), a URL that
// is not http(s) or cannot be parsed, or a header that would split the request
// (std::invalid_argument).
WebhookResult post_webhook(const std::string& url, const common::Json& payload, const WebhookOptions& options = {});

// Delivers one payload to a URL; the listener reads only ok() and error of the result.
using WebhookPoster = std::function<WebhookResult(const std::string& url, const common::Json& payload)>;
// A node's record (the map TrustRegistry::get_node gives), or nullopt for an unknown node.
using NodeLookup = std::function<std::optional<common::Json>(const std::string& node_id)>;

// The `notify` section as a listener uses it.
struct WebhookSettings {
  std::string url{};                                            // stripped, never empty
  std::set<std::string> statuses{"quarantine", "rma-pending"};  // watched statuses
  double timeout = kDefaultTimeout;                             // seconds
  bool include_summary = true;                                  // add the node's summary keys
};

// Reads the `notify` section: nullopt when notify.webhook_url is empty or missing (nothing
// else is read then). notify.events: a non-empty list of statuses (each stripped and
// lower-cased), anything else the default pair; notify.timeout_seconds: a number or numeric
// text from kMinWebhookTimeout to kMaxWebhookTimeout; notify.include_node_summary:
// truthiness, true when absent. Throws environment::ConfigError when the configuration or the
// section is not a map, or the time-out is not a number or outside that range (NaN included).
std::optional<WebhookSettings> read_webhook_settings(const common::Json& config);

// The "node.status_changed" document: event, node_id, previous_status, new_status and, with
// the summary on, trust_score, total_faults, last_fault and provider from the node's record
// (null where the record or the key is missing; `lookup` is asked only then).
common::Json status_changed_payload(const WebhookSettings& settings, const std::string& node_id,
                                    const std::string& previous_status, const std::string& new_status,
                                    const NodeLookup& lookup);

struct WebhookListenerOptions {
  WebhookPoster poster{};       // default: post_webhook with the configured time-out
  std::ostream* err = nullptr;  // where failure lines go; standard error when null
};

// A listener posting status_changed_payload for every transition whose new or previous status
// is watched (exact text; other transitions cost nothing: no lookup, no post). A failed post
// gives one line "[notify] webhook failed for <node>: <error>" ("None" without an error text).
// Errors of the lookup or the poster reach the caller. nullopt when no webhook URL is set.
// The registry form looks nodes up with registry.get_node; the registry must outlive the
// listener (attach it to that same registry).
std::optional<registry::StatusListener> make_webhook_listener(const common::Json& config,
                                                              const registry::TrustRegistry& registry,
                                                              const WebhookListenerOptions& options = {});
std::optional<registry::StatusListener> make_webhook_listener(const common::Json& config, NodeLookup lookup,
                                                              const WebhookListenerOptions& options = {});

// Joins the present listeners: nullopt when none is present, the one listener itself, or a
// listener calling each in turn; an exception from one is reported as
// "[notify] listener error: <message>" on `err` (standard error when null) and the next still runs.
std::optional<registry::StatusListener> compose_listeners(
    const std::vector<std::optional<registry::StatusListener>>& listeners, std::ostream* err = nullptr);

// What the front end calls after opening a registry: attaches the configured webhook listener
// (when notify.webhook_url is set) and returns its listener id, else nullopt. Throws
// environment::ConfigError for an invalid `notify` section.
std::optional<int> attach_configured_listeners(registry::TrustRegistry& registry, const common::Json& config);

}  // namespace corvane::recovery
