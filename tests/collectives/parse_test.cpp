#include "collectives/parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace corvane::collectives::parse_test {
namespace {

// all_reduce_perf on one host with 8 GPUs: device list, both column blocks, summary lines.
constexpr const char* kAllReduce8Gpu =
    R"(# nThread 1 nGpus 8 minBytes 8192 maxBytes 134217728 step: 16(factor) warmup iters: 5 iters: 50 agg iters: 1 validation: 1 graph: 0
#
# Using devices
#  Rank  0 Group  0 Pid  41822 on     gpu-a7 device  0 [0x18] NVIDIA H100 80GB HBM3
#  Rank  1 Group  0 Pid  41822 on     gpu-a7 device  1 [0x2a] NVIDIA H100 80GB HBM3
#  Rank  2 Group  0 Pid  41822 on     gpu-a7 device  2 [0x3a] NVIDIA H100 80GB HBM3
#  Rank  3 Group  0 Pid  41822 on     gpu-a7 device  3 [0x5d] NVIDIA H100 80GB HBM3
#  Rank  4 Group  0 Pid  41822 on     gpu-a7 device  4 [0x9a] NVIDIA H100 80GB HBM3
#  Rank  5 Group  0 Pid  41822 on     gpu-a7 device  5 [0xab] NVIDIA H100 80GB HBM3
#  Rank  6 Group  0 Pid  41822 on     gpu-a7 device  6 [0xba] NVIDIA H100 80GB HBM3
#  Rank  7 Group  0 Pid  41822 on     gpu-a7 device  7 [0xdb] NVIDIA H100 80GB HBM3
#
#                                                              out-of-place                       in-place          
#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   busbw #wrong
#        (B)    (elements)                               (us)  (GB/s)  (GB/s)            (us)  (GB/s)  (GB/s)       
        8192          2048     float     sum      -1    36.51    0.22    0.39      0    35.80    0.23    0.40      0
      131072         32768     float     sum      -1    40.12    3.27    5.72      0    39.90    3.28    5.75      0
     2097152        524288     float     sum      -1    62.10   33.77   59.10      0    61.80   33.93   59.38      0
    33554432       8388608     float     sum      -1    243.5  137.80  241.15      0    242.9  138.14  241.75      0
   134217728      33554432     float     sum      -1    745.2  180.11  315.19      0    744.8  180.21  315.36      0
# Out of bounds values : 0 OK
# Avg bus bandwidth    : 124.4 
#
)";

TEST(ParseNcclTable, ReadsTheOutOfPlaceColumnsOfAnEightGpuRun) {
  const auto rows = parse_nccl_table(kAllReduce8Gpu, "all_reduce");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (NcclResult{"all_reduce", 8192, 0.39, 0.22, 36.51, 0}));
  EXPECT_EQ(rows[3], (NcclResult{"all_reduce", 33554432, 241.15, 137.80, 243.5, 0}));
  EXPECT_EQ(rows[4], (NcclResult{"all_reduce", 134217728, 315.19, 180.11, 745.2, 0}));
  // Rows keep their line order; nothing is sorted or merged.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i].size_bytes, rows[i - 1].size_bytes);
}

// mpirun with --tag-output puts its rank tag before every line: the same table is read, with
// its header and summary; what only looks like a tag leaves the line as it is.
TEST(ParseNcclTable, MpirunRankTagsAreNotPartOfTheLine) {
  const auto tagged = [](const std::string& tag) {
    std::string out;
    for (const std::string& line : common::splitlines(kAllReduce8Gpu)) out += tag + line + "\n";
    return out;
  };
  const NcclTable plain = parse_nccl_output(kAllReduce8Gpu, "all_reduce");
  for (const char* tag : {"[1,0]<stdout>:", "[prterun-gpu-a7-4127@1,0]<stdout>: ", "  [12,3]<stderr>:"}) {
    const NcclTable read = parse_nccl_output(tagged(tag), "all_reduce");
    EXPECT_EQ(read.rows, plain.rows) << tag;
    EXPECT_EQ(read.out_of_bounds, 0) << tag;
  }
  const std::string row = "8192 2048 float sum -1 36.51 0.22 0.39 0 35.80 0.23 0.40 0";
  for (const char* not_a_tag :
       {"[0] ", "[1,0]:", "[1,0]<stdin>:", "[1, 0]<stdout>:", "[1,x]<stdout>:", "[,0]<stdout>:", "[1,]<stdout>:"}) {
    EXPECT_TRUE(parse_nccl_table(not_a_tag + row, "c").empty()) << not_a_tag;
  }
}

