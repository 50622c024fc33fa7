#include "net/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::http {
namespace {

constexpr size_t kMaxResponseBytes = 64u * 1024u * 1024u;
// Longest single wait of the transfer loop, so a stall is noticed promptly.
constexpr long kPollSliceMs = 50;

using Clock = std::chrono::steady_clock;

// Header and query-parameter names whose values are credentials.
bool is_credential_name(std::string_view name) {
  const std::string lower = common::to_lower_ascii(name);
  for (const char* word : {"auth", "key", "token", "secret", "password", "cookie", "signature", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The user information of a URL ("user:password" of "http://user:password@host/"); empty when
// there is none. The transfer sends it as Basic authorization.
std::string userinfo_of(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const size_t start = scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  return at == std::string::npos ? std::string() : authority.substr(0, at);
}

// Whether the request carries a credential: user information in the URL, a credential header
// (even an empty one) or a credential query parameter.
bool carries_credentials(const std::string& url, const HttpHeaders& headers) {
  if (!userinfo_of(url).empty()) return true;
  for (const auto& [name, value] : headers) {
    if (is_credential_name(name)) return true;
  }
  const size_t q = url.find('?');
  if (q == std::string::npos) return false;
  for (const std::string& pair : common::split(url.substr(q + 1), "&")) {
    if (is_credential_name(pair.substr(0, pair.find('=')))) return true;
  }
  return false;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms > 1e12 ? static_cast<long>(1e12) : std::max(1L, static_cast<long>(ms));
}

// What the transfer callbacks see and record.
struct Transfer {
  std::string body;
  std::string reason;  // of the latest status line (interim 1xx answers come before the final one)
  bool too_large = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  bool connected = false;  // the connection (with TLS) is up
  bool sent_all = false;   // every byte of the request went out
  curl_off_t body_size = 0;
};

int on_connected(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  t->connected = true;
  t->last_activity = Clock::now();
  if (t->body_size == 0) t->sent_all = true;  // a short head goes out at once
  return CURL_PREREQFUNC_OK;
}

size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  t->last_activity = Clock::now();
  if (t->body.size() + n > kMaxResponseBytes) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(ptr, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->last_activity = Clock::now();
  t->sent_all = true;  // an answer is coming, so the request is out
  const std::string_view line(data, size * nmemb);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": the reason phrase is what follows the code and one blank.
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    const size_t code_start = rest.find(' ');
    const size_t code_end = code_start == std::string_view::npos ? code_start : rest.find(' ', code_start + 1);
    t->reason = code_end == std::string_view::npos ? std::string() : std::string(rest.substr(code_end + 1));
  }
  return size * nmemb;
}

int on_progress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  if (dlnow != t->downloaded || ulnow != t->uploaded) {
    t->downloaded = dlnow;
    t->uploaded = ulnow;
    t->last_activity = Clock::now();
  }
  if (t->body_size > 0 && ulnow >= t->body_size) t->sent_all = true;
  return 0;
}

// Failures that mean the request never reached the server.
bool is_delivery_failure(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// Scheme (lower case) and host of `url`; throws HttpTransportError when it is not an
// absolute http or https URL.
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) throw HttpTransportError("cannot parse the URL", false);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw HttpTransportError("invalid URL '" + url + "': an http:// or https:// URL is needed", false);
  }
  auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::string();
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
  };
  std::string scheme = common::to_lower_ascii(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    throw HttpTransportError("invalid URL '" + url + "': an http:// or https:// URL is needed", false);
  }
  return {scheme, part(CURLUPART_HOST)};
}

}  // namespace

