// Referring host, traffic-source classification and campaign tags.
#include <algorithm>
#include <array>

#include "analytics/unicode.hpp"
#include "analytics/visit_analytics.hpp"
#include "common/text.hpp"

namespace corvane::analytics {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex_digit accepts. Setting bit 0x20 folds upper case to lower: 'F'
// becomes 'f', giving 5 + 10 = 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// Keeps empty parts, so n separators give n + 1 parts and an empty text gives one empty part. The
// parts are views into `s`, whose text must outlive them.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A dotted-quad IPv4 address: four decimal octets of at most three digits, no leading
// zeros, each at most 255.
bool is_ipv4_literal(std::string_view s) {
  const auto octets = split_on(s, '.');
  if (octets.size() != 4) return false;
  for (std::string_view o : octets) {
    // Checking length and digits first keeps std::stoi from throwing: it sees 999 at most.
    if (o.empty() || o.size() > 3 || !std::all_of(o.begin(), o.end(), is_ascii_digit)) return false;
    if (o.size() > 1 && o[0] == '0') return false;
    if (std::stoi(std::string(o)) > 255) return false;
  }
  return true;
}

// An IPv6 address: up to eight hextets of one to four hex digits, at most one "::", an
// optional trailing IPv4 part and an optional non-empty "%zone".
bool is_ipv6_literal(std::string_view s) {
  const size_t percent = s.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = s.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    s = s.substr(0, percent);
  }
  if (s.empty()) return false;
  std::vector<std::string_view> parts = split_on(s, ':');
  // Even the shortest form, "::", splits into three parts.
  if (parts.size() < 3) return false;
  size_t count = parts.size();
  // A trailing IPv4 part fills 32 bits, the room of two hextets, so two "0" parts stand in for it
  // in the counts below.
  if (parts.back().find('.') != std::string_view::npos) {
    if (!is_ipv4_literal(parts.back())) return false;
    parts.back() = "0";
    parts.push_back("0");
    count = parts.size();
  }
  constexpr size_t kHextets = 8;
  // Nine parts can still be valid: "::2:3:4:5:6:7:8" splits into two empty parts and seven
  // hextets.
  if (count > kHextets + 1) return false;
  std::optional<size_t> skip;
  // Looks at inner parts only, where an empty one marks "::"; a second one, as in ":::", is
  // refused. Empty first and last parts are judged below.
  for (size_t i = 1; i + 1 < count; ++i) {
    if (parts[i].empty()) {
      if (skip) return false;
      skip = i;
    }
  }
  size_t hi = 0, lo = 0;
  // `hi` and `lo` count the hextets before and after the gap. For "::1" the parts are "", "", "1":
  // skip is 1, hi drops from 1 to 0 and lo is 1. An empty first part is allowed only right before
  // the gap, so ":1::2" fails with hi at 1. The sum must stay below eight, as the gap stands for
  // at least one hextet.
  if (skip) {
    hi = *skip;
    lo = count - *skip - 1;
    if (parts.front().empty() && --hi != 0) return false;
    if (parts.back().empty() && --lo != 0) return false;
    if (hi + lo >= kHextets) return false;
  } else {
    if (count != kHextets || parts.front().empty() || parts.back().empty()) return false;
    hi = count;
  }
  auto hextet_ok = [](std::string_view h) {
    return !h.empty() && h.size() <= 4 && std::all_of(h.begin(), h.end(), is_hex_digit);
  };
  for (size_t i = 0; i < hi; ++i)
    if (!hextet_ok(parts[i])) return false;
  for (size_t i = count - lo; i < count; ++i)
    if (!hextet_ok(parts[i])) return false;
  return true;
}

// A host that may stand in brackets: an IPvFuture form ("v", hex digits, ".", anything) or
// an IPv6 address; an IPv4 address may not.
bool is_bracketable_host(std::string_view h) {
  if (!h.empty() && h[0] == 'v') {
    size_t i = 1;
    while (i < h.size() && is_hex_digit(h[i])) ++i;
    // Needs a hex digit before the dot and at least one character after it: "v1.a" stops at i = 2
    // and passes, "v.a" and "v1." fail.
    return i > 1 && i < h.size() && h[i] == '.' && i + 1 < h.size();
  }
  return is_ipv6_literal(h);
}

// The authority holds both brackets: they must enclose an IP literal at the start of the
// host part, followed by nothing but an optional ":port".
bool bracketed_authority_ok(std::string_view netloc) {
  const size_t at = netloc.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  const size_t open = host_port.find('[');
  std::string_view host;
  if (open != std::string_view::npos) {
    if (open != 0) return false;
    const std::string_view bracketed = host_port.substr(1);
    const size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view port = bracketed.substr(close + 1);
      if (!port.empty() && port[0] != ':') return false;
    }
  } else {
    // Reached when the "[" stands in the user information. The plain host must still pass the test
    // below, so "[a]@example.com" is refused.
    host = host_port.substr(0, host_port.find(':'));
  }
  return is_bracketable_host(host);
}