// mpirun 4.1 sometimes writes a line's tag twice ("[1,0]<stdout>: [1,0]<stdout>:"): every
// leading tag goes, so a sweep from 8 B to 8 GiB keeps all its 31 rows.
TEST(ParseNcclTable, ATagWrittenTwiceIsNotPartOfTheLine) {
  std::string text =
      "[1,0]<stdout>:#                                                              out-of-place                       "
      "in-place          \n"
      "[1,0]<stdout>:#       size         count      type   redop    root     time   algbw   busbw #wrong     time   "
      "algbw   busbw #wrong\n";
  for (int i = 0; i < 31; ++i) {
    const std::int64_t size = std::int64_t{8} << i;
    const std::string tag = i == 25 ? "[1,0]<stdout>: [1,0]<stdout>:" : "[1,0]<stdout>:";
    text += tag + "  " + std::to_string(size) + "  " + std::to_string(size / 4) +
            "  float  sum  -1  36.51  0.22  0.39  0  35.80  0.23  0.40  0\n";
  }
  text += "[1,0]<stdout>: [1,0]<stdout>:# Out of bounds values : 0 OK\n";
  const NcclTable read = parse_nccl_output(text, "all_reduce");
  ASSERT_EQ(read.rows.size(), 31u);
  EXPECT_EQ(read.rows[25], (NcclResult{"all_reduce", std::int64_t{8} << 25, 0.39, 0.22, 36.51, 0}));
  EXPECT_EQ(read.out_of_bounds, 0);
  EXPECT_EQ(parse_nccl_table("  [1,0]<stdout>:[1,0]<stderr>:   [1,0]<stdout>:8 2 float sum 1.5 0.5 0.75 0", "c"),
            (std::vector<NcclResult>{{"c", 8, 0.75, 0.5, 1.5, 0}}));
}

TEST(ParseNcclTable, NotAvailableWrongCountsKeepTheirColumns) {
  // Checking off (-c 0): both wrong-result columns read N/A. The row must not fail on the
  // in-place time (35.80) being read as a wrong count.
  const std::string with_root =
      "        8192          2048     float     sum      -1    36.51    0.22    0.39     N/A    35.80    0.23    0.40  "
      "   N/A\n";
  const std::string without_root =
      "        8192          2048     float     sum    36.51    0.22    0.39     N/A    35.80    0.23    0.40     "
      "N/A\n";
  const std::string in_place_only_na =
      "        8192          2048     float     sum      -1    36.51    0.22    0.39      2    35.80    0.23    0.40   "
      "  N/A\n";
  EXPECT_EQ(parse_nccl_table(with_root, "all_reduce"),
            (std::vector<NcclResult>{{"all_reduce", 8192, 0.39, 0.22, 36.51, 0}}));
  EXPECT_EQ(parse_nccl_table(without_root, "all_reduce"),
            (std::vector<NcclResult>{{"all_reduce", 8192, 0.39, 0.22, 36.51, 0}}));
  EXPECT_EQ(parse_nccl_table(in_place_only_na, "x").at(0).wrong, 2);
  // A measurement column that reads N/A gives no row.
  EXPECT_TRUE(parse_nccl_table("8192 2048 float sum -1 N/A 0.22 0.39 0 35.80 0.23 0.40 0\n", "x").empty());
}

