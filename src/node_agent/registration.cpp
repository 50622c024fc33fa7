/*
 * Sends the registration request and gathers what goes into it. The GPU probe and the version
 * lookup supply optional facts, and they give an empty object or nullopt where there is nothing to
 * tell, so a machine without GPUs can still register. The reply is checked in stages, status,
 * encoding, JSON, then type, and each stage has its own error.
 */
#include "node_agent/registration.hpp"

#include <cerrno>
#include <system_error>

#include "common/json_value.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "environment/process.hpp"

namespace corvane::node_agent {

using common::Json;

HttpStatusError::HttpStatusError(long status, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status)), status_(status), body_(std::move(body)) {}

std::optional<Json> register_node(const RegisterRequest& r) {
  // path_segment keeps an org id such as "a/b" in one segment, as "a%2Fb".
  const std::string url =
      common::rstrip(r.api_url, "/") + "/api/orgs/" + http::path_segment(r.org_id) + "/nodes/register";

  Json body = Json::object();
  body["hostname"] = r.hostname;
  // A value that is not an object is also sent as {}, so the field has one type.
  body["gpu_inventory"] =
      r.gpu_inventory && r.gpu_inventory->is_object() && !r.gpu_inventory->empty() ? *r.gpu_inventory : Json::object();
  body["agent_version"] = r.agent_version ? Json(*r.agent_version) : Json(nullptr);

  http::HttpExchange x{.method = "POST",
                       .url = url,
                       .headers = {{"Authorization", "Bearer " + r.admin_token}, {"Content-Type", "application/json"}},
                       .body = common::dumps(body)};
  // The total limit is needed as well: a server that keeps sending a little data would never
  // exceed a limit on single waits.
  x.timeout = r.timeout;
  x.total_timeout = r.timeout;
  const http::HttpReply reply = http::http_request(x);

  // Checked before parsing, so an error page that is not JSON is still reported by its status.
  if (reply.status < 200 || reply.status > 299) throw HttpStatusError(reply.status, reply.body);
  if (!common::is_valid_utf8(reply.body)) {
    throw http::HttpAnswerError("the answer of " + url + " is not valid UTF-8 text", false);
  }
  Json value;
  try {
    // An empty body is not valid JSON, so it is read as {}; run_nodewright then reports the
    // missing node_id.
    value = common::parse_json(reply.body.empty() ? std::string_view("{}") : std::string_view(reply.body));
  } catch (const common::JsonError& e) {
    throw http::HttpAnswerError("the answer of " + url + " is not JSON: " + e.what(), false);
  }
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    throw AnswerTypeError(common::wrong_type_text("answer of " + url, "a map", value));
  }
  return value;
}

Json detect_gpu_inventory(std::int64_t timeout_seconds) {
  const std::optional<std::string> tool = environment::find_executable("nvidia-smi");
  if (!tool) return Json::object();
  const environment::ProcessOutcome outcome =
      environment::run_process({*tool, "--query-gpu=name", "--format=csv,noheader"}, {.timeout = timeout_seconds});
  // The tool can vanish between the lookup and the start; that counts as having no GPUs.
  if (outcome.start_error == ENOENT) return Json::object();
  if (outcome.start_error != 0) {
    throw std::system_error(outcome.start_error, std::generic_category(), "cannot start " + *tool);
  }
  if (outcome.timed_out || outcome.status_lost || outcome.returncode != 0) return Json::object();

  std::vector<std::string> names;
  // Lines "gpu-a", "", "gpu-b" give count 2 and type "gpu-a": on a mixed host just the first name
  // is sent.
  for (const std::string& line : common::splitlines(outcome.stdout_text)) {
    std::string name = common::strip(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) return Json::object();
  Json summary = Json::object();
  summary["count"] = static_cast<std::int64_t>(names.size());
  summary["type"] = names.front();
  return summary;
}

std::optional<std::string> agent_version() {
  const std::string_view v = common::version();
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane::node_agent
