/*
 * Checks how a visit's origin is worked out: a referring URL is reduced to its host, a host is
 * sorted into direct, search, social or referral, and campaign tags are read from a query string.
 * Tables fix the expected answer for each edge case. For the host and the tags, thousands of
 * generated texts are also compared with Python's urlsplit and parse_qs, and those runs are
 * skipped without the interpreter. The token rule behind the sorting, host_matches, is tested on
 * its own, so a wrong bucket can be traced to either the rule or the token list.
 */
#include <gtest/gtest.h>

#include "analytics/visit_analytics.hpp"
#include "oracle.hpp"

namespace corvane::analytics::traffic_test {
namespace {

using test::opt_json;
using test::python_json;
using test::random_texts;

using Opt = std::optional<std::string>;

TEST(ReferrerHost, AuthorityOfTheReference) {
  struct Case {
    std::optional<std::string> referer;
    Opt host;
  };
  // Bracketed hosts must hold a valid IPv6 or "v" literal. Seven groups plus a final "::" make
  // eight and pass; nine groups do not. "[v1.fe]" has a hex digit after the "v", while "[vz.fe]"
  // has none. Some literals are split in two because a hex escape swallows every hex digit that
  // follows: without the break, the "a" of "ample" would join \x8F.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"example.com/path", std::nullopt},  // no "//": no authority
      {"/relative/path", std::nullopt},
      {"example.com:8080/path", std::nullopt},  // the host is read as a scheme
      {"1http://example.com/", std::nullopt},   // a scheme starts with a letter
      {"//example.com/x", "example.com"},
      {"https://www.Google.com/search?q=secret", "www.Google.com"},
      {"HTTPS://EXAMPLE.COM", "EXAMPLE.COM"},
      {"https://example.com:8443/a", "example.com:8443"},
      {"https://example.com?q=1", "example.com"},
      {"https://example.com#top", "example.com"},
      {"android-app://com.google.android.gm/", "com.google.android.gm"},
      {"https://user:pw@example.com/", "example.com"},
      {"https://a@b@example.com/", "example.com"},
      {"https://user@/", std::nullopt},
      {"https:///path", std::nullopt},
      {" \t\x01https://example.com", "example.com"},  // leading controls and blanks
      {"ht\ntps://exa\tmple.com\r", "example.com"},   // tabs and line breaks anywhere
      {"https://[::1/", std::nullopt},                // unbalanced brackets
      {"https://::1]/", std::nullopt},
      {"https://[192.0.2.1]/", std::nullopt},  // IPv4 may not stand in brackets
      {"https://[2001:db8::1]:443/x", "[2001:db8::1]:443"},
      {"https://u@[fe80::1%25eth0]/", "[fe80::1%25eth0]"},
      {"https://[v1.fe]/", "[v1.fe]"},
      {"https://[vz.fe]/", std::nullopt},
      {"https://[2001:db8::1]x/", std::nullopt},  // text between "]" and the port
      {"https://a[2001:db8::1]/", std::nullopt},  // text before "["
      {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"https://[1:2:3:4::5:6:7:8]/", std::nullopt},  // "::" must stand for at least one group
      {"https://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7::]"},
      {"https://[12345::1]/", std::nullopt},
      {"https://[::ffff:1.2.3.4]/", "[::ffff:1.2.3.4]"},
      {"https://[::ffff:01.2.3.4]/", std::nullopt},  // no leading zeros in the IPv4 part
      {"https://ex\xEF\xBC\x8F"
       "ample.com/",
       std::nullopt},  // fullwidth solidus: NFKC gives "/"
      {"https://\xE2\x84\x80"
       "b.com/",
       std::nullopt},  // U+2100 normalises to "a/c"
      {"https://b\xC3\xBC"
       "cher.example/",
       "b\xC3\xBC"
       "cher.example"},
      {"https://\xEF\xBD\x85xample.com/", "\xEF\xBD\x85xample.com"},  // fullwidth e: no delimiter
      {"https://ex\xFF"
       "ample.com/",
       "ex\xEF\xBF\xBD"
       "ample.com"},  // ill-formed byte
  };
  for (const Case& c : cases) {
    // Null and empty text take separate paths into the function, though both must come out as no
    // host.
    const auto in = c.referer ? std::optional<std::string_view>(*c.referer) : std::nullopt;
    EXPECT_EQ(referrer_host(in), c.host) << (c.referer ? *c.referer : "<none>");
  }
}

// Covers combinations the table does not list, with Python deciding what is right. Any refusal by
// urlsplit counts as "no host", so the function has to reject the same texts, not merely parse the
// good ones alike.
TEST(ReferrerHost, AgreesWithPythonUrlsplit) {
  // The non-ASCII entries include lookalikes that NFKC turns into a delimiter: U+FF0F gives "/",
  // U+FF20 "@", U+FF1A ":", U+FE56 "?" and U+FF03 "#". urlsplit refuses a host containing them.
  // U+24D0 is the contrast: it becomes a plain "a" and is allowed. All entries must stay
  // well-formed UTF-8, or the JSON dump throws.
  const std::vector<std::string> fragments = {"http",
                                              "s",
                                              ":",
                                              "//",
                                              "/",
                                              "?",
                                              "#",
                                              "@",
                                              "[",
                                              "]",
                                              "::1",
                                              "v1.x",
                                              "v.x",
                                              "1.2.3.4",
                                              "01.2.3.4",
                                              "example.com",
                                              "Host",
                                              ":8080",
                                              " ",
                                              "\t",
                                              "\n",
                                              "\x01",
                                              "a",
                                              "%25",
                                              "1:2:3:4:5:6:7:8",
                                              "::ffff:1.2.3.4",
                                              "fe80::1%eth0",
                                              "g",
                                              "+",
                                              "-",
                                              ".",
                                              "0",
                                              "ffff",
                                              "12345",
                                              "\xEF\xBC\x8F",
                                              "\xEF\xBC\xA0",
                                              "\xEF\xBC\x9A",
                                              "\xEF\xB9\x96",
                                              "\xEF\xBC\x83",
                                              "\xE2\x84\x80",
                                              "\xC4\xB0",
                                              "\xC3\xA9",
                                              "\xE2\x93\x90"};
  // Not const, because the shaped hosts below are appended: 3000 random texts plus two forms of
  // 1000 hosts make 5000 inputs.
  auto inputs = random_texts(fragments, 3000, 8, 65);
  // Bracketed hosts are rare in random text; add shaped ones.
  const auto hosts = random_texts(
      {"1", "a", "::", ":", "0", "ffff", "12345", "1.2.3.4", "%", "z", "v", ".", "1:2:3:4", ":5:6:7"}, 1000, 6, 66);
  for (const auto& h : hosts) {
    inputs.push_back("https://[" + h + "]/");
    // Adds user info and a port and drops the scheme, so the bracket check also runs with text on
    // both sides of the brackets.
    inputs.push_back("//u@[" + h + "]:80");
  }
  const std::string script = R"(
import json, sys, urllib.parse
def host(v):
    if not v:
        return None
    try:
        netloc = urllib.parse.urlsplit(v).netloc
    except ValueError:
        return None
    return netloc.rpartition("@")[2] or None
print(json.dumps([host(v) for v in json.loads(sys.stdin.read())]))
)";
  const auto expected = python_json(script, inputs);
  if (!expected) GTEST_SKIP() << test::kPython << " is not installed";
  // Answers come back in input order, so equal indexes belong together. The dump escapes control
  // characters, which keeps a failing input readable.
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(opt_json(referrer_host(inputs[i])), (*expected)[i]) << nlohmann::json(inputs[i]).dump();
}