TEST(ParseNcclTable, RowShapesByNumberOfNumericTokens) {
  struct Case {
    const char* line;
    std::vector<NcclResult> expected;
  };
  const Case cases[] = {
      // 11: both blocks with a root column (the root -1 is numeric and makes the count odd).
      {"8192 2048 float sum -1 36.51 0.22 0.39 0 35.80 0.23 0.40 0", {{"c", 8192, 0.39, 0.22, 36.51, 0}}},
      // 10: both blocks, no root column.
      {"8192 2048 float sum 36.51 0.22 0.39 0 35.80 0.23 0.40 0", {{"c", 8192, 0.39, 0.22, 36.51, 0}}},
      // 6 and 7: the older out-of-place-only shapes.
      {"1024 256 float sum 11.5 0.09 0.16 4", {{"c", 1024, 0.16, 0.09, 11.5, 4}}},
      {"1024 256 float sum 0 11.5 0.09 0.16 4", {{"c", 1024, 0.16, 0.09, 11.5, 4}}},
      // Too few columns.
      {"1024 256 float sum 0 11.5 0.09", {}},
      {"1024 256 11.5 0.09", {}},
      // The size must be an integer; a leading word (host prefix, log tag) is no row.
      {"64.5 16 float sum -1 1.0 0.1 0.2 0 1.0 0.1 0.2 0", {}},
      {"gpu-a7: 8192 2048 float sum -1 36.51 0.22 0.39 0 35.80 0.23 0.40 0", {}},
      {"   # 8192 2048 float sum -1 36.51 0.22 0.39 0 35.80 0.23 0.40 0", {}},
      // Sign and leading zeros in the size; a fractional wrong count truncates toward zero.
      {"-1 2048 float sum -1 1.5 0.22 0.39 1.9", {{"c", -1, 0.39, 0.22, 1.5, 1}}},
      {"0008 2 float sum 1.5 0.5 0.75 0", {{"c", 8, 0.75, 0.5, 1.5, 0}}},
      // Negative figures are taken as printed.
      {"8 2 float sum 1.5 -0.5 -0.75 0", {{"c", 8, -0.75, -0.5, 1.5, 0}}},
      // A size beyond int64 is no row.
      {"99999999999999999999 2 float sum 1.5 0.5 0.75 0", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_nccl_table(c.line, "c"), c.expected) << c.line;
  }
}

TEST(ParseNcclTable, SkipsLogLinesAndKeepsEveryTable) {
  // Library log lines around and between the rows, CR LF line ends, two tables in one output.
  const std::string text =
      "gpu-a7:41822:41822 [0] NCCL INFO Bootstrap : Using eth0:10.1.2.7<0>\r\n"
      "gpu-a7:41822:41822 [0] NCCL INFO NET/IB : Using [0]mlx5_0:1/IB ; OOB eth0:10.1.2.7<0>\r\n"
      "#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   busbw "
      "#wrong\r\n"
      "        8192          2048     float     sum      -1    36.51    0.22    0.39      0    35.80    0.23    0.40   "
      "   0\r\n"
      "gpu-a7:41822:41830 [3] NCCL WARN Cuda failure 'out of memory'\r\n"
      "     2097152        524288     float     sum      -1    62.10   33.77   59.10      0    61.80   33.93   59.38   "
      "   0\r"
      "        8192          2048     float     sum      -1    30.00    0.27    0.48      0    29.90    0.27    0.48   "
      "   0\n"
      "   134217728      33554432     float     sum      -1    745.2  18";  // cut off mid-row
  const auto rows = parse_nccl_table(text, "all_reduce");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size_bytes, 8192);
  EXPECT_EQ(rows[1].busbw_gbps, 59.10);
  EXPECT_EQ(rows[2].latency_us, 30.00);
}

TEST(ParseNcclTable, NothingToParse) {
  EXPECT_TRUE(parse_nccl_table("", "all_reduce").empty());
  EXPECT_TRUE(parse_nccl_table("# nThread 1 nGpus 8\n#\n  # Avg bus bandwidth : 0\n\n", "all_reduce").empty());
  // The label is copied as given, also when empty.
  EXPECT_EQ(parse_nccl_table("8 2 float sum 1.5 0.5 0.75 0", "").at(0).collective, "");
}

// all_reduce_perf of an older release on 4 V100s: an `error` column (largest deviation, in
// exponent form) where newer releases print `#wrong`, no root column.
constexpr const char* kOldErrorColumn4Gpu =
    R"(# nThread 1 nGpus 4 minBytes 8 maxBytes 134217728 step: 1024(factor) warmup iters: 5 iters: 20 validation: 1 
#
# Using devices
#   Rank  0 Pid  23114 on   dgx-v100 device  0 [0x06] Tesla V100-SXM2-16GB
#   Rank  1 Pid  23114 on   dgx-v100 device  1 [0x07] Tesla V100-SXM2-16GB
#   Rank  2 Pid  23114 on   dgx-v100 device  2 [0x0a] Tesla V100-SXM2-16GB
#   Rank  3 Pid  23114 on   dgx-v100 device  3 [0x0b] Tesla V100-SXM2-16GB
#
#                                                     out-of-place                       in-place          
#       size         count    type   redop     time   algbw   busbw  error     time   algbw   busbw  error
#        (B)    (elements)                     (us)  (GB/s)  (GB/s)            (us)  (GB/s)  (GB/s)       
           8             2   float     sum    21.41    0.00    0.00  0e+00    21.07    0.00    0.00  0e+00
        8192          2048   float     sum    38.12    0.21    0.32  1e-07    37.90    0.22    0.32  1e-07
     8388608       2097152   float     sum   1342.6    6.25    9.37  2e-06   1340.9    6.26    9.38  2e-06
   134217728      33554432   float     sum  21407.6    6.27    9.40  1e-07  21400.1    6.27    9.41  1e-07
