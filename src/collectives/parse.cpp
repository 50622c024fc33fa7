#include "collectives/parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "common/text.hpp"

namespace corvane::collectives {

namespace {

constexpr std::string_view kNotAvailable = "N/A";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> to_int(std::string_view token) {
  std::int64_t value = 0;
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> to_double(std::string_view token) {
  double value = 0;
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// One column of a data row: a numeric token, or "N/A" (no value).
using Column = std::optional<std::string_view>;

// What the table's header line calls the column after the bus bandwidth.
enum class CheckColumn { wrong_count, error_magnitude };

// A number in exponent form as older programs print their error column: "1e-07", "0e+00",
// "-2.5E-06". Such a token is a column of the row, never dropped (the later columns would shift).
bool is_exponent_token(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < n && is_digit(token[i])) ++i;
  if (i == digits) return false;
  if (i < n && token[i] == '.') {
    ++i;
    const std::size_t frac = i;
    while (i < n && is_digit(token[i])) ++i;
    if (i == frac) return false;
  }
  if (i >= n || (token[i] != 'e' && token[i] != 'E')) return false;
  ++i;
  if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
  const std::size_t exponent = i;
  while (i < n && is_digit(token[i])) ++i;
  return i > exponent && i == n;
}

// White space as str.split() sees it, for ASCII bytes.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// The line's tokens as str.split() gives them. ASCII lines (nearly all benchmark output) are
// cut in place; others go through the Unicode-aware splitter.
std::vector<std::string_view> tokenize(std::string_view line, std::vector<std::string>& storage) {
  std::vector<std::string_view> tokens;
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      storage = common::split_whitespace(line);
      tokens.assign(storage.begin(), storage.end());
      return tokens;
    }
  }
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

std::optional<NcclResult> parse_row(const std::vector<std::string_view>& tokens, std::string_view collective,
                                    CheckColumn check) {
  if (tokens.empty() || tokens.front().front() == '#') return std::nullopt;
  if (!is_numeric_token(tokens.front())) return std::nullopt;
  // A fractional first token (64.0) is no size; a size beyond int64 is no row either.
  const std::optional<std::int64_t> size = to_int(tokens.front());
  if (!size) return std::nullopt;

  // "N/A" keeps its column: dropping it would shift every later column by one, and the in-place
  // time would then be read as the wrong-result count.
  std::vector<Column> columns;
  columns.reserve(tokens.size());
  for (const auto& token : tokens) {
    if (is_numeric_token(token) || is_exponent_token(token)) {
      columns.emplace_back(token);
    } else if (token == kNotAvailable) {
      columns.emplace_back(std::nullopt);
    }
  }
  const std::size_t n = columns.size();
  if (n <= 4) return std::nullopt;
  const std::size_t offset = n % 2 == 1 ? 3 : 2;
  if (offset + 3 >= n) return std::nullopt;  // five columns: no room for the wrong count

  const Column& time = columns[offset];
  const Column& algbw = columns[offset + 1];
  const Column& busbw = columns[offset + 2];
  const Column& wrong = columns[offset + 3];
  if (!time || !algbw || !busbw) return std::nullopt;
  const std::optional<double> latency_us = to_double(*time);
  const std::optional<double> algbw_gbps = to_double(*algbw);
  const std::optional<double> busbw_gbps = to_double(*busbw);
  if (!latency_us || !algbw_gbps || !busbw_gbps) return std::nullopt;  // beyond the range of a double

  std::int64_t wrong_count = 0;  // "N/A": the benchmark did not check, so it counted nothing wrong
  if (wrong && (check == CheckColumn::error_magnitude || is_exponent_token(*wrong))) {
    // A deviation, not a count: the run's summary line tells whether it was out of bounds.
    if (!to_double(*wrong)) return std::nullopt;
  } else if (wrong) {
    const std::optional<double> value = to_double(*wrong);
    // Truncated toward zero; a count that no int64 holds is no count.
    if (!value || !(std::fabs(*value) < 9.2e18)) return std::nullopt;
    wrong_count = static_cast<std::int64_t>(*value);
  }
  return NcclResult{.collective = std::string(collective),
                    .size_bytes = *size,
                    .busbw_gbps = *busbw_gbps,
                    .algbw_gbps = *algbw_gbps,
                    .latency_us = *latency_us,
                    .wrong = wrong_count};
}

// A "#" line: the column header ("... busbw #wrong ..." or "... busbw  error ...") sets what the
// column after the bus bandwidth holds; "Out of bounds values : N OK|FAILED" adds N.
void read_comment(std::string_view rest, CheckColumn& check, std::optional<std::int64_t>& out_of_bounds) {
  constexpr std::string_view kOutOfBounds = "Out of bounds values";
  std::vector<std::string> storage;
  const std::vector<std::string_view> tokens = tokenize(rest, storage);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] != "busbw") continue;
    if (tokens[i + 1] == "error") check = CheckColumn::error_magnitude;
    if (tokens[i + 1] == "#wrong") check = CheckColumn::wrong_count;
    break;
  }
  const std::size_t at = rest.find(kOutOfBounds);
  if (at == std::string_view::npos) return;
  std::string_view tail = rest.substr(at + kOutOfBounds.size());
  while (!tail.empty() && is_ascii_space(tail.front())) tail.remove_prefix(1);
  if (tail.empty() || tail.front() != ':') return;
  tail.remove_prefix(1);
  while (!tail.empty() && is_ascii_space(tail.front())) tail.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < tail.size() && is_digit(tail[digits])) ++digits;
  const std::optional<std::int64_t> count = to_int(tail.substr(0, digits));
  if (!count) return;
  const std::int64_t so_far = out_of_bounds.value_or(0);
  out_of_bounds = *count > std::numeric_limits<std::int64_t>::max() - so_far ? std::numeric_limits<std::int64_t>::max()
                                                                             : so_far + *count;
}

