#include "common/line_splitter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::common::line_splitter_test {

// Every way of cutting a stream into pieces gives the same lines: the line ends are LF, CR LF
// and a lone CR, also where a piece ends between the CR and the LF.
TEST(LineSplitter, UniversalNewlinesWhereverThePiecesEnd) {
  struct Case {
    const char* label;
    std::string stream;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
  } cases[] = {
      {"nothing", "", {}, std::nullopt},
      {"LF, CR LF and a lone CR", "a\nb\r\nc\rd\n", {"a", "b", "c", "d"}, std::nullopt},
      {"empty lines", "\n\r\n\r\r\n", {"", "", "", ""}, std::nullopt},
      {"progress refreshes", "10%\r20%\r30%\n", {"10%", "20%", "30%"}, std::nullopt},
      {"unterminated rest", "x\nlast", {"x"}, "last"},
      {"a CR at the very end", "x\r", {"x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(std::string(c.label) + ", cut at " + std::to_string(cut));
      LineSplitter splitter;
      std::vector<std::string> lines;
      splitter.feed(std::string_view(c.stream).substr(0, cut), lines);
      splitter.feed(std::string_view(c.stream).substr(cut), lines);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(splitter.finish(), c.rest);
    }
  }
}

TEST(LineSplitter, APartialLineCanBeTakenWhileItsWriterGoesOn) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  splitter.feed("done\nhalf a li", lines);
  EXPECT_EQ(splitter.take_pending(2), "half a ");  // the last two bytes stay held
  EXPECT_EQ(splitter.pending_text(), "li");
  splitter.feed("ne\r", lines);
  splitter.feed("\nnext", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"done", "line"}));
  EXPECT_EQ(splitter.take_pending(99), "");  // keeping more than is held hands out nothing
  EXPECT_EQ(splitter.finish(), "next");
}

}  // namespace corvane::common::line_splitter_test