# Out of bounds values : 0 OK
# Avg bus bandwidth    : 4.77362 
#
)";

TEST(ParseNcclTable, OlderErrorColumnIsAMagnitudeNotACount) {
  const NcclTable table = parse_nccl_output(kOldErrorColumn4Gpu, "all_reduce");
  ASSERT_EQ(table.rows.size(), 4u);
  EXPECT_EQ(table.rows[0], (NcclResult{"all_reduce", 8, 0.00, 0.00, 21.41, 0}));
  // The in-place time (21400.1) is never read as a wrong count.
  EXPECT_EQ(table.rows[3], (NcclResult{"all_reduce", 134217728, 9.40, 6.27, 21407.6, 0}));
  EXPECT_EQ(table.out_of_bounds, 0);

  // Row shapes of that release, header or none: the exponent token keeps its column.
  struct Case {
    std::string text;
    std::vector<NcclResult> expected;
  };
  const std::string header =
      "#       size         count    type   root     time   algbw   busbw  error     time   algbw   busbw  error\n";
  const Case cases[] = {
      // broadcast_perf with its root column, under the header.
      {header +
           "     1048576        262144   float      0    101.2   10.36   10.36  0e+00    100.8   10.40   10.40  0e+00",
       {{"b", 1048576, 10.36, 10.36, 101.2, 0}}},
      // Without the header the exponent form alone marks the magnitude.
      {"1048576 262144 float sum 101.2 10.36 15.54 2e-06 100.8 10.40 15.60 2e-06",
       {{"b", 1048576, 15.54, 10.36, 101.2, 0}}},
      {"1048576 262144 float sum 101.2 10.36 15.54 -2.5E-06", {{"b", 1048576, 15.54, 10.36, 101.2, 0}}},
      // Under an `error` header even a plain figure there is a magnitude.
      {header + "1048576 262144 float 0 101.2 10.36 10.36 3 100.8 10.40 10.40 3",
       {{"b", 1048576, 10.36, 10.36, 101.2, 0}}},
      // A later `#wrong` header switches back to counts.
      {header + "#  size count type redop root time algbw busbw #wrong time algbw busbw #wrong\n"
                "1048576 262144 float sum -1 101.2 10.36 15.54 3 100.8 10.40 15.60 3",
       {{"b", 1048576, 15.54, 10.36, 101.2, 3}}},
      // Checking off in that release: N/A keeps its column.
      {header + "1048576 262144 float 0 101.2 10.36 10.36 N/A 100.8 10.40 10.40 N/A",
       {{"b", 1048576, 10.36, 10.36, 101.2, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nccl_table(c.text, "b"), c.expected) << c.text;
}

TEST(ParseNcclTable, OutOfBoundsSummaryLine) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"8192 2048 float sum -1 36.51 0.22 0.39 0 35.80 0.23 0.40 0\n", std::nullopt},
      {"# Out of bounds values : 0 OK\n", 0},
      {"# Out of bounds values : 108 FAILED\n# Avg bus bandwidth    : 124.4\n", 108},
      // Two tables in one text: their counts add up.
      {"# Out of bounds values : 3 FAILED\n#\n# Out of bounds values : 4 FAILED\n", 7},
      // Not the summary line: no colon, no count, a data line.
      {"# Out of bounds values 5\n# Out of bounds values : many\n", std::nullopt},
      {"# Out of bounds values : 99999999999999999999 FAILED\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nccl_output(c.text, "x").out_of_bounds, c.expected) << c.text;
}

TEST(ParseNcclTable, NumericTokens) {
  for (const char* yes : {"-1", "007", "8192", "36.51", "0", "-0.5"}) EXPECT_TRUE(is_numeric_token(yes)) << yes;
  for (const char* no : {"+5", "5.", ".5", "1e3", "1,024", "N/A", "float", "sum", "", "-", "1.2.3", "--1", "0x10"}) {
    EXPECT_FALSE(is_numeric_token(no)) << no;
  }
}

}  // namespace
}  // namespace corvane::collectives::parse_test
