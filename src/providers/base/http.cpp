/*
 * Turns one JSON call to a provider's web API into one libcurl transfer. Both public helpers hand
 * their options to perform(), which collects the request's credential values, rejects malformed
 * input, builds the header list, runs the transfer into a Sink and maps the outcome to parsed
 * JSON, null or a thrown error. Failures from the transfer onwards are raised through its fail
 * lambda, which takes the credential values out of the message, so new failure paths there belong
 * in it too. Between calls only libcurl's one-time global setup remains.
 */
#include "providers/base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/text.hpp"
#include "common/version.hpp"

namespace corvane::providers {
namespace {

constexpr size_t kMaxResponseBytes = 64u * 1024u * 1024u;
constexpr long kConnectTimeoutCap = 10;

std::string describe(const std::string& provider, const std::optional<long>& status, const std::string& message) {
  std::string text = (provider.empty() ? std::string("provider") : provider) + " API error";
  if (status) text += " " + std::to_string(*status);
  return text + ": " + message;
}

// Header and query-parameter names whose values are credentials.
bool is_credential_name(std::string_view name) {
  // Matches anywhere in the name and ignores case, so "X-Api-Key" and "api_key" both count. A name
  // such as "X-Author" matches too, which only causes more text to be redacted.
  const std::string lower = common::to_lower_ascii(name);
  for (const char* word : {"auth", "key", "token", "secret", "password", "cookie", "signature", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Every credential value of the request, with "Bearer x" / "Basic x" also giving "x".
std::vector<std::string> credential_values(const std::string& url, const HttpHeaders& headers) {
  std::vector<std::string> secrets;
  auto add = [&](std::string value) {
    value = common::strip(value);
    if (!value.empty()) secrets.push_back(std::move(value));
  };
  for (const auto& [name, value] : headers) {
    if (!is_credential_name(name)) continue;
    add(value);
    // "Bearer abc" adds both "Bearer abc" and "abc", because an answer may repeat the token
    // without its scheme.
    if (const size_t space = value.find(' '); space != std::string::npos) add(value.substr(space + 1));
  }
  const size_t q = url.find('?');
  if (q != std::string::npos) {
    // The query ends at a fragment: "?api_key=K1&page=2#top" gives "api_key=K1&page=2", from which
    // only "K1" is kept.
    const std::string query =
        url.substr(q + 1, url.find('#', q) == std::string::npos ? std::string::npos : url.find('#', q) - q - 1);
    for (const std::string& pair : common::split(query, "&")) {
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || !is_credential_name(pair.substr(0, eq))) continue;
      add(pair.substr(eq + 1));
    }
  }
  // Longest first, so a value containing a shorter one is removed whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) text = common::replace_all(text, secret, "[redacted]");
  return text;
}

// Stricter than HTTP's own token rule. Colons, blanks and control characters are refused, so a
// header name cannot also carry a value or a second line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool has_line_break(std::string_view s) {
  // The length 3 is needed because a plain literal would end at the NUL. NUL counts as a break
  // since the strings reach curl through c_str(), which would cut them there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string data;
  bool too_large = false;
};

size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const size_t n = size * nmemb;
  // Checked before appending, so at most 67108864 body bytes are held; an answer of exactly that
  // size still passes. The flag lets perform() tell this stop from other write errors.
  if (sink->data.size() + n > kMaxResponseBytes) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->data.append(ptr, n);
  return n;
}

common::Json perform(const std::string& url, const std::string& method, const HttpHeaders& headers,
                     const std::optional<common::Json>& body, const std::string& provider, std::int64_t timeout) {
  const auto secrets = credential_values(url, headers);
  auto fail = [&](std::optional<long> status, const std::string& message) {
    return ProviderApiError(provider, status, redact(message, secrets));
  };
  if (!is_token(method)) throw std::invalid_argument("invalid HTTP method: " + method);
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || has_line_break(value)) throw std::invalid_argument("invalid HTTP header: " + name);
  }
  if (has_line_break(url)) throw std::invalid_argument("invalid URL: contains a line break");

  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw fail(std::nullopt, "cannot start an HTTP request");
  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  // curl_slist_append returns the list head, which for a non-empty list is the pointer already
  // held. Ownership is therefore released before reset(), which would otherwise free the list it
  // just stored. On failure the old list is still owned and is freed as the exception unwinds.
  auto append_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) throw fail(std::nullopt, "cannot build the request headers");
    (void)header_list.release();
    header_list.reset(next);
  };

  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    const std::string lower = common::to_lower_ascii(name);
    has_accept = has_accept || lower == "accept";
    has_content_type = has_content_type || lower == "content-type";
    append_header(name + ": " + value);
  }
  if (!has_accept) append_header("Accept: application/json");
  std::string payload;
  if (body) {
    payload = common::dumps(*body);
    if (!has_content_type) append_header("Content-Type: application/json");
  }

  Sink sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string user_agent = "corvane/" + std::string(common::version());
  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(timeout, 0) * 1000);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer therefore ends at the status check below as an error, and the caller's headers
  // are not sent on to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl reads 0 as no limit here, so a zero or negative timeout becomes 1 ms. A timeout of 30
  // gives 30000 ms overall and 10000 ms to connect; a timeout of 5 gives 5000 ms for both.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(std::min(timeout_ms, kConnectTimeoutCap * 1000), 1L));
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (body) {
      // curl keeps only the pointer, so payload has to outlive curl_easy_perform. Setting it also
      // selects POST, and CUSTOMREQUEST then replaces just the verb, for instance with PUT.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (sink.too_large) throw fail(std::nullopt, "answer larger than " + std::to_string(kMaxResponseBytes) + " bytes");
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) {
      throw fail(std::nullopt, method + " request timed out after " + std::to_string(timeout) + " seconds: " + detail);
    }
    throw fail(std::nullopt, method + " request failed: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 || status < 200) throw fail(status, sink.data);
  // A successful answer with nothing but whitespace, or with no body such as a 204, gives null
  // rather than a parse error.
  if (common::strip(sink.data).empty()) return nullptr;
  try {
    return common::parse_json(sink.data);
  } catch (const common::JsonError& e) {
    throw fail(std::nullopt, "answer is not JSON (HTTP " + std::to_string(status) + "): " + e.what());
  }
}

}  // namespace

// The base class is initialised first, so describe() reads the parameters before they are moved
// into the members.
ProviderApiError::ProviderApiError(std::string provider, std::optional<long> status, std::string message)
    : std::runtime_error(describe(provider, status, message)),
      provider_(std::move(provider)),
      status_(status),
      message_(std::move(message)) {}

common::Json http_get_json(const std::string& url, const HttpGetOptions& options) {
  return perform(url, "GET", options.headers, std::nullopt, options.provider, options.timeout);
}

common::Json http_json(const std::string& url, const HttpJsonOptions& options) {
  return perform(url, options.method, options.headers, options.body, options.provider, options.timeout);
}

}  // namespace corvane::providers