// A token with a dot must be the whole host or follow a dot in it: "box.com" ends in "x.com", but
// the character before it is "b", so it does not match. A token without a dot may stand anywhere
// in the host. The comparison is case-sensitive, as "Google" shows, so callers have to lower-case
// the host first.
TEST(HostMatches, DottedTokensAreSuffixesWordsAreSubstrings) {
  struct Case {
    const char* host;
    const char* token;
    bool match;
  };
  const Case cases[] = {
      {"x.com", "x.com", true},        {"mobile.x.com", "x.com", true}, {"box.com", "x.com", false},
      {"x.com.evil", "x.com", false},  {"x.com:443", "x.com", false},   {".x.com", "x.com", true},
      {"mygoogleish", "google", true}, {"Google", "google", false},     {"", "google", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::host_matches(c.host, c.token), c.match) << c.host << " " << c.token;
}

// Only a missing or empty host is direct; three blanks are already a referral. The port rows
// follow from the token rule: "google.com:443" still contains the word "google", while "x.com:443"
// no longer ends in "x.com". "google.x.com" fits a search token and a social token at once, so it
// pins the order in which the two lists are tried. Upper-case hosts get the same bucket as
// lower-case ones.
TEST(ClassifyReferrer, Buckets) {
  struct Case {
    std::optional<std::string> host;
    const char* source;
  };
  const Case cases[] = {
      {std::nullopt, "direct"},
      {"", "direct"},
      {"   ", "referral"},
      {"www.google.com", "search"},
      {"WWW.GOOGLE.CO.UK", "search"},
      {"google.com:443", "search"},
      {"search.brave.com", "search"},
      {"duckduckgo.com", "search"},
      {"bingo-games.example", "search"},  // a bare word matches inside a longer one
      {"t.co", "social"},
      {"T.CO", "social"},
      {"x.com", "social"},
      {"mobile.x.com", "social"},
      {"box.com", "referral"},    // ends with the letters, no dot before them
      {"x.com:443", "referral"},  // a port after a dotted token
      {"t.me", "social"},
      {"at.me", "referral"},
      {"news.ycombinator.com", "social"},
      {"www.linkedin.com", "social"},
      {"l.facebook.com", "social"},
      {"old.reddit.com", "social"},
      {"google.x.com", "search"},  // search wins over social
      {"example.org", "referral"},
      {"corvane.example", "referral"},
      {"\xC3\x9C"
       "BER.example",
       "referral"},
  };
  for (const Case& c : cases) {
    // Keeps the missing host apart from the empty one, so both ways to "direct" are exercised.
    const auto in = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    EXPECT_EQ(classify_referrer(in), c.source) << (c.host ? *c.host : "<none>");
  }
}

// Pairs are split at "&" before decoding, names are decoded too, and the first value that is not
// empty in its raw form wins. That value is then trimmed and cut to 120 code points, and becomes
// absent if nothing is left. Hence "utm_source=" is passed over for a later value, but
// "utm_source=%20" is chosen and ends up absent, even with "second" behind it.
TEST(ParseUtm, TagsOfTheQuery) {
  // With 119 letters, the blank decoded from "+" is the 120th character. The row's value has 124
  // characters, trimming finds nothing at its ends, and the cut leaves the blank last. Trimming
  // after the cut would fail that row.
  const std::string a119(119, 'a');
  std::string e121;
  // Each character takes two bytes, so 121 of them are 242 bytes and the expected 120 characters
  // are the first 240. A limit counted in bytes would keep only 60.
  for (int i = 0; i < 121; ++i) e121 += "\xC3\xA9";
  struct Case {
    std::optional<std::string> query;
    CampaignTags tags;
  };
  // Empty braces mean that all three tags are absent. The row starting with "?" shows that callers
  // must pass the query without it: the first name becomes "?utm_source" and is not recognised,
  // while the second tag is still found.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"utm_source=news&utm_medium=email&utm_campaign=launch", {"news", "email", "launch"}},
      {"utm_campaign=c&x=1&utm_source=s", {"s", std::nullopt, "c"}},
      {"utm_source=a+b%20c", {"a b c", std::nullopt, std::nullopt}},
      {"utm_source=%C3%A9t%C3%A9", {"\xC3\xA9t\xC3\xA9", std::nullopt, std::nullopt}},
      {"utm_source=%FFx", {"\xEF\xBF\xBDx", std::nullopt, std::nullopt}},  // invalid UTF-8
      {"utm_source=%E2%82", {"\xEF\xBF\xBD", std::nullopt, std::nullopt}},
      {"utm_source=100%", {"100%", std::nullopt, std::nullopt}},  // not an escape
      {"utm_source=a;utm_medium=b", {"a;utm_medium=b", std::nullopt, std::nullopt}},
      {"utm_source=&utm_medium=&utm_campaign=", {}},
      {"utm_source=%20%20", {}},
      {"utm_source=+++", {}},
      {"utm_source=&utm_source=second", {"second", std::nullopt, std::nullopt}},
      {"utm_source=%20&utm_source=second", {}},  // blank after decoding is still the first value
      {"utm_source", {}},
      {"UTM_SOURCE=x", {}},
      {"?utm_source=x&utm_medium=m", {std::nullopt, "m", std::nullopt}},
      {"utm%5Fsource=x", {"x", std::nullopt, std::nullopt}},
      {"utm_source=%20%20x%20", {"x", std::nullopt, std::nullopt}},
      {"utm_source=" + std::string(130, 'z'), {std::string(120, 'z'), std::nullopt, std::nullopt}},
      {"utm_source=" + a119 + "+bbbb", {a119 + " ", std::nullopt, std::nullopt}},  // space kept after the cut
      {"utm_source=" + e121, {e121.substr(0, 240), std::nullopt, std::nullopt}},   // code points, not bytes
  };
  for (const Case& c : cases) {
    const auto in = c.query ? std::optional<std::string_view>(*c.query) : std::nullopt;
    const CampaignTags got = parse_utm(in);
    // An absent tag prints as "-".
    EXPECT_EQ(got, c.tags) << (c.query ? *c.query : "<none>") << " -> " << got.utm_source.value_or("-") << " / "
                           << got.utm_medium.value_or("-") << " / " << got.utm_campaign.value_or("-");
  }
}

