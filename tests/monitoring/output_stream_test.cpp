#include "monitoring/output_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "monitoring/output.hpp"

namespace output_stream_test {

using namespace corvane::monitoring;

namespace {

struct Scan {
  std::string record;
  std::size_t lines = 0;
  std::vector<std::string> findings;  // "type|severity|line detail"
};

// Feeds `stream` in pieces of `piece` bytes (the whole stream when 0).
Scan scan(const std::string& stream, std::size_t piece) {
  OutputScanner scanner;
  Scan out;
  const OutputScanner::FindingSink sink = [&](MonitorFinding&& f) {
    out.findings.push_back(f.event_type + "|" + f.severity + "|" + f.details.value("line", ""));
  };
  const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    out.lines += scanner.feed(std::string_view(stream).substr(i, step), out.record, sink);
  }
  out.lines += scanner.finish(out.record, sink);
  return out;
}

}  // namespace

// Lines end at LF, CR LF and a lone CR, wherever the reads cut the stream; every line is
// classified whole, in order; the record has one LF per line, and a run of lone-CR refreshes
// leaves only the state the terminal was left in.
TEST(OutputScanner, SplitsAndClassifiesWhereverTheReadsCut) {
  const std::string stream =
      "step 1 loss=2.5\n"
      "progress 10%\rprogress 20%\r\n"
      "NVRM: Xid 79, fell off the bus\r\n"
      "grad norm nan\n"
      "\n"
      "bar 1/3\rbar 2/3\rbar 3/3\r\n"
      "half 1/2\rhalf 2/2\r\n\n"
      "ecc dbe on GPU 3\r"
      "no end: loss=NaN";
  const std::vector<std::string> lines = {"step 1 loss=2.5",  "progress 10%",
                                          "progress 20%",     "NVRM: Xid 79, fell off the bus",
                                          "grad norm nan",    "",
                                          "bar 1/3",          "bar 2/3",
                                          "bar 3/3",          "half 1/2",
                                          "half 2/2",         "",
                                          "ecc dbe on GPU 3", "no end: loss=NaN"};
  const std::string record =
      "step 1 loss=2.5\nprogress 20%\nNVRM: Xid 79, fell off the bus\ngrad norm nan\n\nbar 3/3\nhalf 2/2\n\n"
      "no end: loss=NaN\n";
  std::vector<std::string> expected;
  {
    // The lines one by one through the classifier: the gradient norm waits for the next report,
    // and the loss's NaN after it says the run diverged.
    OutputClassifier classifier;
    const FindingSink sink = [&](MonitorFinding&& f) {
      expected.push_back(f.event_type + "|" + f.severity + "|" + f.details.value("line", ""));
    };
    for (const auto& line : lines) classifier.classify(line, sink);
    classifier.finish(sink);
  }
  ASSERT_EQ(expected, (std::vector<std::string>{"xid_critical|CRITICAL|NVRM: Xid 79, fell off the bus",
                                                "ecc_dbe|CRITICAL|ecc dbe on GPU 3",
                                                "training_divergence|WARN|no end: loss=NaN"}));
  for (std::size_t piece : {0, 1, 2, 3, 5, 7, 16}) {
    const Scan s = scan(stream, piece);
    EXPECT_EQ(s.record, record) << "pieces of " << piece;
    EXPECT_EQ(s.lines, lines.size()) << "pieces of " << piece;
    EXPECT_EQ(s.findings, expected) << "pieces of " << piece;
  }
  // Refreshes the stream ends on: the last is kept.
  EXPECT_EQ(scan("10%\r20%\r", 1).record, "20%\n");
  EXPECT_EQ(scan("10%\r20%\r", 0).record, "20%\n");
}

namespace {

// A line of `size` bytes of filler with `words` written at `at`.
std::string long_line(std::size_t size, std::size_t at, std::string_view words) {
  std::string line(size, 'a');
  for (std::size_t i = 64; i < size; i += 64) line[i] = ' ';
  line.replace(at, words.size(), words);
  return line;
}

}  // namespace

