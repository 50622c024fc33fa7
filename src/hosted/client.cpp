/*
 * Builds the path and JSON body of each hosted operation and passes them to request(), which adds
 * the token, makes the exchange and sorts the outcome into an object, a null or an exception.
 * Operations that take optional credentials settle them through resolve() before anything else,
 * while post_node_telemetry uses just the ones it is given. No state is kept here between calls.
 */
#include "hosted/client.hpp"

#include <cstdlib>

#include "common/json_value.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "hosted/records.hpp"

namespace corvane::hosted {

namespace {

using common::Json;

std::string api_error_text(long status, const std::string& body) {
  return "corvane API " + std::to_string(status) + ": " + body;
}

Credentials resolve(const std::optional<Credentials>& creds) { return creds ? *creds : load_credentials(); }

// Encoding keeps the id within one path segment: an id "a/b" cannot add a level to the path.
std::string cluster_path(const std::string& cluster_id, std::string_view suffix) {
  return "/api/clusters/" + http::path_segment(cluster_id) + std::string(suffix);
}

// An absent value, a null and a list all become {}, so the field is sent as a map in every case.
Json map_or_empty(const std::optional<Json>& value) {
  return value && value->is_object() && !value->empty() ? *value : Json::object();
}

}  // namespace

// The base class is initialised before the members, so the message is built from `body` while it
// is still whole, and only then is it moved into body_.
CorvaneApiError::CorvaneApiError(long status, std::string body)
    : std::runtime_error(api_error_text(status, body)), status_(status), body_(std::move(body)) {}

bool hosted_disabled() {
  // The name is copied into a std::string because a string_view does not promise the terminating
  // zero that getenv needs.
  const char* raw = std::getenv(std::string(kHostedEnabledVariable).c_str());
  const std::string value = common::to_lower_ascii(common::strip(raw ? raw : "1"));
  // " Off " is trimmed and lowered to "off" and disables traffic, as does a variable set to
  // blanks. Other values, such as "2", leave it on.
  return value == "0" || value == "no" || value == "false" || value == "off" || value.empty();
}

std::optional<Json> request(const std::string& method, const Credentials& creds, const std::string& path,
                            const std::optional<Json>& body, double timeout) {
  if (hosted_disabled()) return Json::object();
  const std::string url = common::rstrip(creds.api_url, "/") + path;
  http::HttpExchange x{.method = method, .url = url, .headers = {{"Authorization", "Bearer " + creds.token}}};
  if (body) {
    x.body = common::dumps(*body);
    x.headers.emplace_back("Content-Type", "application/json");
  }
  x.timeout = timeout;
  x.total_timeout = timeout;
  const http::HttpReply reply = http::http_request(x);

  if (reply.status < 200 || reply.status > 299) {
    // Error bodies are repaired instead of refused, so the status is still reported. The token is
    // replaced before the exception is built, which keeps it out of both what() and body().
    std::string text = common::utf8_replace_invalid(reply.body);
    if (!creds.token.empty()) text = common::replace_all(text, creds.token, "[redacted]");
    throw CorvaneApiError(reply.status, std::move(text));
  }
  if (!common::is_valid_utf8(reply.body)) {
    throw AnswerError("the answer of " + url + " is not valid UTF-8 text", false);
  }
  // Handled before parsing, because empty text is not valid JSON and would be thrown as an
  // AnswerError.
  if (reply.body.empty()) return Json::object();
  Json value;
  try {
    value = common::parse_json(reply.body);
  } catch (const common::JsonError& e) {
    throw AnswerError("the answer of " + url + " is not JSON: " + e.what(), false);
  }
  // A null stays distinct from an empty map, so callers can tell the two answers apart.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    throw AnswerError(common::wrong_type_text("answer of " + url, "a map", value), false);
  }
  return value;
}

std::optional<Json> connect_cluster(const ConnectFields& fields, const std::optional<Credentials>& creds) {
  const Credentials c = resolve(creds);
  Json body = Json::object();
  body["source"] = fields.source;
  body["name"] = fields.name;
  body["gpu_count"] = fields.gpu_count;
  body["metadata"] = map_or_empty(fields.metadata);
  if (fields.region && !fields.region->empty()) body["region"] = *fields.region;
  return request("POST", c, "/api/clusters/connect", body);
}

std::optional<Json> post_event(const std::string& cluster_id, const EventFields& fields,
                               const std::optional<Credentials>& creds) {
  const Credentials c = resolve(creds);
  Json body = Json::object();
  body["event_type"] = fields.event_type;
  body["severity"] = fields.severity;
  body["payload"] = map_or_empty(fields.payload);
  // Tests presence and not value, so a timestamp of 0 is sent.
  if (fields.ts) body["ts"] = *fields.ts;
  return request("POST", c, cluster_path(cluster_id, "/events"), body);
}

std::optional<Json> post_usage(const std::string& cluster_id, std::int64_t minute, std::int64_t gpu_count,
                               const std::optional<Credentials>& creds) {
  const Credentials c = resolve(creds);
  Json body = Json::object();
  body["minute"] = minute;
  body["gpu_count"] = gpu_count;
  return request("POST", c, cluster_path(cluster_id, "/usage"), body);
}

std::optional<Json> post_telemetry(const std::string& cluster_id, const Json& samples,
                                   const std::optional<Credentials>& creds) {
  const Credentials c = resolve(creds);
  Json body = Json::object();
  body["samples"] = samples;
  return request("POST", c, cluster_path(cluster_id, "/telemetry"), body);
}

std::optional<Json> post_node_telemetry(const std::string& node_id, const Json& samples, const Credentials& creds) {
  // No resolve() here: falling back to the stored credentials would send the cluster's token in
  // place of the node's.
  Json body = Json::object();
  body["samples"] = samples;
  return request("POST", creds, "/api/nodes/" + http::path_segment(node_id) + "/telemetry", body);
}

std::optional<Json> disconnect_cluster(const std::string& cluster_id, const std::optional<Credentials>& creds) {
  const Credentials c = resolve(creds);
  return request("POST", c, cluster_path(cluster_id, "/disconnect"));
}

}  // namespace corvane::hosted
