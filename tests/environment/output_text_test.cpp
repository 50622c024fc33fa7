#include "environment/output_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace output_text_test {

namespace env = corvane::environment;

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0 when the
// bytes there are no valid sequence; `bad` gets the length of the maximal invalid subpart.
size_t utf8_sequence(const unsigned char* s, size_t n, size_t i, size_t& bad) {
  const unsigned char c = s[i];
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need && i + k < n; ++k) {
    const unsigned char b = s[i + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  if (k == need + 1) return k;
  bad = k;
  return 0;
}

// True when the bytes are valid UTF-8 without a carriage return, i.e. need no rewriting.
bool clean_text(std::string_view raw) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they are ASCII without a carriage return.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      const std::uint64_t cr = w ^ 0x0D0D0D0D0D0D0D0DULL;
      const bool has_cr = ((cr - 0x0101010101010101ULL) & ~cr & 0x8080808080808080ULL) != 0;
      if ((w & 0x8080808080808080ULL) == 0 && !has_cr) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      if (s[i] == '\r') return false;
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = utf8_sequence(s, n, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The decoder as it was before it learnt to check bytes on arrival, kept as the reference.
std::string reference_decode(std::string_view raw) {
  if (clean_text(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && s[j] < 0x80 && s[j] != '\r') ++j;
    if (j > i) {
      out.append(raw, i, j - i);
      i = j;
      continue;
    }
    if (s[i] == '\r') {
      out.push_back('\n');
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    size_t bad = 0;
    if (size_t len = utf8_sequence(s, n, i, bad); len != 0) {
      out.append(raw, i, len);
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Bytes that reach every branch of the decoder: plain text, line breaks, valid sequences of each
// length, lone continuation bytes, leads that never start a sequence, leads whose second byte is
// restricted (overlongs, surrogates, past U+10FFFF) and sequences cut short.
std::string random_output(std::mt19937& rng, size_t length) {
  static const std::vector<std::string> pieces = {
      "a",
      "gpu0 ok ",
      "\n",
      "\r",
      "\r\n",
      "\t",
      std::string(1, '\0'),
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\xEF\xBF\xBD",
      "\x80",
      "\xBF",
      "\xC0",
      "\xC1",
      "\xC2",
      "\xDF",
      "\xE0",
      "\xE0\x9F",
      "\xE0\xA0",
      "\xED",
      "\xED\xA0\x80",
      "\xED\x9F\xBF",
      "\xEF\xBF",
      "\xF0",
      "\xF0\x8F",
      "\xF0\x90\x80",
      "\xF4\x90",
      "\xF5",
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      std::string(40, 'x'),
  };
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  while (out.size() < length) {
    if (rng() % 8 == 0) {
      out.push_back(static_cast<char>(byte(rng)));
    } else {
      out += pieces[pick(rng)];
    }
  }
  out.resize(length);
  return out;
}

// Feeds `bytes` to a collector in pieces of random size, through space()/commit() with room
// that is sometimes larger than what is written, as a pipe read gives it.
std::string collect(std::string_view bytes, size_t limit, std::mt19937& rng, size_t largest_piece) {
  env::OutputCollector collector(limit);
  std::uniform_int_distribution<size_t> piece(1, largest_piece);
  size_t at = 0;
  while (at < bytes.size() && !collector.full()) {
    const size_t n = std::min(piece(rng), bytes.size() - at);
    if (rng() % 2 == 0) {
      const size_t fits = std::min(n, limit - collector.size());
      EXPECT_EQ(collector.append(bytes.substr(at, n)), fits);
    } else {
      const auto room = collector.space(n + rng() % 16);
      const size_t written = std::min(n, room.size());
      std::memcpy(room.data(), bytes.data() + at, written);
      collector.commit(written);
    }
    at += n;
  }
  EXPECT_EQ(collector.bytes(), bytes.substr(0, std::min(limit, bytes.size())));
  return collector.take_text();
}

}  // namespace

TEST(DecodeOutput, ReplacementsAndLineBreaks) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      {"a\r\nb\rc\r\r\nd\n\re\r", "a\nb\nc\n\nd\n\ne\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      // Each maximal invalid subsequence is one replacement.
      {"ok\xFF\xFEx", "ok" + kFffd + kFffd + "x"},
      {"a\xE2\x82z", "a" + kFffd + "z"},                           // cut 3-byte sequence
      {"\xF0\x9F\x98\r\n", kFffd + "\n"},                          // cut before a line break
      {"\x80\xBF", kFffd + kFffd},                                 // lone continuation bytes
      {"\xED\xA0\x80.", kFffd + kFffd + kFffd + "."},              // surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                            // just below the surrogates
      {"\xC0\xAF.\xC1\xBF", kFffd + kFffd + "." + kFffd + kFffd},  // overlong 2-byte
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},                     // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},         // overlong 4-byte
      {"\xF4\x90\x80\x80.", kFffd + kFffd + kFffd + kFffd + "."},  // above U+10FFFF
      {"\xF5\xF8\x88\x80\x80\x80", repeat(kFffd, 6)},              // leads that start nothing
      {"x\xF0\x9F\x98", "x" + kFffd},                              // cut at the end
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    EXPECT_EQ(env::decode_output(c.raw), c.text);
    EXPECT_EQ(reference_decode(c.raw), c.text);
    // The same bytes a few at a time, and cut off by a limit in the middle.
    std::mt19937 rng(7);
    EXPECT_EQ(collect(c.raw, c.raw.size() + 1, rng, 3), c.text);
    for (size_t limit = 0; limit < c.raw.size(); ++limit) {
      EXPECT_EQ(collect(c.raw, limit, rng, 2), reference_decode(c.raw.substr(0, limit))) << "limit " << limit;
    }
  }
}

// The decoder and the collector against the reference on random bytes, whole and in pieces cut
// at random places (sequences and CR LF pairs split between reads), with and without a limit.
TEST(DecodeOutput, MatchesTheReferenceOnRandomBytes) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    const std::string raw = random_output(rng, rng() % 300);
    SCOPED_TRACE(testing::PrintToString(raw));
    const std::string expected = reference_decode(raw);
    ASSERT_EQ(env::decode_output(raw), expected);
    ASSERT_EQ(collect(raw, raw.size(), rng, 1 + rng() % 12), expected);
    const size_t limit = raw.empty() ? 0 : rng() % raw.size();
    ASSERT_EQ(collect(raw, limit, rng, 1 + rng() % 12), reference_decode(raw.substr(0, limit)));
  }
}

// Streams of many megabytes go through the collector's growth steps: clean text comes back as
// it arrived, and a single bad byte far in is still found and replaced.
TEST(OutputCollector, LargeStreams) {
  std::mt19937 rng(5);
  std::string clean;
  while (clean.size() < (size_t{9} << 20))
    clean +=
        "temp 41 \xC2\xB0"
        "C power 312.5 W \xE2\x80\x94 ok \xF0\x9F\x98\x80\n";
  EXPECT_EQ(collect(clean, size_t{64} << 20, rng, 200000), clean);

  std::string dirty = clean;
  dirty[dirty.size() - 1000] = '\xFF';
  dirty[dirty.size() - 10] = '\r';
  EXPECT_EQ(collect(dirty, size_t{64} << 20, rng, 300000), reference_decode(dirty));

  // A limit that falls inside a multi-byte sequence leaves a cut sequence at the end.
  const size_t cut = clean.find('\xF0', size_t{5} << 20) + 2;
  EXPECT_EQ(collect(clean, cut, rng, 100000), clean.substr(0, cut - 2) + kFffd);
}

TEST(OutputCollector, SpaceStopsAtTheLimit) {
  env::OutputCollector collector(10);
  EXPECT_EQ(collector.append("0123456"), 7u);
  const auto room = collector.space(100);
  ASSERT_EQ(room.size(), 3u);
  room[0] = '7';
  collector.commit(1);  // less than offered, as a short read gives
  EXPECT_FALSE(collector.full());
  EXPECT_EQ(collector.append("89abc"), 2u);
  EXPECT_TRUE(collector.full());
  EXPECT_TRUE(collector.space(5).empty());
  EXPECT_EQ(collector.append("more"), 0u);
  EXPECT_EQ(collector.bytes(), "0123456789");
  EXPECT_EQ(collector.take_text(), "0123456789");
  EXPECT_EQ(collector.size(), 0u);
}

}  // namespace output_text_test
