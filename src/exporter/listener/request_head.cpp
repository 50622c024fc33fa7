/*
 * Judges the bytes a client has sent so far: either they hold a whole, acceptable request head,
 * which comes back taken apart, or a verdict says why not. Nothing is kept between calls, so a
 * caller passes everything received from the first byte each time, and starts over while the
 * verdict is incomplete. A first pass looks only for the empty line that ends the head; a second
 * walks the same lines, the request line and then the fields, and the first broken rule ends it.
 */
#include "exporter/listener/request_head.hpp"

#include <limits>

namespace corvane::exporter::listener {

namespace {

// Setting bit 0x20 folds A-Z onto a-z ('A' 0x41 becomes 0x61); bytes from 0x80 up keep their high
// bit and so never pass as letters.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty name is no token, so a field line that starts with its colon is refused, as is "Host :
// x", whose name ends in a space.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Only A-Z are folded, whatever the locale: setting 0x20 on every byte would make '^' (0x5e) equal
// to '~' (0x7e), both allowed in names.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    const auto lx = (x >= 'A' && x <= 'Z') ? x | 0x20 : x;
    const auto ly = (y >= 'A' && y <= 'Z') ? y | 0x20 : y;
    if (lx != ly) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap silently: after 1844674407370955161 a
    // digit 5 still fits (it gives the 64-bit maximum), a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

HeadParse verdict(HeadVerdict v) {
  HeadParse parse;
  parse.verdict = v;
  return parse;
}

// `head` is written only once the whole line has passed. `failure` keeps the caller's value unless
// the version is the reason. A third space lands in the version, so "GET /a b HTTP/1.1" is refused
// as a bad request.
bool parse_request_line(std::string_view line, RequestHead& head, HeadVerdict& failure) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty()) return false;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // A well-formed version we do not speak is 505; anything else is not HTTP at all.
    const bool well_formed = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                             version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    // "HTTP/2.0" gets here, while "HTTP/2" is too short and stays a bad request.
    if (well_formed) failure = HeadVerdict::bad_version;
    return false;
  }
  head.method = method;
  head.target = target;
  head.version = version;
  return true;
}

}  // namespace

HeadParse parse_request_head(std::string_view received, std::size_t max_head_bytes) {
  // Find the end of the head first: nothing is judged before the whole head is there, except
  // that it has grown too large.
  std::size_t pos = 0;
  // Empty lines before the request line are skipped.
  while (pos < received.size() && pos < max_head_bytes) {
    if (received[pos] == '\n') {
      ++pos;
    } else if (received[pos] == '\r' && pos + 1 < received.size() && received[pos + 1] == '\n') {
      pos += 2;
    } else {
      // A CR that is the last byte so far also stops the skipping; the head then counts as
      // incomplete and the next call sees the LF behind it.
      break;
    }
  }
  const std::size_t start = pos;
  std::size_t end = std::string_view::npos;  // one past the empty line that ends the head
  std::size_t scan = start;
  while (scan < received.size()) {
    const std::size_t lf = received.find('\n', scan);
    if (lf == std::string_view::npos) break;
    // The line without its LF or CRLF; a bare LF ends a line too. In "GET / HTTP/1.1\r\n\r\n" the
    // second line starts at 16 with its LF at 17: 17 - 16 - 1 = 0, so the head ends at 18.
    const std::size_t line_length = lf - scan - (lf > scan && received[lf - 1] == '\r' ? 1 : 0);
    if (line_length == 0 && scan != start) {
      end = lf + 1;
      break;
    }
    scan = lf + 1;
  }
  if (end == std::string_view::npos) {
    return verdict(received.size() >= max_head_bytes ? HeadVerdict::too_large : HeadVerdict::incomplete);
  }
  // One read can bring the end of the head and part of the body together, so the head's own size
  // is measured here, not that of the buffer.
  if (end > max_head_bytes) return verdict(HeadVerdict::too_large);

  HeadParse parse;
  RequestHead& head = parse.head;
  bool first_line = true;
  std::size_t fields = 0;
  std::optional<std::uint64_t> length;
  for (std::size_t at = start; at < end;) {
    // Always found: `end` lies just past an LF.
    const std::size_t lf = received.find('\n', at);
    std::string_view line = received.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      // Only one CR was taken off the end, so a stray CR is caught here, as is a NUL, which would
      // cut short the C strings the handler is given.
      if ((u < 0x20 && c != '\t') || u == 0x7f) return verdict(HeadVerdict::bad_request);
    }
    if (first_line) {
      HeadVerdict failure = HeadVerdict::bad_request;
      if (!parse_request_line(line, head, failure)) return verdict(failure);
      first_line = false;
      continue;
    }
    if (++fields > kMaxHeadFields) return verdict(HeadVerdict::too_large);
    if (line.front() == ' ' || line.front() == '\t') return verdict(HeadVerdict::bad_request);  // a folded line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return verdict(HeadVerdict::bad_request);
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return verdict(HeadVerdict::bad_request);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (equals_ignoring_case(name, "Authorization")) {
      // The first one counts, even when its value is empty; later ones are ignored.
      if (!head.authorization) head.authorization = std::string(value);
    } else if (equals_ignoring_case(name, "Content-Length")) {
      const auto parsed = parse_length(value);
      // Repeated lengths must agree: 5 and 5 pass, 5 and 6 do not, and a list such as "5, 5" fails
      // as it is not all digits.
      if (!parsed || (length && *length != *parsed)) return verdict(HeadVerdict::bad_request);
      length = parsed;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      head.transfer_encoding = true;
    }
  }
  // Both a length and a transfer coding: a request smuggling attempt or a broken client.
  if (length && head.transfer_encoding) return verdict(HeadVerdict::bad_request);
  head.content_length = length.value_or(0);
  parse.verdict = HeadVerdict::complete;
  // Counted from the first byte received, skipped empty lines included, so adding the body length
  // gives the size of the whole request.
  parse.size = end;
  return parse;
}

// "/metrics?a=1" gives "/metrics"; with neither mark the whole target is returned. The result
// points into `target` and must not outlive its text.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace corvane::exporter::listener