std::vector<std::string> credential_values(const std::string& url, const HttpHeaders& headers) {
  std::vector<std::string> secrets;
  auto add = [&](std::string value) {
    value = common::strip(value);
    if (!value.empty()) secrets.push_back(std::move(value));
  };
  if (const std::string userinfo = userinfo_of(url); !userinfo.empty()) {
    add(userinfo);
    if (const size_t colon = userinfo.find(':'); colon != std::string::npos) add(userinfo.substr(colon + 1));
  }
  for (const auto& [name, value] : headers) {
    if (!is_credential_name(name)) continue;
    add(value);
    if (const size_t space = value.find(' '); space != std::string::npos) add(value.substr(space + 1));
  }
  const size_t q = url.find('?');
  if (q != std::string::npos) {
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

std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  UrlParts parsed;
  parsed.scheme = common::to_lower_ascii(part(CURLUPART_SCHEME).value_or(""));
  parsed.host = common::to_lower_ascii(part(CURLUPART_HOST).value_or(""));
  parsed.has_query = part(CURLUPART_QUERY).has_value();
  parsed.has_fragment = part(CURLUPART_FRAGMENT).has_value();
  return parsed;
}

std::string path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> http_url_host(const std::string& url) {
  if (has_line_break(url)) return std::nullopt;
  init_curl_once();
  try {
    return scheme_and_host(url).second;
  } catch (const HttpTransportError&) {
    return std::nullopt;
  }
}

bool is_loopback_host(std::string host) {
  host = common::to_lower_ascii(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// The request's method, headers and URL as curl would send them: refused when they could carry
// a second request or header (line breaks), and credentials never go over plain http to a host
// other than this machine. Loads libcurl once the request's words are known to be sound.
void check_exchange(const HttpExchange& x) {
  if (!is_token(x.method)) throw std::invalid_argument("invalid HTTP method: " + x.method);
  for (const auto& [name, value] : x.headers) {
    if (!is_token(name) || has_line_break(value)) throw std::invalid_argument("invalid HTTP header: " + name);
  }
  if (has_line_break(x.url)) throw std::invalid_argument("invalid URL: contains a line break");
  init_curl_once();
  const auto [scheme, host] = scheme_and_host(x.url);
  if (scheme == "http" && carries_credentials(x.url, x.headers) && !is_loopback_host(host)) {
    throw HttpTransportError("refusing to send credentials over plain http to " + host + "; use an https:// URL",
                             false);
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool sends_body(const HttpExchange& x) { return x.body.has_value() || x.method == "POST"; }

// The caller's headers, and none that libcurl would add by itself.
HeaderList request_headers(const HttpExchange& x) {
  HeaderList list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) throw HttpTransportError("cannot build the request headers", false);
    (void)list.release();
    list.reset(next);
  };
  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const auto& [name, value] : x.headers) {
    const std::string lower = common::to_lower_ascii(name);
    has_accept = has_accept || lower == "accept";
    has_expect = has_expect || lower == "expect";
    has_content_type = has_content_type || lower == "content-type";
    // "Name;" is curl's form for a header with an empty value ("Name:" would remove it).
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Headers libcurl would add by itself: "Name:" switches them off.
  if (!has_accept) append("Accept:");
  if (!has_expect) append("Expect:");
  if (sends_body(x) && !has_content_type) append("Content-Type:");
  return list;
}

// One fresh connection, no redirects, verified TLS, the transfer's callbacks on `t`.
void configure(CURL* h, const HttpExchange& x, const HeaderList& headers, Transfer& t, char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (x.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, x.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(x.connect_timeout.value_or(x.timeout)));
  if (x.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(*x.total_timeout));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  if (x.method == "GET" && !x.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_body(x)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.body ? x.body->data() : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, t.body_size);
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  }
}

// How a transfer ended: stalled (connected, and nothing moved for the time-out), or with
// libcurl's result.
struct TransferEnd {
  bool stalled = false;
  CURLcode code = CURLE_OK;
};

// Runs the transfer of `h` to its end; the time-out bounds each stretch without progress once
// connected (the connection itself has its own time-out).
TransferEnd perform(CURL* h, const Transfer& t, double timeout) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    throw HttpTransportError("cannot start an HTTP request", false);
  }
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  const auto stall_limit = std::chrono::milliseconds(to_ms(timeout));
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    const bool connected = t.connected;
    if (connected && Clock::now() - t.last_activity >= stall_limit) return {.stalled = true};
    long wait_ms = kPollSliceMs;
    if (connected) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit - (Clock::now() - t.last_activity));
      wait_ms = std::clamp<long>(static_cast<long>(left.count()), 1L, kPollSliceMs);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  TransferEnd end;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) end.code = msg->data.result;
  }
  return end;
}

// The error of a transfer that did not end well: the request not delivered (HttpTransportError)
// or its answer not read (HttpAnswerError).
[[noreturn]] void throw_failure(const TransferEnd& end, const Transfer& t, double timeout, const char* error_buffer) {
  if (end.stalled) {
    const std::string timeout_text = common::seconds_text(timeout);
    if (t.sent_all) {
      throw HttpAnswerError("no answer data within " + timeout_text + " seconds (read timed out)", true);
    }
    throw HttpTransportError("could not send the request within " + timeout_text + " seconds (write timed out)", true);
  }
  if (t.too_large) {
    throw HttpAnswerError("answer larger than " + std::to_string(kMaxResponseBytes) + " bytes", false);
  }
  const std::string detail =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(end.code));
  const bool timed_out = end.code == CURLE_OPERATION_TIMEDOUT;
  if (is_delivery_failure(end.code) || !t.sent_all) throw HttpTransportError(detail, timed_out);
  throw HttpAnswerError(detail, timed_out);
}

}  // namespace

HttpReply http_request(const HttpExchange& exchange) {
  check_exchange(exchange);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpTransportError("cannot start an HTTP request", false);
  const HeaderList headers = request_headers(exchange);
  Transfer t;
  t.body_size = exchange.body ? static_cast<curl_off_t>(exchange.body->size()) : 0;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  configure(curl.get(), exchange, headers, t, error_buffer);

  const TransferEnd end = perform(curl.get(), t, exchange.timeout);
  if (end.stalled || end.code != CURLE_OK) throw_failure(end, t, exchange.timeout, error_buffer);
  HttpReply reply;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.reason = std::move(t.reason);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace corvane::http
