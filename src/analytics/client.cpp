// Device, browser, operating-system and language labels.
#include "analytics/unicode.hpp"
#include "analytics/visit_analytics.hpp"
#include "common/text.hpp"

namespace corvane::analytics {

namespace {

bool has(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

struct TokenRow {
  std::string_view token;
  std::string_view label;
};

// The label of the first row whose token occurs in `text`, else `fallback`.
template <size_t N>
std::string first_hit(std::string_view text, const TokenRow (&rows)[N], std::string_view fallback) {
  for (const TokenRow& row : rows)
    if (has(text, row.token)) return std::string(row.label);
  return std::string(fallback);
}

// More specific tokens come first: every Edge agent also says "chrome", every iPhone agent
// also says "mac os x".
constexpr TokenRow kBrowserRows[] = {
    {"edg", "Edge"},        {"opr/", "Opera"},    {"opera", "Opera"},   {"samsungbrowser", "Samsung Internet"},
    {"firefox", "Firefox"}, {"fxios", "Firefox"}, {"chrome", "Chrome"}, {"crios", "Chrome"},
    {"chromium", "Chrome"}, {"safari", "Safari"},
};

constexpr TokenRow kOsRows[] = {
    {"windows", "Windows"}, {"iphone", "iOS"},    {"ipad", "iOS"},       {"ipod", "iOS"},        {"ios", "iOS"},
    {"android", "Android"}, {"cros", "ChromeOS"}, {"mac os x", "macOS"}, {"macintosh", "macOS"}, {"linux", "Linux"},
};

std::string device_type(std::string_view ua) {
  if (has(ua, "ipad") || has(ua, "tablet")) return "tablet";
  // "mobile" (the whole word) marks an Android phone; "mobi" alone does not.
  if (has(ua, "android") && !has(ua, "mobile")) return "tablet";
  if (has(ua, "mobi") || has(ua, "iphone") || has(ua, "ipod")) return "mobile";
  return "desktop";
}

}  // namespace

ClientLabels parse_user_agent(std::string_view user_agent) {
  if (detail::is_blank(user_agent)) return {};
  const std::string ua = detail::lower(user_agent);
  return {device_type(ua), first_hit(ua, kBrowserRows, "Other"), first_hit(ua, kOsRows, "Other")};
}

std::optional<std::string> primary_language(const std::optional<std::string_view>& accept_language) {
  if (!accept_language || accept_language->empty()) return std::nullopt;
  const std::string entry = common::strip(accept_language->substr(0, accept_language->find(',')));
  if (entry.empty() || entry == "*") return std::nullopt;
  const std::string range = common::strip(std::string_view(entry).substr(0, entry.find(';')));
  const std::string candidate = detail::lower(std::string_view(range).substr(0, range.find('-')));
  size_t count = 0;
  for (size_t i = 0; i < candidate.size(); ++count) {
    if (!detail::is_letter(common::utf8_next(candidate, i))) return std::nullopt;
  }
  if (count < 2 || count > 3) return std::nullopt;
  return candidate;
}

}  // namespace corvane::analytics
