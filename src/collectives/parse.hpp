#pragma once
// Reading the result tables that the collective benchmark programs print.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "collectives/records.hpp"

namespace corvane::collectives {

// True for a whole token of the form -?\d+(\.\d+)? (ASCII digits): "-1", "007", "36.51";
// not "+5", "5.", ".5", "1e3", "1,024" or "N/A".
bool is_numeric_token(std::string_view token);

// What one benchmark run printed: its data rows and the count of its summary line "Out of
// bounds values : N FAILED" (summed over every table of the text; nullopt without such a line).
struct NcclTable {
  std::vector<NcclResult> rows;
  std::optional<std::int64_t> out_of_bounds;
};

// Every data row of one benchmark run's standard output, in line order, stamped with
// `collective`. A data row is a line whose first token is an integer (the size in bytes); its
// columns are its numeric tokens, with "N/A" standing in for a value the benchmark did not
// measure (its wrong-result count with checking off, read as 0). With N columns, an odd N has
// a root column, so the out-of-place time, algorithm bandwidth, bus bandwidth and wrong count
// are columns 3-6, an even N columns 2-5; the in-place repeat is ignored. Comment ("#"), log and
// malformed lines, and rows with fewer than six columns, are skipped silently.
// Older programs print an `error` column (the largest deviation, "1e-07", "0e+00") where newer
// ones print `#wrong`: under a header naming `error`, and for any value in exponent form, the
// column is an error magnitude and the row counts no wrong results (the run's summary line says
// whether values were out of bounds).
// A line mpirun tagged with its rank and stream ("[1,0]<stdout>:", with --tag-output or its
// MCA setting) is read without the tag, and without each further one it starts with.
std::vector<NcclResult> parse_nccl_table(std::string_view text, std::string_view collective);

// The rows as above and the summary line's count.
NcclTable parse_nccl_output(std::string_view text, std::string_view collective);

}  // namespace corvane::collectives