// Checks splitting, percent-decoding and the choice of the first value against parse_qs, on texts
// that are mostly malformed in some way.
TEST(ParseUtm, AgreesWithPythonParseQs) {
  // "=" and "&" are listed twice to double their chance of being picked, so more texts contain
  // real pairs. The escapes include cut sequences, an encoded surrogate (%ED%A0%80) and a no-break
  // space, which Python's strip removes. "%75tm_source" decodes to a known name.
  const std::vector<std::string> fragments = {"utm_source",
                                              "utm_medium",
                                              "utm_campaign",
                                              "=",
                                              "=",
                                              "&",
                                              "&",
                                              ";",
                                              "+",
                                              "%20",
                                              "%2",
                                              "%",
                                              "%C3",
                                              "%A9",
                                              "%e2%82%ac",
                                              "%E2%82",
                                              "%FF",
                                              "%ED%A0%80",
                                              "%F0%9F%98%80",
                                              "\xC3\xA9",
                                              " ",
                                              "\xE3\x80\x80",
                                              "x",
                                              "UTM_SOURCE",
                                              "%75tm_source",
                                              "?",
                                              "%0a",
                                              "%C2%A0"};
  // The length limit is not reached here: a name and "=" use up two of at most ten pieces, and
  // eight more of at most 12 characters give 96. Only the table covers the cut at 120.
  const auto inputs = random_texts(fragments, 3000, 10, 67);
  // parse_qs drops empty values by default, so values[0] is the first non-empty one. strip comes
  // before the slice, and the slice counts code points; changing either would no longer match the
  // rows of the table above.
  const std::string script = R"(
import json, sys, urllib.parse
def tags(q):
    if not q:
        return [None, None, None]
    parsed = urllib.parse.parse_qs(q)
    out = []
    for key in ("utm_source", "utm_medium", "utm_campaign"):
        values = parsed.get(key)
        v = values[0].strip()[:120] if values else ""
        out.append(v or None)
    return out
print(json.dumps([tags(q) for q in json.loads(sys.stdin.read())]))
)";
  const auto expected = python_json(script, inputs);
  if (!expected) GTEST_SKIP() << test::kPython << " is not installed";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const CampaignTags t = parse_utm(inputs[i]);
    // Three values in braces build a JSON array, the same shape as the script's answer, with null
    // for an absent tag.
    const nlohmann::json got = {opt_json(t.utm_source), opt_json(t.utm_medium), opt_json(t.utm_campaign)};
    EXPECT_EQ(got, (*expected)[i]) << nlohmann::json(inputs[i]).dump();
  }
}

}  // namespace
}  // namespace corvane::analytics::traffic_test
