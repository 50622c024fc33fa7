/*
 * Posts a JSON message to a configured webhook when a node's status changes. The config is first
 * read into settings, which are then bound into a listener and added to the registry; without a
 * webhook URL there is no listener, and that absence passes through each step as nullopt. On a
 * change the listener filters by status, builds the payload, with node details looked up at that
 * moment, and sends it. A failed exchange comes back as a result and ends as one line on the error
 * stream, with the URL's private parts removed from the text.
 */
#include "recovery/notify.hpp"

#include <cxxabi.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "environment/config.hpp"
#include "net/http.hpp"

namespace corvane::recovery {

namespace {

using common::Json;

constexpr const char* kRedacted = "[webhook URL]";

// Removes every trace of the URL's secret parts from an error text: the URL itself, what
// follows its host (path, query, fragment) and its user information.
std::string scrub(std::string text, const std::string& url) {
  if (url.empty()) return text;
  // The whole URL goes first: were its path replaced before it, the full URL would no longer match
  // and its host would stay in the text.
  text = common::replace_all(text, url, kRedacted);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return text;
  const size_t authority = scheme_end + 3;
  const size_t path = url.find_first_of("/?#", authority);
  // The path must be longer than its first character, because replacing a lone "/" would alter
  // each slash in the message. With a path of "/hook?t=1", a text that quotes just that part shows
  // "/..." instead.
  if (path != std::string::npos && url.size() - path > 1) text = common::replace_all(text, url.substr(path), "/...");
  const std::string host_part = url.substr(authority, path == std::string::npos ? std::string::npos : path - authority);
  // The last "@" ends the user information, so an earlier "@" inside a password stays part of what
  // is removed. With "@" at position 0 there is nothing before it to search for.
  if (const size_t at = host_part.rfind('@'); at != std::string::npos && at > 0) {
    text = common::replace_all(text, host_part.substr(0, at), "...");
  }
  return text;
}

// The registry's node record as a map, whichever form its reader gives.
template <class Record>
std::optional<Json> node_map(const std::optional<Record>& record) {
  if (!record) return std::nullopt;
  // The branch is chosen at compile time, so a Record that is already Json needs no to_json
  // method.
  if constexpr (std::is_same_v<Record, Json>) {
    return *record;
  } else {
    return record->to_json();
  }
}

bool is_empty_value(const Json& value) { return !common::is_truthy(value); }

// A null stream means std::cerr. The flush makes the line appear at once, even on a buffered
// stream.
void write_line(std::ostream* err, const std::string& line) {
  std::ostream& out = err ? *err : std::cerr;
  out << line << '\n';
  out.flush();
}

}  // namespace

// Failures are reported in two ways: an unusable payload or URL throws, while a failed exchange or
// a status outside 2xx is returned in the result's error.
WebhookResult post_webhook(const std::string& url, const common::Json& payload, const WebhookOptions& options) {
  // Everything up to the exchange may throw: nothing has been sent yet.
  common::DumpOptions dump;
  // JSON has no form for NaN or infinity, so such numbers are refused rather than written as text
  // a receiver can't parse.
  dump.allow_nan = false;
  std::string body = common::dumps(payload, dump);

  if (!http::http_url_host(url)) {
    throw std::invalid_argument("invalid webhook URL: an http:// or https:// URL is needed");
  }
  http::HttpHeaders headers{{"Content-Type", "application/json"},
                            {"User-Agent", "corvane/" + std::string(common::version())}};
  // Header names are case-insensitive in HTTP, so an extra "content-type" replaces the default's
  // value, keeping the default's spelling, instead of sending the header twice. Among extras with
  // the same name, the last one wins.
  for (const auto& [name, value] : options.extra_headers) {
    const std::string lower = common::to_lower_ascii(name);
    bool replaced = false;
    for (auto& [have_name, have_value] : headers) {
      if (common::to_lower_ascii(have_name) == lower) {
        have_value = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }

  http::HttpExchange exchange{.method = "POST", .url = url, .headers = std::move(headers), .body = std::move(body)};
  exchange.timeout = options.timeout;
  exchange.connect_timeout = options.timeout;
  exchange.total_timeout = options.timeout;
  exchange.ca_file = options.ca_file;

  WebhookResult result{.url = url, .status = std::nullopt, .error = std::nullopt};
  try {
    const http::HttpReply reply = http::http_request(exchange);
    result.status = reply.status;
    // Only 200 to 299 count as delivered; a reply of 302 or 500 sets both status and error.
    if (reply.status < 200 || reply.status > 299) {
      // The reason phrase is the receiver's own text: it may hold escape sequences.
      result.error = "HTTP " + std::to_string(reply.status) + ": " + common::terminal_line(scrub(reply.reason, url));
    }
  } catch (const http::HttpRequestError& e) {
    // The scrub works on the raw text, before terminal_line can change characters and keep the URL
    // from matching.
    result.error = common::terminal_line(scrub(e.what(), url));
  } catch (const std::invalid_argument& e) {
    // Thrown anew with the same type, so callers still catch std::invalid_argument but get the
    // scrubbed text.
    throw std::invalid_argument(scrub(e.what(), url));
  }
  return result;
}

// Returns nullopt when no webhook URL is set, which turns notification off; the other settings are
// then not even checked. A value of the wrong shape throws instead.
std::optional<WebhookSettings> read_webhook_settings(const common::Json& config) {
  if (!config.is_null() && !config.is_object()) {
    throw environment::ConfigError("", "invalid configuration: expected a map");
  }
  const Json empty = Json::object();
  // Points either at the local empty map or into config, so the lookups below need no separate
  // case for a missing section.
  const Json* section = &empty;
  if (config.is_object()) {
    if (const auto it = config.find("notify"); it != config.end() && !is_empty_value(*it)) {
      if (!it->is_object()) throw environment::invalid_value_error("notify", "a map", *it);
      section = &*it;
    }
  }
  auto value = [&](const char* key) -> const Json* {
    const auto it = section->find(key);
    return it == section->end() ? nullptr : &*it;
  };

  WebhookSettings settings;
  const Json* url = value("webhook_url");
  settings.url = url && !is_empty_value(*url) ? common::strip(common::text_form(*url)) : std::string();
  if (settings.url.empty()) return std::nullopt;

  // A missing, empty or non-list value keeps the default statuses. A list replaces them entirely,
  // trimmed and lower-cased, since the listener compares these names exactly.
  if (const Json* events = value("events"); events && events->is_array() && !events->empty()) {
    settings.statuses.clear();
    for (const Json& entry : *events)
      settings.statuses.insert(common::to_lower_ascii(common::strip(common::text_form(entry))));
  }
  if (const Json* timeout = value("timeout_seconds")) {
    const double seconds = environment::to_real(*timeout, "notify.timeout_seconds");
    // NaN fails both comparisons; a negative or huge value would end every post at once or
    // hold the command that changed a node's status for days.
    if (!(seconds >= kMinWebhookTimeout && seconds <= kMaxWebhookTimeout)) {
      throw environment::ConfigError(
          "notify.timeout_seconds",
          "notify.timeout_seconds must be a number of seconds from 0.1 to 300, not " + common::text_form(*timeout));
    }
    settings.timeout = seconds;
  }
  // An absent key keeps the default; a key that is present decides by its truthiness, so null is
  // not the same as leaving it out.
  if (const Json* summary = value("include_node_summary")) settings.include_summary = common::is_truthy(*summary);
  return settings;
}

common::Json status_changed_payload(const WebhookSettings& settings, const std::string& node_id,
                                    const std::string& previous_status, const std::string& new_status,
                                    const NodeLookup& lookup) {
  Json payload = Json::object();
  payload["event"] = kStatusChangedEvent;
  payload["node_id"] = node_id;
  payload["previous_status"] = previous_status;
  payload["new_status"] = new_status;
  // With the summary on, the four keys are present in each payload, and null stands for a missing
  // lookup, record or field, so receivers see one fixed shape.
  if (settings.include_summary) {
    std::optional<Json> record = lookup ? lookup(node_id) : std::nullopt;
    for (const char* key : {"trust_score", "total_faults", "last_fault", "provider"}) {
      Json field = nullptr;
      if (record && record->is_object()) {
        if (const auto it = record->find(key); it != record->end()) field = *it;
      }
      payload[key] = std::move(field);
    }
  }
  return payload;
}

std::optional<registry::StatusListener> make_webhook_listener(const common::Json& config, NodeLookup lookup,
                                                              const WebhookListenerOptions& options) {
  std::optional<WebhookSettings> settings = read_webhook_settings(config);
  if (!settings) return std::nullopt;
  WebhookPoster send = options.poster;
  // The configured timeout is bound only into this default poster; a poster passed in the options
  // receives just the URL and payload.
  if (!send) {
    send = [timeout = settings->timeout](const std::string& url, const Json& payload) {
      return post_webhook(url, payload, {.timeout = timeout});
    };
  }
  // Settings, poster and lookup are moved into the listener, which outlives this call. The err
  // stream is held as a bare pointer, so it must live as long as the listener.
  return registry::StatusListener([settings = std::move(*settings), send = std::move(send), lookup = std::move(lookup),
                                   err = options.err](const std::string& node_id, const std::string& previous_status,
                                                      const std::string& new_status) {
    // Either side of the change may match, so leaving a watched status is announced as well as
    // entering it. If only "failed" is watched, "ok" to "failed" and "failed" to "ok" both post,
    // but "ok" to "suspect" does not.
    if (!settings.statuses.contains(new_status) && !settings.statuses.contains(previous_status)) return;
    const Json payload = status_changed_payload(settings, node_id, previous_status, new_status, lookup);
    const WebhookResult result = send(settings.url, payload);
    if (!result.ok()) {
      write_line(
          err, "[notify] webhook failed for " + node_id + ": " + common::terminal_line(result.error.value_or("None")));
    }
  });
}

std::optional<registry::StatusListener> make_webhook_listener(const common::Json& config,
                                                              const registry::TrustRegistry& registry,
                                                              const WebhookListenerOptions& options) {
  // The registry is captured by reference and read at each change, so it must outlive the
  // listener.
  return make_webhook_listener(
      config, [&registry](const std::string& node_id) { return node_map(registry.get_node(node_id)); }, options);
}

std::optional<registry::StatusListener> compose_listeners(
    const std::vector<std::optional<registry::StatusListener>>& listeners, std::ostream* err) {
  std::vector<registry::StatusListener> kept;
  for (const auto& listener : listeners) {
    if (listener) kept.push_back(*listener);
  }
  if (kept.empty()) return std::nullopt;
  // A lone listener is returned as it is, without the wrapper below, so its exceptions go to
  // whoever calls it.
  if (kept.size() == 1) return kept.front();
  return registry::StatusListener([kept = std::move(kept), err](const std::string& node_id,
                                                                const std::string& previous_status,
                                                                const std::string& new_status) {
    for (const auto& listener : kept) {
      // Each listener has its own try, so one that throws does not keep later ones from running.
      // The forced-unwind handler must come before catch (...), which would otherwise swallow a
      // thread cancellation, and glibc aborts the process for that.
      try {
        listener(node_id, previous_status, new_status);
      } catch (const abi::__forced_unwind&) {
        throw;  // thread cancellation must go on unwinding
      } catch (const std::exception& e) {
        write_line(err, "[notify] listener error: " + common::terminal_line(e.what()));
      } catch (...) {
        write_line(err, "[notify] listener error: unknown error");
      }
    }
  });
}

// Returns what add_listener gives for the new listener, or nullopt when the config names no
// webhook and the registry is left unchanged.
std::optional<int> attach_configured_listeners(registry::TrustRegistry& registry, const common::Json& config) {
  std::optional<registry::StatusListener> listener = compose_listeners({make_webhook_listener(config, registry)});
  if (!listener) return std::nullopt;
  return registry.add_listener(std::move(*listener));
}

}  // namespace corvane::recovery
