#pragma once
// Node registration with the hosted service: an organisation's admin token traded for the
// node's id and a node-scoped token, and the two probes that fill the request.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "providers/base/http.hpp"

namespace corvane::node_agent {

// Seconds the registration request may take in all (connecting, each wait for data, the whole
// answer).
inline constexpr double kRegisterTimeout = 30.0;
// Whole seconds the GPU inventory probe waits for nvidia-smi.
inline constexpr std::int64_t kInventoryTimeout = 5;

// The service answered with a status outside 200-299. body() is the answer as sent (bytes);
// what() is "HTTP <status>" and holds neither the body nor the token.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(long status, std::string body);
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

// A 2xx answer whose JSON value is neither an object nor null.
class AnswerTypeError : public providers::HttpAnswerError {
 public:
  explicit AnswerTypeError(const std::string& what) : providers::HttpAnswerError(what, false) {}
};

struct RegisterRequest {
  std::string api_url{};
  std::string org_id{};
  std::string admin_token{};
  std::string hostname{};
  std::optional<common::Json> gpu_inventory{};  // a map; absent or empty is sent as {}
  std::optional<std::string> agent_version{};   // absent is sent as null
  double timeout = kRegisterTimeout;
};

// POST <api_url without trailing slashes>/api/orgs/<org_id>/nodes/register with the bearer
// admin token and {"hostname", "gpu_inventory", "agent_version"} (non-ASCII escaped). The org
// id goes into the path as one percent-encoded segment. Made whether or not hosted traffic is
// switched off; no redirects are followed and the token travels over plain http only to a
// loopback host. Returns the answer's object ({} for an empty body), nullopt for null.
// Throws HttpStatusError, providers::HttpTransportError (not delivered), providers::
// HttpAnswerError (delivered but no usable answer: time-out while waiting, not UTF-8, not
// JSON; AnswerTypeError for another JSON value). No message holds the token.
std::optional<common::Json> register_node(const RegisterRequest& request);

// {"count": N, "type": first name} of the GPUs that `nvidia-smi --query-gpu=name
// --format=csv,noheader` lists (non-blank lines, trimmed), or {} when the tool is not on PATH
// (nothing is started then), is not found at start, exits non-zero, lists no name or runs past
// `timeout_seconds` (it is killed). Throws std::system_error when it cannot be started for
// another reason (not executable, say).
common::Json detect_gpu_inventory(std::int64_t timeout_seconds = kInventoryTimeout);

// The version of this build of the command-line program.
std::optional<std::string> agent_version();

}  // namespace corvane::node_agent