// The tag Open MPI's mpirun puts before every line of a rank's output with --tag-output (or
// the MCA setting orte_tag_output): "[1,0]<stdout>:" (Open MPI 4), "[prterun-gpu-a7-4127@1,0]<stdout>: "
// (Open MPI 5); "<stderr>" and "<stddiag>" for the other streams. The line without it, or
// the line as it is when it has none.
std::string_view without_one_rank_tag(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_ascii_space(line[i])) ++i;
  if (i == line.size() || line[i] != '[') return line;
  const std::size_t close = line.find(']', i);
  if (close == std::string_view::npos) return line;
  // The job and rank: no blanks, and a rank after the last comma.
  const std::string_view inside = line.substr(i + 1, close - i - 1);
  const std::size_t comma = inside.rfind(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == inside.size()) return line;
  for (char c : inside) {
    if (is_ascii_space(c)) return line;
  }
  for (char c : inside.substr(comma + 1)) {
    if (!is_digit(c)) return line;
  }
  const std::string_view rest = line.substr(close + 1);
  for (std::string_view stream : {"<stdout>:", "<stderr>:", "<stddiag>:"}) {
    if (rest.starts_with(stream)) return rest.substr(stream.size());
  }
  return line;
}

// The line without every tag it starts with: mpirun writes the tag twice before some lines
// ("[1,0]<stdout>: [1,0]<stdout>:", Open MPI 4.1).
std::string_view without_rank_tag(std::string_view line) {
  for (std::string_view rest = without_one_rank_tag(line); rest.size() < line.size();
       rest = without_one_rank_tag(line)) {
    line = rest;
  }
  return line;
}

}  // namespace

bool is_numeric_token(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < n && is_digit(token[i])) ++i;
  if (i == int_start) return false;
  if (i == n) return true;
  if (token[i] != '.') return false;
  ++i;
  const std::size_t frac_start = i;
  while (i < n && is_digit(token[i])) ++i;
  return i > frac_start && i == n;
}

std::vector<NcclResult> parse_nccl_table(std::string_view text, std::string_view collective) {
  return parse_nccl_output(text, collective).rows;
}

NcclTable parse_nccl_output(std::string_view text, std::string_view collective) {
  NcclTable table;
  CheckColumn check = CheckColumn::wrong_count;
  std::vector<std::string> storage;
  for (const auto& whole_line : common::splitlines(text)) {
    const std::string_view line = without_rank_tag(whole_line);
    // Comment, header and log lines cannot start a row: skip them before cutting them up.
    std::size_t first = 0;
    while (first < line.size() && is_ascii_space(line[first])) ++first;
    if (first == line.size()) continue;
    const char lead = line[first];
    if (lead == '#') {
      read_comment(std::string_view(line).substr(first + 1), check, table.out_of_bounds);
      continue;
    }
    if (static_cast<unsigned char>(lead) < 0x80 && lead != '-' && !is_digit(lead)) continue;
    if (auto row = parse_row(tokenize(line, storage), collective, check)) table.rows.push_back(std::move(*row));
  }
  return table;
}

}  // namespace corvane::collectives
