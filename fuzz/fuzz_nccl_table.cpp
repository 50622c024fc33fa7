// fuzz-libs: corvane_collectives corvane_common
// The result tables the collective benchmark programs print: any text gives rows (or none),
// never a crash, an exception or a row from a line without a numeric first token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectives/parse.hpp"

namespace col = corvane::collectives;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kCollectives[] = {"all_reduce", "all_gather", "reduce_scatter",
                                                      "alltoall",   "broadcast",  ""};
  const std::string_view collective = kCollectives[data[0] % std::size(kCollectives)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto rows = col::parse_nccl_table(text, collective);
  // A row is a line of at least six numbers.
  if (rows.size() * 11 > text.size()) std::abort();
  const col::NcclTable table = col::parse_nccl_output(text, collective);
  if (table.rows.size() * 11 > text.size()) std::abort();
  (void)col::is_numeric_token(text.substr(0, 64));
  return 0;
}
