/*
 * Compares the repair of ill-formed UTF-8 and the lower-casing of text with Python's own results.
 * The repair inputs travel as hex in both directions, because JSON text cannot carry invalid
 * bytes; the lower-casing inputs are well-formed and go as they are. Without Python, only the two
 * fixed repair checks run.
 */
#include <gtest/gtest.h>

#include "analytics/unicode.hpp"
#include "oracle.hpp"

namespace corvane::analytics::unicode_test {
namespace {

using test::python_json;
using test::random_texts;

// Two lower-case digits per byte, the format of Python's bytes.hex(), so both sides compare as
// plain strings.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // unsigned matters: where char is signed, 0xC3 would be negative and its shift would index
  // before the table. As it stands, 0xC3 gives 12 and 3, so "c3".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(ValidUtf8, ReplacesMaximalIllFormedSubpartsLikePython) {
  EXPECT_EQ(detail::valid_utf8("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(detail::valid_utf8("\xE2\x82"
                               "A"),
            "\xEF\xBF\xBD"
            "A");  // one replacement for a cut sequence
  // Pairs valid prefixes with their nearest invalid neighbours: E0 A0 may begin a character, so
  // cut short it gives one replacement, while E0 80 may not and gives two.
  const std::vector<std::string> fragments = {"a",        "\x80",     "\xBF",     "\xC0",         "\xC1",
                                              "\xC2",     "\xDF",     "\xE0",     "\xE0\xA0",     "\xE0\x80",
                                              "\xED",     "\xED\x9F", "\xED\xA0", "\xEF",         "\xF0",
                                              "\xF0\x90", "\xF0\x8F", "\xF4",     "\xF4\x8F",     "\xF4\x90",
                                              "\xF5",     "\xFF",     "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const auto inputs = random_texts(fragments, 2000, 6, 69);
  std::vector<std::string> hexed;
  for (const auto& s : inputs) hexed.push_back(hex(s));
  const auto expected = python_json(R"(
import json, sys
print(json.dumps([bytes.fromhex(h).decode("utf-8", "replace").encode("utf-8").hex() for h in json.loads(sys.stdin.read())]))
)",
                                    hexed);
  if (!expected) GTEST_SKIP() << test::kPython << " is not installed";
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(hex(detail::valid_utf8(inputs[i])), (*expected)[i]) << hexed[i];
}

// Sigma depends on its position in the word and U+0130 grows to two code points, so mapping
// characters one to one would fail.
TEST(Lower, MatchesPythonStrLower) {
  const std::vector<std::string> inputs = {"ABC",
                                           "\xC4\xB0stanbul",  // capital I with dot: "i" + combining dot
                                           "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // final sigma
                                           "\xCE\xA3\xCE\x91",                  // sigma not at the end
                                           "STRASSE \xE1\xBA\x9E",              // capital sharp s
                                           "\xE2\x84\xAA"  // NOLINT(bugprone-suspicious-missing-comma): ends the escape
                                           "elvin",
                                           "\xE2\x85\xA3",
                                           "\xEF\xBC\xA1",
                                           "MiXeD 123 -/"};
  const auto expected = python_json(R"(
import json, sys
print(json.dumps([s.lower() for s in json.loads(sys.stdin.read())]))
)",
                                    inputs);
  if (!expected) GTEST_SKIP() << test::kPython << " is not installed";
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(detail::lower(inputs[i]), (*expected)[i].get<std::string>());
}

}  // namespace
}  // namespace corvane::analytics::unicode_test
