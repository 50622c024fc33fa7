#pragma once
// The head of an HTTP/1.x request as the metrics endpoint's listener reads it: the request line
// and the header fields up to the empty line. Pure text in, a verdict out, so that the rules are
// tested (and fuzzed) on chosen bytes; the listener feeds it what a connection has sent so far.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::exporter::listener {

struct RequestHead {
  std::string method;
  std::string target;                        // as sent, query string included
  std::string version;                       // "HTTP/1.0" or "HTTP/1.1"
  std::optional<std::string> authorization;  // the first Authorization field, white space trimmed
  std::uint64_t content_length = 0;          // 0 when absent
  bool transfer_encoding = false;            // a Transfer-Encoding field is present
};

enum class HeadVerdict {
  incomplete,   // no empty line yet; read more
  complete,     // `head` is filled in and `size` bytes were the head
  bad_request,  // 400: a malformed line, field or length
  too_large,    // 431: no end within the size limit, or too many fields
  bad_version,  // 505: an HTTP version other than 1.0 and 1.1
};

struct HeadParse {
  HeadVerdict verdict = HeadVerdict::incomplete;
  RequestHead head{};
  std::size_t size = 0;  // bytes of the head, the empty line included (complete only)
};

inline constexpr std::size_t kMaxHeadFields = 100;

// Reads the head at the start of `received`. Lines end in CRLF or a bare LF; empty lines before
// the request line are skipped. The method is a token, the target has no space or control
// character, field names are tokens directly followed by ':', values have no control character
// but tab, and continuation lines are refused. Content-Length is digits only (repeats must
// agree). A head that has not ended within `max_head_bytes`, or has more than kMaxHeadFields
// fields, is too_large. Never throws but std::bad_alloc.
HeadParse parse_request_head(std::string_view received, std::size_t max_head_bytes);

// The path of a request target: everything before the first '?' or '#'.
std::string_view target_path(std::string_view target);

}  // namespace corvane::exporter::listener
