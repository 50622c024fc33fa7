// Recording decision, bot recognition, visitor hash and client address.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "analytics/unicode.hpp"
#include "analytics/visit_analytics.hpp"
#include "common/ascii.hpp"
#include "common/regex.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace corvane::analytics {

namespace {

// One byte per code point of `text`, holding the lower-case ASCII letter that the code point
// matches when case is ignored (by its simple lower-case mapping or as one of the letters
// that share an upper case with an ASCII one), the byte itself for other ASCII, and a byte
// that no token contains for anything else.
std::string fold_for_tokens(std::string_view text) {
  constexpr char kNoMatch = '\0';
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : char(b));
      ++i;
      continue;
    }
    switch (common::utf8_next(text, i)) {
      case 0x0130:  // capital I with dot above
      case 0x0131:  // dotless i
        out.push_back('i');
        break;
      case 0x017F:  // long s
        out.push_back('s');
        break;
      case 0x212A:  // Kelvin sign
        out.push_back('k');
        break;
      default:
        out.push_back(kNoMatch);
    }
  }
  return out;
}

// One linear-time automaton for the alternation of all tokens, run over the folded text.
bool contains_bot_token(std::string_view folded) {
  static const common::Regex pattern = [] {
    std::string alternation;
    for (std::string_view token : kBotTokens) {
      if (!alternation.empty()) alternation += '|';
      alternation += common::Regex::escape(token);
    }
    return common::Regex(alternation);
  }();
  return pattern.contains_match(folded);
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (common::equals_ignoring_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool should_record(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  return std::find(kAnalyticsPagePaths.begin(), kAnalyticsPagePaths.end(), path) != kAnalyticsPagePaths.end();
}

bool is_bot(std::string_view user_agent) {
  if (detail::is_blank(user_agent)) return true;
  return contains_bot_token(fold_for_tokens(user_agent));
}

std::string visitor_hash(std::string_view ip, std::string_view user_agent, std::string_view salt) {
  std::string joined;
  joined.reserve(ip.size() + user_agent.size() + salt.size() + 2);
  joined.append(ip).append("|").append(user_agent).append("|").append(salt);
  const common::Sha256Digest digest = common::sha256(joined);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string analytics_salt() {
  const char* value = std::getenv(kSaltVariable);
  if (value != nullptr && *value != '\0') return value;
  static std::once_flag warned;
  std::call_once(warned, [] {
    std::fprintf(stderr,
                 "visitlens: warning: %s is not set; visitor hashes use the public default salt "
                 "and can be reversed by trying addresses. Set %s to a long random secret.\n",
                 kSaltVariable, kSaltVariable);
  });
  return std::string(kDefaultSalt);
}

std::string client_ip(const RequestView& request) {
  if (auto fly = request.headers.get("Fly-Client-IP"); fly && !fly->empty())
    return detail::valid_utf8(common::strip(*fly));
  if (auto forwarded = request.headers.get("X-Forwarded-For"); forwarded && !forwarded->empty()) {
    const std::string first = common::strip(forwarded->substr(0, forwarded->find(',')));
    if (!first.empty()) return detail::valid_utf8(first);
  }
  if (request.client && request.client->host && !request.client->host->empty())
    return detail::valid_utf8(*request.client->host);
  return "";
}

std::optional<std::string> fly_region(const RequestView& request) {
  const auto value = request.headers.get("Fly-Region");
  if (!value || value->empty()) return std::nullopt;
  std::string region = detail::lower(common::strip(*value));
  if (region.empty()) return std::nullopt;
  return region;
}

}  // namespace corvane::analytics
