#include "monitoring/output_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "monitoring/output.hpp"

namespace output_stream_test {

using namespace corvane::monitoring;

namespace {

struct Scan {
  std::string echo;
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
    out.lines += scanner.feed(std::string_view(stream).substr(i, step), out.echo, sink);
  }
  out.lines += scanner.finish(out.echo, sink);
  return out;
}

}  // namespace

// Lines end at LF, CR LF and a lone CR, wherever the reads cut the stream; the echo has one LF
// per line and the findings are those of each whole line, in order.
TEST(OutputScanner, SplitsAndClassifiesWhereverTheReadsCut) {
  const std::string stream =
      "step 1 loss=2.5\n"
      "progress 10%\rprogress 20%\r\n"
      "NVRM: Xid 79, fell off the bus\r\n"
      "grad norm nan\n"
      "\n"
      "ecc dbe on GPU 3\r"
      "no end: loss=NaN";
  const std::string echo =
      "step 1 loss=2.5\nprogress 10%\nprogress 20%\nNVRM: Xid 79, fell off the bus\ngrad norm nan\n\n"
      "ecc dbe on GPU 3\nno end: loss=NaN\n";
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t lf; (lf = echo.find('\n', start)) != std::string::npos; start = lf + 1) {
    const std::string line = echo.substr(start, lf - start);
    for (const auto& f : parse_output_line(line)) expected.push_back(f.event_type + "|" + f.severity + "|" + line);
  }
  ASSERT_EQ(expected.size(), 4u);
  for (std::size_t piece : {0, 1, 2, 3, 5, 7, 16}) {
    const Scan s = scan(stream, piece);
    EXPECT_EQ(s.echo, echo) << "pieces of " << piece;
    EXPECT_EQ(s.lines, 8u) << "pieces of " << piece;
    EXPECT_EQ(s.findings, expected) << "pieces of " << piece;
  }
}

// A line that never ends is handed on in pieces: nothing holds more than a piece of it, and a
// word it carries is still found.
TEST(OutputScanner, ALineThatNeverEndsIsHandedOnInPieces) {
  std::string stream(kMaxPendingLineBytes * 2 + 100, 'a');
  stream.replace(kMaxPendingLineBytes + 10, 8, " Xid 79 ");
  const Scan s = scan(stream, 65536);
  EXPECT_EQ(s.lines, 3u);
  EXPECT_EQ(s.echo.size(), stream.size() + 3);
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.findings[0].substr(0, 27), "xid_critical|CRITICAL|aaaaa");
}

// Random streams of short and long lines, every line end and the four words in both cases,
// cut at random: the echo, the line count and the findings are those of splitting the whole
// stream line by line and classifying every line.
TEST(OutputScanner, MatchesLineByLineClassificationOfRandomStreams) {
  const std::vector<std::string> parts = {
      "a",   "x",    "Z",      " ",      "=",   "0",       "79", "\n", "\r", "\r\n", "nan",   "NaN",   "inf",
      "Inf", "xid ", "XID 79", "Xid 13", "ecc", "ECC dbe", "na", "xi", "ec", "in",   "ecc\n", "xid\r", "uncorrectable"};
  std::mt19937 rng(80);
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, round % 10 == 0 ? 4000 : 300)(rng);
    while (stream.size() < length)
      stream += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    // The reference: every line end found one by one, every line classified.
    std::string echo;
    std::vector<std::string> expected;
    std::size_t lines = 0;
    std::string line;
    auto end_line = [&] {
      for (const auto& f : parse_output_line(line)) expected.push_back(f.event_type + "|" + f.severity + "|" + line);
      echo += line + "\n";
      line.clear();
      ++lines;
    };
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (stream[i] == '\n') {
        end_line();
      } else if (stream[i] == '\r') {
        end_line();
        if (i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
      } else {
        line += stream[i];
      }
    }
    if (!line.empty()) end_line();
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::uniform_int_distribution<std::size_t>(2, 40)(rng),
                              std::uniform_int_distribution<std::size_t>(41, 700)(rng)}) {
      const Scan s = scan(stream, piece);
      ASSERT_EQ(s.echo, echo) << "round " << round << ", pieces of " << piece;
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