// A line longer than any held whole is still classified whole: a finding past a mebibyte, or
// one whose words straddle that mark, is found as in a short line (never a cut "Xid 7" for an
// "Xid 79"), an ecc early in the line pairs with a dbe far after it, and the record keeps the
// line's start.
TEST(OutputScanner, ALongLineIsClassifiedWhole) {
  const std::size_t mark = kMaxPendingLineBytes;
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> types;  // "type|severity"
  };
  const std::vector<Case> cases = {
      {"xid across the mark", long_line(mark + 10, mark - 4, " xid 79"), {"xid_critical|CRITICAL"}},
      {"xid past the mark", long_line(mark + 10, mark + 2, " XID 48"), {"xid_critical|CRITICAL"}},
      {"nan past the mark", long_line(mark + 10, mark + 4, " nan "), {"training_divergence|WARN"}},
      {"ecc dbe past the mark", long_line(mark + 10, mark + 2, " ECC dbe"), {"ecc_dbe|CRITICAL"}},
      {"ecc far before its dbe",
       long_line(3 * mark, 100, " ecc ").replace(2 * mark + 7, 5, " dbe "),
       {"ecc_dbe|CRITICAL"}},
      {"all three, far apart",
       long_line(5 * mark, 4 * mark + 3, " loss=nan ")
           .replace(mark + 9, 8, " Xid 13 ")
           .replace(3 * mark, 14, " ECC dbe seen "),
       {"training_divergence|WARN", "xid_critical|WARN", "ecc_dbe|CRITICAL"}},
      {"a word without its boundary", long_line(mark + 10, mark - 1, "axid 79"), {}},
      {"the first xid counts",
       long_line(3 * mark, mark + 100, " xid 13 ").replace(2 * mark, 8, " xid 79 "),
       {"xid_critical|WARN"}},
      {"many nan words",
       [] {
         std::string line;
         while (line.size() < 3 * kMaxPendingLineBytes) line += "tensor([nan, nan, nan, inf]) ";
         return line;
       }(),
       {"training_divergence|WARN"}},
      // A healthy job's counters keep their reading in a line too long to hold.
      {"zero counters past the mark",
       long_line(mark + 200, mark + 2, " number of nan iterations:   0 | GPU check: no uncorrectable ECC errors "),
       {}},
      {"a count of nan iterations past the mark",
       long_line(mark + 200, mark + 2, " number of nan iterations:   3 | Uncorrectable ECC errors: 1 "),
       {"training_divergence|WARN", "ecc_dbe|CRITICAL"}},
      {"no word at all", std::string(mark + 10, 'z'), {}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{65536}, std::size_t{4093}}) {
      const Scan s = scan(c.line + "\nafter\n", piece);
      std::vector<std::string> types;
      for (const auto& f : s.findings) types.push_back(f.substr(0, f.find('|', f.find('|') + 1)));
      EXPECT_EQ(types, c.types) << c.name << ", pieces of " << piece;
      EXPECT_EQ(s.lines, 2u) << c.name;
      ASSERT_EQ(s.record.find('\n'), kLongLineRecordBytes + 3) << c.name;  // its start and "…"
      EXPECT_EQ(s.record.substr(0, 100), c.line.substr(0, 100)) << c.name;
      EXPECT_TRUE(s.record.ends_with("\nafter\n")) << c.name;
    }
  }
  // The last "xid 13" of the table's case is the one its finding names.
  const Scan first = scan(cases[7].line + "\n", 0);
  ASSERT_EQ(first.findings.size(), 1u);
  EXPECT_NE(first.findings[0].find("xid 13"), std::string::npos);
}

// Random streams of short and long lines, every line end and the four words in both cases,
// cut at random: the record, the line count and the findings are those of splitting the whole
// stream line by line and classifying every line.
TEST(OutputScanner, MatchesLineByLineClassificationOfRandomStreams) {
  const std::vector<std::string> parts = {
      "a", "x", "Z", " ", "=", "0", "79", "\n", "\r", "\r\n", "nan", "NaN", "inf", "Inf", "xid ", "XID 79", "Xid 13",
      "ecc", "ECC dbe", "na", "xi", "ec", "in", "ecc\n", "xid\r", "uncorrectable",
      // Reports of a gradient norm, finite or not: one that is not waits for the next.
      "grad_norm: ", "grad norm ", "1.5", "loss=", "2.0",
      // Stretches with none of the words: blocks of the scan that end several lines at once.
      "step 12345678 ok\n", "0123456789abcdef0123", "a\nb\nc\n\n\nd\n", "progress 10%\rprogress 20%\r\n"};
  std::mt19937 rng(80);
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, round % 10 == 0 ? 4000 : 300)(rng);
    while (stream.size() < length)
      stream += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    // The reference: every line end found one by one, every line classified; a line ended by a
    // lone CR is recorded only as the last before an empty LF line, or at the end.
    std::string record;
    std::vector<std::string> expected;
    std::size_t lines = 0;
    std::string line;
    std::optional<std::string> refresh;
    OutputClassifier classifier;
    const FindingSink sink = [&](MonitorFinding&& f) {
      expected.push_back(f.event_type + "|" + f.severity + "|" + f.details.value("line", ""));
    };
    auto end_line = [&](bool lone_cr) {
      classifier.classify(line, sink, lone_cr);
      if (lone_cr) {
        refresh = line;
      } else {
        record += (line.empty() && refresh ? *refresh : line) + "\n";
        refresh.reset();
      }
      line.clear();
      ++lines;
    };
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (stream[i] == '\n') {
        end_line(false);
      } else if (stream[i] == '\r') {
        const bool crlf = i + 1 < stream.size() && stream[i + 1] == '\n';
        end_line(!crlf);
        if (crlf) ++i;
      } else {
        line += stream[i];
      }
    }
    if (!line.empty()) end_line(false);
    if (refresh) record += *refresh + "\n";
    classifier.finish(sink);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::uniform_int_distribution<std::size_t>(2, 40)(rng),
                              std::uniform_int_distribution<std::size_t>(41, 700)(rng)}) {
      const Scan s = scan(stream, piece);
      ASSERT_EQ(s.record, record) << "round " << round << ", pieces of " << piece;
      ASSERT_EQ(s.lines, lines) << "round " << round << ", pieces of " << piece;
      ASSERT_EQ(s.findings, expected) << "round " << round << ", pieces of " << piece;
    }
  }
}

TEST(OutputTail, KeepsTheLastWholeLines) {
  OutputTail tail(32);
  EXPECT_TRUE(tail.lines().empty());
  tail.append("one\ntwo\n");
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"one", "two"}));
  for (int i = 0; i < 20; ++i) tail.append("line " + std::to_string(i) + "\n");
  // The last 32 bytes hold "line 16" to "line 19"; the oldest line in a full ring may be cut
  // and is left out.
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"line 17", "line 18", "line 19"}));
  tail.append(std::string(100, 'x') + "\n");  // longer than the ring: no whole line fits
  EXPECT_TRUE(tail.lines().empty());
  tail.append("end\n");
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"end"}));
  EXPECT_EQ(tail.total_bytes(), 8u + 10 * 7 + 10 * 8 + 101 + 4);
}

}  // namespace output_stream_test