// Non-ASCII characters whose NFKC form is "/", "?", "#", "@" or ":" would change how the
// authority splits once normalised.
bool survives_nfkc(std::string_view netloc) {
  if (detail::is_ascii(netloc)) return true;
  std::string n;
  n.reserve(netloc.size());
  // Delimiters already present are dropped, so that any found afterwards come from normalisation.
  // A fullwidth solidus (U+FF0F), for instance, turns into "/".
  for (char c : netloc)
    if (c != '@' && c != ':' && c != '#' && c != '?') n.push_back(c);
  const std::string normal = detail::nfkc(n);
  if (normal == n) return true;
  return normal.find_first_of("/?#@:") == std::string::npos;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, and the
// %-escapes of each run of ASCII characters decode as UTF-8 with U+FFFD for invalid bytes.
// `s` is well-formed UTF-8.
std::string unquote_plus(std::string_view s) {
  std::string text(s);
  // Runs before the escapes are decoded, so a "+" written as "%2B" survives.
  std::replace(text.begin(), text.end(), '+', ' ');
  if (text.find('%') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
      out.append(text, i, j - i);
    } else {
      while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
      // Collects the bytes of the whole run before repair, because one character may span several
      // escapes: "%C3%A9" must decode together to give U+00E9.
      std::string bytes;
      for (size_t k = i; k < j; ++k) {
        // An incomplete or non-hex escape stays as written; "%41" gives 4 * 16 + 1 = 65, the
        // letter "A".
        if (text[k] == '%' && k + 2 < j && is_hex_digit(text[k + 1]) && is_hex_digit(text[k + 2])) {
          bytes.push_back(static_cast<char>(hex_value(text[k + 1]) * 16 + hex_value(text[k + 2])));
          k += 2;
        } else {
          bytes.push_back(text[k]);
        }
      }
      out.append(detail::valid_utf8(bytes));
    }
    i = j;
  }
  return out;
}

// Trims before cutting, so leading white space does not use up the limit; a blank value gives
// nullopt.
std::optional<std::string> campaign_value(std::string_view decoded) {
  std::string value = common::first_chars(common::strip(decoded), kCampaignTagLimit);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

namespace detail {

bool host_matches(std::string_view h, std::string_view token) {
  if (token.find('.') != std::string_view::npos) {
    if (h == token) return true;
    // The character before the suffix must be a dot: for the token "t.co", "m.t.co" matches, while
    // "cat.co" has "a" at index 6 - 4 - 1 = 1 and does not.
    return h.size() > token.size() && h.ends_with(token) && h[h.size() - token.size() - 1] == '.';
  }
  return h.find(token) != std::string_view::npos;
}

}  // namespace detail

std::optional<std::string> referrer_host(const std::optional<std::string_view>& referer_header) {
  if (!referer_header || referer_header->empty()) return std::nullopt;
  const std::string value = detail::valid_utf8(*referer_header);

  // Leading C0 controls and spaces go; tabs and line breaks go wherever they stand.
  size_t begin = 0;
  while (begin < value.size() && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  std::string url;
  url.reserve(value.size() - begin);
  for (size_t i = begin; i < value.size(); ++i)
    if (value[i] != '\t' && value[i] != '\r' && value[i] != '\n') url.push_back(value[i]);

  std::string_view rest(url);
  const size_t colon = rest.find(':');
  // Only a valid scheme is removed. In "//example.com:80" the first character is "/", so the
  // port's colon is not taken for the end of a scheme.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
    rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));

  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  if (open && !bracketed_authority_ok(netloc)) return std::nullopt;
  if (!survives_nfkc(netloc)) return std::nullopt;

  const size_t at = netloc.rfind('@');
  const std::string_view host = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string classify_referrer(const std::optional<std::string_view>& host) {
  if (!host || host->empty()) return "direct";
  const std::string h = detail::lower(*host);
  auto any_match = [&](const auto& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](std::string_view token) { return detail::host_matches(h, token); });
  };
  // The order decides when both tables match: "github.google.com" is "search".
  if (any_match(kSearchHosts)) return "search";
  if (any_match(kSocialHosts)) return "social";
  return "referral";
}

CampaignTags parse_utm(const std::optional<std::string_view>& query_string) {
  CampaignTags tags;
  if (!query_string || query_string->empty()) return tags;
  static constexpr std::array<std::string_view, 3> kNames = {"utm_source", "utm_medium", "utm_campaign"};
  // `slots` and `taken` share the index order of kNames; keep the three in step.
  std::array<std::optional<std::string>*, 3> slots = {&tags.utm_source, &tags.utm_medium, &tags.utm_campaign};
  std::array<bool, 3> taken = {false, false, false};

  // The fields are views into this string, so it must outlive the loop.
  const std::string query = detail::valid_utf8(*query_string);
  for (std::string_view field : split_on(query, '&')) {
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view raw_value = field.substr(eq + 1);
    if (raw_value.empty()) continue;
    const std::string name = unquote_plus(field.substr(0, eq));
    for (size_t k = 0; k < kNames.size(); ++k) {
      if (taken[k] || name != kNames[k]) continue;
      // Set even when the value trims to nothing: after "utm_source=+" a later utm_source is
      // ignored and the tag stays absent.
      taken[k] = true;
      *slots[k] = campaign_value(unquote_plus(raw_value));
    }
    if (taken[0] && taken[1] && taken[2]) break;
  }
  return tags;
}

}  // namespace corvane::analytics
