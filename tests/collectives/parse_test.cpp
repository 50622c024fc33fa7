#include "collectives/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::collectives {
namespace {

// all_reduce_perf on one host with 8 GPUs: device list, both column blocks, summary lines.
constexpr const char* kAllReduce8Gpu = R"(# nThread 1 nGpus 8 minBytes 8192 maxBytes 134217728 step: 16(factor) warmup iters: 5 iters: 50 agg iters: 1 validation: 1 graph: 0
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

TEST(ParseNcclTable, NotAvailableWrongCountsKeepTheirColumns) {
  // Checking off (-c 0): both wrong-result columns read N/A. The row must not fail on the
  // in-place time (35.80) being read as a wrong count.
  const std::string with_root =
      "        8192          2048     float     sum      -1    36.51    0.22    0.39     N/A    35.80    0.23    0.40     N/A\n";
  const std::string without_root =
      "        8192          2048     float     sum    36.51    0.22    0.39     N/A    35.80    0.23    0.40     N/A\n";
  const std::string in_place_only_na =
      "        8192          2048     float     sum      -1    36.51    0.22    0.39      2    35.80    0.23    0.40     N/A\n";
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
      "#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   busbw #wrong\r\n"
      "        8192          2048     float     sum      -1    36.51    0.22    0.39      0    35.80    0.23    0.40      0\r\n"
      "gpu-a7:41822:41830 [3] NCCL WARN Cuda failure 'out of memory'\r\n"
      "     2097152        524288     float     sum      -1    62.10   33.77   59.10      0    61.80   33.93   59.38      0\r"
      "        8192          2048     float     sum      -1    30.00    0.27    0.48      0    29.90    0.27    0.48      0\n"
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

TEST(ParseNcclTable, NumericTokens) {
  for (const char* yes : {"-1", "007", "8192", "36.51", "0", "-0.5"}) EXPECT_TRUE(is_numeric_token(yes)) << yes;
  for (const char* no : {"+5", "5.", ".5", "1e3", "1,024", "N/A", "float", "sum", "", "-", "1.2.3", "--1", "0x10"}) {
    EXPECT_FALSE(is_numeric_token(no)) << no;
  }
}

}  // namespace
}  // namespace corvane::collectives
