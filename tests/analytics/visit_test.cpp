/*
 * Checks which requests count as visits, which user agents are bots, how a visitor is hashed and
 * salted, and where the client address and region come from. Most tests walk a table of cases
 * through one function and name the failing row in the message. Two functions are also held
 * against independent tools: is_bot against Python's regular expressions, visitor_hash against
 * sha256sum. The once-per-process salt warning is checked in a separate probe process, since
 * earlier tests in this one may already have used the default salt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "analytics/visit_analytics.hpp"
#include "built_paths.hpp"
#include "oracle.hpp"
#include "support/env.hpp"
#include "support/process.hpp"

namespace corvane::analytics::visit_test {
namespace {

using test::python_json;
using test::random_texts;
using testing_support::run_capture;
using testing_support::ScopedEnv;

// The hits come from kAnalyticsPagePaths itself, so a route added there is covered without a
// change here. The misses show that method and path are compared exactly: another case, a stray
// space, a trailing slash or a query string is enough to leave the request out.
TEST(ShouldRecord, OnlyGetOfTheExactPageRoutes) {
  for (std::string_view route : kAnalyticsPagePaths) EXPECT_TRUE(should_record("GET", route)) << route;
  struct Case {
    const char* method;
    const char* path;
  };
  const Case misses[] = {
      {"get", "/"},         {"POST", "/"},       {"HEAD", "/reserve"},  {" GET", "/"},
      {"GET", "/reserve/"}, {"GET", "/Reserve"}, {"GET", "/cluster/7"}, {"GET", ""},
      {"GET", "/?a=1"},     {"GET", "//"},       {"GET", "/skypilot "}, {"GET", "/clusters/"},
  };
  for (const Case& c : misses) EXPECT_FALSE(should_record(c.method, c.path)) << c.method << " " << c.path;
}

constexpr const char* kChromeDesktop =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// An agent is a bot when it is blank, counting Unicode white space as blank, or when a token
// occurs anywhere in it, whatever the case.
TEST(IsBot, BlankAndAutomatedAgents) {
  struct Case {
    std::string ua;
    bool bot;
  };
  // Two literals below are split before "der" because a hex escape takes in all the hex digits
  // that follow it: unsplit, the d and e would become part of the escape.
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"\t\xE3\x80\x80\xC2\xA0", true},  // tab, ideographic space, no-break space
      {kChromeDesktop, false},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.4 Safari/605.1.15",
       false},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0", false},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
      {"Mozilla/5.0 (compatible; YandexBot/3.0)", true},
      {"curl/8.5.0", true},
      {"CURL/8.5.0", true},
      {"Wget/1.21.3", true},
      {"python-requests/2.31.0", true},
      {"Go-http-client/2.0", true},
      {"okhttp/4.12.0", true},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 HeadlessChrome/124.0.0.0 Safari/537.36", true},
      {"Mozilla/5.0 PlayWright/1.43", true},
      {"Mozilla/5.0 PUPPETEER", true},
      {"Site24x7 SiteMonitoring", true},  // "monitor" inside a longer word
      {"LinkPreviewer/2", true},          // "preview" inside a longer word
      {"Java/17.0.2", true},
      {"java 17", false},  // the token is "java/"
      // Letters that Python's case-insensitive matching equates with ASCII ones.
      {"\xC5\xBFpider", true},        // long s
      {"o\xE2\x84\xAAhttp/4", true},  // Kelvin sign
      {"sp\xC4\xB0"
       "der",
       true},  // capital I with dot above
      {"sp\xC4\xB1"
       "der",
       true},                     // dotless i
      {"b\xE1\xB4\x8Ft", false},  // small capital o is no "o"
      {"\xFF\xFE", false},        // ill-formed bytes are no blank
  };
  for (const Case& c : cases) EXPECT_EQ(is_bot(c.ua), c.bot) << c.ua;
}

TEST(IsBot, AgreesWithPythonCaseInsensitiveSearch) {
  // Pieces of tokens around the letters i, k and s, with the non-ASCII letters that Python's
  // case-insensitive matching equates with them.
  const std::vector<std::string> fragments = {
      "sp", "der",  "\xC4\xB1", "\xC4\xB0", "I",        "\xC5\xBF", "o",   "\xE2\x84\xAA", "http", "B",
      "ot", "java", "/",        " ",        "\xC2\xA0", "\xC3\xA9", "mon", "tor",          "CURL"};
  const auto inputs = random_texts(fragments, 4000, 5, 64);
  // The tokens are joined with "|" and not escaped, so Python reads each one as a pattern. A token
  // holding a regular expression character such as "." or "+" would match other texts there than a
  // plain search does.
  const std::string script = R"(
import json, re, sys
toks = json.loads(sys.stdin.read())
bot = re.compile("|".join(toks["tokens"]), re.IGNORECASE)
print(json.dumps([(not s.strip()) or bool(bot.search(s)) for s in toks["inputs"]]))
)";
  // Both sides use the code's own token table, so this test compares the way of matching and not
  // the choice of tokens; the table of cases above covers that.
  nlohmann::json tokens = nlohmann::json::array();
  for (auto t : kBotTokens) tokens.push_back(std::string(t));
  const auto expected = python_json(script, {{"tokens", tokens}, {"inputs", inputs}});
  // Without an answer from Python the test is skipped, not failed.
  if (!expected) GTEST_SKIP() << test::kPython << " is not installed";
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(is_bot(inputs[i]), (*expected)[i].get<bool>()) << inputs[i];
}

// sha256sum prints the digest first and the file name after it, so the first 16 characters are the
// first 8 bytes of the digest in lower-case hex. The text goes in through standard input and must
// get no newline added, which would change the digest.
std::string sha256sum_prefix(const std::string& text) {
  const auto r = run_capture({"sha256sum"}, {.input = text});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 16);
}

TEST(VisitorHash, FirstSixteenHexDigitsOfSha256OfTheJoinedText) {
  struct Case {
    std::string ip, ua, salt;
  };
  const Case cases[] = {
      {"203.0.113.7", kChromeDesktop, "s3cret"},
      {"", "", ""},
      {"2001:db8::1", "Mozilla/5.0 (Linux; Android 14) \xC3\xA9t\xC3\xA9", std::string(kDefaultSalt)},
  };
  for (const Case& c : cases) {
    const std::string h = visitor_hash(c.ip, c.ua, c.salt);
    ASSERT_EQ(h.size(), 16u);
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    })) << h;
    // The joined text keeps both separators even when the fields are empty: the second case hashes
    // "||".
    EXPECT_EQ(h, sha256sum_prefix(c.ip + "|" + c.ua + "|" + c.salt));
    EXPECT_EQ(h, visitor_hash(c.ip, c.ua, c.salt));
  }
  // Nothing is escaped: the separator inside a field is not told apart.
  EXPECT_EQ(visitor_hash("a|b", "c", "s"), visitor_hash("a", "b|c", "s"));
  // The salt alone changes the hash, and so does the address alone. Another salt therefore turns a
  // known visitor into a new one.
  EXPECT_NE(visitor_hash("a", "b", "s1"), visitor_hash("a", "b", "s2"));
  EXPECT_NE(visitor_hash("203.0.113.7", "ua", "s"), visitor_hash("203.0.113.8", "ua", "s"));
}

TEST(AnalyticsSalt, ConfiguredValueElseTheDefault) {
  // Pins the length and the alphabet of the default without spelling it out.
  ASSERT_EQ(kDefaultSalt.size(), 34u);
  EXPECT_TRUE(std::all_of(kDefaultSalt.begin(), kDefaultSalt.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }));
  ScopedEnv env;
  env.unset(kSaltVariable);
  EXPECT_EQ(analytics_salt(), kDefaultSalt);
  // An empty variable counts as unset, but blanks are a value: two spaces come back as two spaces,
  // untrimmed.
  env.set(kSaltVariable, "");
  EXPECT_EQ(analytics_salt(), kDefaultSalt);
  env.set(kSaltVariable, "  ");
  EXPECT_EQ(analytics_salt(), "  ");
  env.set(kSaltVariable, "per-deployment secret");
  EXPECT_EQ(analytics_salt(), "per-deployment secret");  // read on every call
}

// The first run asks for the salt three times, twice with the variable unset and once with it
// empty. That must give three lines on standard output but a single warning on standard error, so
// both ways to the default share one warning.
TEST(AnalyticsSalt, TheDefaultWarnsOncePerProcess) {
  const auto unset = run_capture({corvane::analytics_test::kVisitProbe, "unset:CORVANE_ANALYTICS_SALT", "salt", "salt",
                                  "set:CORVANE_ANALYTICS_SALT=", "salt"});
  ASSERT_EQ(unset.exit_code, 0) << unset.err;
  const std::string d(kDefaultSalt);
  EXPECT_EQ(unset.out, d + "\n" + d + "\n" + d + "\n");
  const std::string needle = "CORVANE_ANALYTICS_SALT is not set";
  ASSERT_NE(unset.err.find(needle), std::string::npos) << unset.err;
  // The second search starts one character after the first hit, so it finds a repeated warning and
  // not the same one again.
  EXPECT_EQ(unset.err.find(needle, unset.err.find(needle) + 1), std::string::npos) << unset.err;

  const auto set = run_capture({corvane::analytics_test::kVisitProbe, "set:CORVANE_ANALYTICS_SALT=abc", "salt"});
  EXPECT_EQ(set.out, "abc\n");
  // With a salt configured, standard error must stay wholly empty, not just free of the warning.
  EXPECT_EQ(set.err, "");
}

// Builds a request with just the given headers and, if there is one, a peer. The callers pass
// string literals, so the views stay valid for as long as a table of cases holds the request.
RequestView request(std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                    std::optional<Peer> client = std::nullopt) {
  return RequestView{.headers = Headers(headers), .client = std::move(client)};
}

// A platform header that is not empty decides, even if trimming leaves nothing of it. Otherwise
// the text before the first comma of the forwarding chain is trimmed and used if something is
// left, then the peer's host, then the empty string. The value is not checked to be an address.
TEST(ClientIp, PlatformHeaderThenForwardingChainThenPeer) {
  // The platform header, the chain and the peer carry different addresses in these cases, so a
  // wrong result shows which source was taken.
  const Peer peer{.host = "192.0.2.50"};
  struct Case {
    const char* what;
    RequestView req;
    std::string ip;
  };
  const Case cases[] = {
      {"platform header trimmed",
       request({{"Fly-Client-IP", " 203.0.113.7\t"}, {"X-Forwarded-For", "198.51.100.1"}}, peer), "203.0.113.7"},
      {"header names ignore case", request({{"fly-client-ip", "203.0.113.7"}}), "203.0.113.7"},
      {"blank platform header ends the search",
       request({{"Fly-Client-IP", "   "}, {"X-Forwarded-For", "198.51.100.1"}}, peer), ""},
      {"empty platform header is skipped", request({{"Fly-Client-IP", ""}, {"X-Forwarded-For", "198.51.100.1"}}, peer),
       "198.51.100.1"},
      {"first of three hops", request({{"X-Forwarded-For", " 198.51.100.1 , 10.0.0.1, 10.0.0.2"}}, peer),
       "198.51.100.1"},
      {"empty first hop falls through", request({{"X-Forwarded-For", ", 10.0.0.1"}}, peer), "192.0.2.50"},
      {"blank chain falls through", request({{"X-Forwarded-For", "  "}}, peer), "192.0.2.50"},
      {"a word is returned as it is", request({{"X-Forwarded-For", "unknown, 10.0.0.1"}}), "unknown"},
      {"peer only", request({}, peer), "192.0.2.50"},
      {"no peer", request({}), ""},
      {"peer without host", request({}, Peer{}), ""},
      {"peer with empty host", request({}, Peer{.host = ""}), ""},
      {"ill-formed bytes come back as U+FFFD", request({{"Fly-Client-IP", "1.2.3.4\xFF"}}), "1.2.3.4\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(client_ip(c.req), c.ip) << c.what;
}

// A blank header gives no value here, where client_ip gives an empty string.
TEST(FlyRegion, TrimmedLowerCaseOrNothing) {
  EXPECT_EQ(fly_region(request({{"Fly-Region", " IAD "}})), "iad");
  EXPECT_EQ(fly_region(request({{"fly-region", "fra"}})), "fra");
  // The first letter is two bytes, C3 85, and becomes C3 A5. Lower-casing ASCII alone would leave
  // it as it is and change just the "MS".
  EXPECT_EQ(fly_region(request({{"Fly-Region", "\xC3\x85MS"}})), "\xC3\xA5ms");  // Unicode lower-casing
  EXPECT_EQ(fly_region(request({})), std::nullopt);
  EXPECT_EQ(fly_region(request({{"Fly-Region", ""}})), std::nullopt);
  EXPECT_EQ(fly_region(request({{"Fly-Region", " \t "}})), std::nullopt);
}

// Names are compared without regard to case, so these two fields have the same name and the
// earlier one answers. The whole name must match: a prefix such as "X-Forwarded" finds nothing.
TEST(Headers, FirstFieldOfANameWins) {
  const Headers h{{"X-Forwarded-For", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}};
  EXPECT_EQ(h.get("X-FORWARDED-FOR"), "1.1.1.1");
  EXPECT_EQ(h.get("X-Forwarded"), std::nullopt);
}

}  // namespace
}  // namespace corvane::analytics::visit_test
