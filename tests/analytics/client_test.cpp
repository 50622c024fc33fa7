/*
 * Checks how a User-Agent text becomes device, browser and system labels, and how a language
 * header becomes one short language code. Hand-written tables pin which token wins when several
 * match and which forms are rejected. A randomised run then compares primary_language with a
 * Python version of the same rules; it is skipped without the interpreter, while the tables need
 * nothing installed. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "analytics/visit_analytics.hpp"
#include "oracle.hpp"

namespace corvane::analytics::client_test {
namespace {

using test::opt_json;
using test::python_json;
using test::random_texts;

// Also carries the Chrome/ and Safari/ tokens, so the label Edge comes out only if Edg/ takes
// precedence over both.
constexpr const char* kEdge =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 Edg/124.0.2478.67";
// The same text without the final Edg/ token, so the two rows together show that this token alone
// turns Chrome into Edge.
constexpr const char* kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
// Contains "like Mac OS X", so iOS has to win over macOS here. Two rows append CriOS/ or FxiOS/ to
// it, and those must win over Safari/.
constexpr const char* kIphoneSafari =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Mobile/15E148 Safari/604.1";

// Blank input gives three empty labels, whereas unknown but non-blank text such as "curl/8.5.0"
// gives desktop, Other, Other. On Android the full word "Mobile" marks a phone: the row with only
// "Mobi" is expected to be a tablet.
TEST(ParseUserAgent, DeviceBrowserAndSystem) {
  struct Case {
    // Owns its text because two rows are concatenated at run time; a view of those temporaries
    // would dangle before the loop reads it.
    std::string ua;
    ClientLabels labels;
  };
  // A std::string, since + cannot join a character pointer and a literal.
  const std::string iphone(kIphoneSafari);
  const Case cases[] = {
      {"", {"", "", ""}},
      {" \t\xE3\x80\x80", {"", "", ""}},
      {kEdge, {"desktop", "Edge", "Windows"}},
      {kChromeWindows, {"desktop", "Chrome", "Windows"}},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36 OPR/109.0.0.0",
       {"desktop", "Opera", "Windows"}},
      {"Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "SamsungBrowser/24.0 Chrome/117.0.0.0 Mobile Safari/537.36",
       {"mobile", "Samsung Internet", "Android"}},
      {iphone, {"mobile", "Safari", "iOS"}},
      {iphone + " CriOS/124.0", {"mobile", "Chrome", "iOS"}},
      {iphone + " FxiOS/125.0", {"mobile", "Firefox", "iOS"}},
      {"Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.4 Mobile/15E148 Safari/604.1",
       {"tablet", "Safari", "iOS"}},
      // An iPad asking for the desktop site presents itself as a Mac.
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.4 Safari/605.1.15",
       {"desktop", "Safari", "macOS"}},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Mobile Safari/537.36",
       {"mobile", "Chrome", "Android"}},
      {"Mozilla/5.0 (Linux; Android 14; Pixel Tablet) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36",
       {"tablet", "Chrome", "Android"}},
      {"Mozilla/5.0 (Linux; Android 13) Mobi Firefox/125.0", {"tablet", "Firefox", "Android"}},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36",
       {"desktop", "Chrome", "ChromeOS"}},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0", {"desktop", "Firefox", "Linux"}},
      {"Mozilla/5.0 (X11; Linux x86_64) Chromium/124.0", {"desktop", "Chrome", "Linux"}},
      {"Opera/9.80 (Windows NT 6.1) Presto/2.12", {"desktop", "Opera", "Windows"}},
      {"Mozilla/5.0 (Windows Phone 10.0; Android 6.0.1) Mobile Edge/15", {"mobile", "Edge", "Windows"}},
      {"Mozilla/5.0 (Windows NT 10.0) CriOS-like", {"desktop", "Chrome", "Windows"}},  // "windows" beats "ios"
      {"curl/8.5.0", {"desktop", "Other", "Other"}},
      {"MOZILLA/5.0 (IPHONE; CPU IPHONE OS 17_4 LIKE MAC OS X) MOBILE SAFARI", {"mobile", "Safari", "iOS"}},
      {"Mozilla/5.0 (Tablet; rv:125.0) Gecko Firefox/125.0", {"tablet", "Firefox", "Other"}},
      {"Mozilla/5.0 (iPod touch; CPU iPhone OS 12_5 like Mac OS X)", {"mobile", "Other", "iOS"}},
  };
  for (const Case& c : cases) {
    const ClientLabels got = parse_user_agent(c.ua);
    // Streams the three labels separately, so a failure shows which one differs.
    EXPECT_EQ(got, c.labels) << c.ua << " -> " << got.device_type << "/" << got.browser << "/" << got.os;
  }
}

// The entry before the first comma loses its parameters and outer blanks, is cut at "-",
// lower-cased, and accepted only with two or three letters. " en-GB ; q=1" becomes "en-GB", then
// "en". "en -US" leaves "en " with its blank: three characters, but not all letters, so there is
// no language. Length counts code points, which is why two CJK letters pass with six bytes.
TEST(PrimaryLanguage, FirstEntrysPrimarySubtag) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"en-US,en;q=0.9,de;q=0.8", "en"},
      {"EN", "en"},
      {"de-CH", "de"},
      {"fil-PH,fil;q=0.9", "fil"},
      {"*", std::nullopt},
      {"*;q=0.5, en", std::nullopt},
      {",en-US", std::nullopt},  // empty first entry: later ones are never used
      {" , de", std::nullopt},
      {"e", std::nullopt},
      {"engl", std::nullopt},
      {"e1", std::nullopt},
      {"en -US", std::nullopt},  // the blank stays in the candidate
      {" en-GB ; q=1", "en"},
      {"zh_CN", std::nullopt},
      {"\xC3\x89S", "\xC3\xA9s"},                                // Unicode letters, lower-cased
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // two CJK letters
      {"\xFF\xFE", std::nullopt},
  };
  for (const Case& c : cases) {
    // The view borrows the row's string, which outlives the call. A missing header stays nullopt
    // instead of turning into empty text.
    const auto in = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(primary_language(in), c.language) << (c.header ? *c.header : "<none>");
  }
}

TEST(PrimaryLanguage, AgreesWithPythonStringMethods) {
  // Puts separators next to characters whose case mapping is awkward. U+0130 lower-cases to "i"
  // plus U+0307: the length of two passes, but the combining dot is no letter, so the answer is
  // null. Each fragment must be well-formed UTF-8, because the JSON dump throws on invalid bytes.
  const std::vector<std::string> fragments = {"en",
                                              "E",
                                              "-",
                                              ",",
                                              ";",
                                              "q=0.8",
                                              " ",
                                              "*",
                                              "\xC4\xB0",
                                              "\xCE\xA3",
                                              "\xC3\x9F",
                                              "1",
                                              "fil",
                                              "\xE3\x80\x80",
                                              "\xE2\x84\xAA",
                                              "\xCC\x87",
                                              "a",
                                              "\xC2\xAA",
                                              "\xE1\xBE\x88",
                                              "_"};
  // Fragments are picked by index, so reordering or extending the list changes the inputs even
  // with the same seed.
  const auto inputs = random_texts(fragments, 2000, 5, 68);
  // Takes all inputs as one array and answers in the same order, so a single interpreter start
  // covers the 2000 texts.
  const std::string script = R"(
import json, sys
def lang(h):
    if not h:
        return None
    entry = h.split(",")[0].strip()
    if not entry or entry == "*":
        return None
    c = entry.split(";")[0].strip().split("-")[0].lower()
    return c if 2 <= len(c) <= 3 and c.isalpha() else None
print(json.dumps([lang(h) for h in json.loads(sys.stdin.read())]))
)";
  const auto expected = python_json(script, inputs);
  // Has to come before the loop, which dereferences expected.
  if (!expected) GTEST_SKIP() << test::kPython << " is not installed";
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(opt_json(primary_language(inputs[i])), (*expected)[i]) << nlohmann::json(inputs[i]).dump();
}

}  // namespace
}  // namespace corvane::analytics::client_test
