#pragma once
// Reading the result tables that the collective benchmark programs print.
#include <string_view>
#include <vector>

#include "collectives/records.hpp"

namespace corvane::collectives {

// True for a whole token of the form -?\d+(\.\d+)? (ASCII digits): "-1", "007", "36.51";
// not "+5", "5.", ".5", "1e3", "1,024" or "N/A".
bool is_numeric_token(std::string_view token);

// Every data row of one benchmark run's standard output, in line order, stamped with
// `collective`. A data row is a line whose first token is an integer (the size in bytes); its
// columns are its numeric tokens, with "N/A" standing in for a value the benchmark did not
// measure (its wrong-result count with checking off, read as 0). With N columns, an odd N has
// a root column, so the out-of-place time, algorithm bandwidth, bus bandwidth and wrong count
// are columns 3-6, an even N columns 2-5; the in-place repeat is ignored. Comment ("#"), log and
// malformed lines, and rows with fewer than six columns, are skipped silently.
std::vector<NcclResult> parse_nccl_table(std::string_view text, std::string_view collective);

}  // namespace corvane::collectives
