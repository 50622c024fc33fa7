// The exposition text primitives: label escaping, label sets, number spellings, families; and the
// fingerprint by which a rendering tells a stored text it saw before.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/heap.hpp"
#include "exporter/exposition_text.hpp"
#include "exporter/fingerprint.hpp"
#include "exporter/node_parts.hpp"

namespace corvane::exporter::detail::primitives_test {
namespace {

TEST(FormatNumber, SpellsEachKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {3.0, "3"},
      {-2.0, "-2"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.3"},
      {1e6 + 0.5, "1e+06"},
      {99.99996, "100"},
      {2.5e-7, "2.5e-07"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-1234.5678, "-1234.57"},
      {1e20, "100000000000000000000"},
      {1e23, "99999999999999991611392"},
      {-9007199254740993.0, "-9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

// Reals are spelt as C's %.6g spells them, integral values with all their digits, at every
// magnitude and sign.
TEST(FormatNumber, AgreesWithCsSpellingAtEveryMagnitude) {
  std::mt19937_64 random(97);
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(random);
    const int exponent = static_cast<int>(random() % 60) - 30;
    double value = std::ldexp(mantissa, exponent * 3);
    if (i % 4 == 0) value = std::trunc(value);
    if (i % 8 == 1) value = std::round(value * 1000.0) / 1000.0;  // few decimals, as stored metrics have
    char expected[400];
    if (value == std::trunc(value)) {
      std::snprintf(expected, sizeof expected, "%.0f", value == 0.0 ? 0.0 : value);
    } else {
      std::snprintf(expected, sizeof expected, "%.6g", value);
    }
    ASSERT_EQ(format_number(value), expected) << value;
  }
}

// Reals written with a few decimals (as stored metrics mostly are), at each count of digits and
// around the edges where %.6g turns to an exponent or rounds to fewer digits, spelt as C spells
// them, whole and in sample lines.
TEST(FormatNumber, ShortDecimalsAsCSpellsThem) {
  std::vector<double> values = {0.5,
                                -0.5,
                                0.0001,
                                -0.0001,
                                0.00011,
                                0.000099999,
                                0.00012345,
                                0.1,
                                0.2,
                                0.3,
                                1.1,
                                2.675,
                                100.25,
                                123456.5,
                                999999.5,
                                999999.25,
                                99999.95,
                                99999.994,
                                1.000001,
                                1.0000001,
                                7.999999999999999,
                                0.30000000000000004,
                                1e-7,
                                123.4565,
                                0.1234565,
                                5e-5,
                                999999.9999};
  std::mt19937_64 random(113);
  for (int i = 0; i < 60000; ++i) {
    const int decimals = static_cast<int>(random() % 9);
    const double whole = static_cast<double>(random() % 2000000) - 1000000.0;
    double scale = 1.0;
    for (int d = 0; d < decimals; ++d) scale *= 10.0;
    double value = (whole + static_cast<double>(random() % 1000) / 1000.0) / scale;
    if (i % 3 == 0) value = std::nextafter(value, i % 2 == 0 ? 1e300 : -1e300);
    values.push_back(value);
  }
  for (const double value : values) {
    if (value == std::trunc(value)) continue;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.6g", value);
    ASSERT_EQ(format_number(value), expected) << value;
    std::string line;
    append_sample(line, "m", {}, value);
    ASSERT_EQ(line, std::string("m ") + expected + "\n") << value;
  }
}

TEST(EscapeLabel, EscapesBackslashQuoteAndLineFeedOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\\", "\\\\"},
      {"\"", "\\\""},
      {"\n", "\\n"},
      {"\\n", "\\\\n"},  // a backslash and n is not an escaped line feed
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"tab\there\r\xc3\xa9", "tab\there\r\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_label(in), out) << in;
}

TEST(Labels, WritesPairsInOrderAndDropsEmptyNames) {
  const std::pair<LabelSet, std::string> cases[] = {
      {{}, ""},
      {{{"", "x"}, {"", "y"}}, ""},
      {{{"a", "1"}, {"", "dropped"}, {"b", "2"}}, R"({a="1",b="2"})"},
      {{{"a", ""}}, R"({a=""})"},
      {{{"a", "1"}, {"a", "2"}}, R"({a="1",a="2"})"},
      {{{"z", "q\"uote"}, {"a", "new\nline"}}, R"({z="q\"uote",a="new\nline"})"},
  };
  for (const auto& [pairs, text] : cases) EXPECT_EQ(labels(pairs), text) << text;
}

TEST(Emit, WritesHelpTypeAndSamplesOrNothing) {
  std::vector<std::string> lines{"earlier"};
  emit(lines, "m_total", "Some help.", "counter", {});
  EXPECT_EQ(lines, std::vector<std::string>{"earlier"});

  emit(lines, "m", "", "gauge", {Sample{{}, 1.5}});
  emit(lines, "n_total", "Two samples.", "counter",
       {Sample{{{"node_id", "b"}}, 2}, Sample{{{"node_id", "a"}, {"", "x"}}, std::nan("")}});
  const std::vector<std::string> expected = {"earlier",
                                             "# HELP m ",
                                             "# TYPE m gauge",
                                             "m 1.5",
                                             "# HELP n_total Two samples.",
                                             "# TYPE n_total counter",
                                             "n_total{node_id=\"b\"} 2",
                                             "n_total{node_id=\"a\"} NaN"};
  EXPECT_EQ(lines, expected);
}

// A sample line appended straight into a text, whole or after a start made once, is the line emit
// writes: label values of every length up to a few words with a byte to escape at each place (the
// values are looked through several bytes at a time), and values that take each spelling.
TEST(AppendSample, WritesWhatEmitWritesWhateverTheLabelsHold) {
  std::vector<std::string> texts = {"", "gpu-00001", std::string(300, 'x')};
  for (size_t n = 1; n <= 19; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (const char c : {'\\', '"', '\n', '\0', '\x5b', '\xdc'}) {
        std::string text(n, 'a');
        text[at] = c;
        texts.push_back(text);
      }
    }
  }
  const double values[] = {1.0, 0.5, -1.0, 1e300, 9.5e15, 123456.75, std::nan(""), -0.0};
  SampleLines lines;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& a = texts[i];
    const std::string& b = texts[(i * 7 + 3) % texts.size()];
    const double value = values[i % std::size(values)];
    std::vector<std::string> emitted;
    emit(emitted, "m", "", "gauge", {Sample{{{"node_id", a}, {"check", b}, {"stage", a}}, value}});
    const std::string want = emitted.back() + "\n";
    std::string whole = "before";
    append_sample(whole, "m", {{"node_id", a}, {"check", b}, {"stage", a}}, value);
    EXPECT_EQ(whole, "before" + want) << a << " / " << b;
    lines.start("m", {{"node_id", a}});
    std::string after = "before";
    lines.append(after, {{"check", b}, {"stage", a}}, value);
    EXPECT_EQ(after, "before" + want) << a << " / " << b;
  }
  lines.start("m", {});
  std::string bare;
  lines.append(bare, {}, 2.0);
  lines.append(bare, {{"a", "x\"y"}}, 3.0);
  EXPECT_EQ(bare, "m 2\nm{a=\"x\\\"y\"} 3\n");
}

// A stored text changed in any one bit, or made longer or shorter by zero bytes, has another
// fingerprint: texts of every length around the 64-byte stripes and past the 1 KiB at which the
// lanes are scrambled.
TEST(Fingerprint, EveryBitAndTheLengthCount) {
  std::mt19937 rng(11);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  size_t texts = 0;
  const auto take = [&](const std::string& text) {
    uint64_t out[2];
    fingerprint(text, out);
    seen.insert({out[0], out[1]});
    ++texts;
  };
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 200; ++n) lengths.push_back(n);
  for (const size_t n : {1023, 1024, 1025, 1087, 1088, 1089, 2100}) lengths.push_back(n);
  take("");
  for (const size_t n : lengths) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    take(text);
    take(std::string(n, '\0'));
    for (size_t i = 0; i < n; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string changed = text;
        changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
        take(changed);
      }
    }
  }
  EXPECT_EQ(seen.size(), texts);
}

// The fingerprints of texts around the stripe and scramble lengths are the same whichever form
// of the rounds the processor runs (two lanes to an instruction, or four): a rendering keeps its
// parts by them, so they never depend on the path taken.
TEST(Fingerprint, TheSameOnEveryPath) {
  const struct {
    size_t length;
    uint64_t first, second;
  } cases[] = {
      {0, 0x36cbfca6d923d360ULL, 0xe8332791549ca6a6ULL},    {63, 0x320681717eba039bULL, 0xeefe46f9b5d6bbddULL},
      {64, 0x311eb62a13ef6ecbULL, 0x7fee14637e5bfec6ULL},   {127, 0x756e0744baeb3523ULL, 0x1bde893022884457ULL},
      {128, 0x8ea39fd09885a55bULL, 0xfad8cbc34898d74aULL},  {129, 0xd8c5cceedafe0937ULL, 0x2ba72aa4354f2571ULL},
      {1023, 0x1020729f0fac4b49ULL, 0x72fadf662b845d9aULL}, {1024, 0xede46e2795e3b5e4ULL, 0xb89fa93469683b92ULL},
      {1088, 0xb41fddbf19f08c67ULL, 0x26891fe31b007635ULL}, {1151, 0x6897c50d544e943bULL, 0x70c91c8c2ad27671ULL},
      {2049, 0x35510881b64358d0ULL, 0xc7fb8a1ed2dc2ed1ULL}, {8500, 0xaa5957bc1aadac9fULL, 0xd9f5c2b1b317c504ULL},
  };
  for (const auto& c : cases) {
    // The same bytes every time: an xorshift from a fixed seed.
    std::string text(c.length, '\0');
    uint32_t x = 2463534242U;
    for (char& byte : text) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<char>(x);
    }
    uint64_t out[2];
    fingerprint(text, out);
    EXPECT_EQ(out[0], c.first) << c.length;
    EXPECT_EQ(out[1], c.second) << c.length;
  }
}

// Pages of a scratch chunk moved into a text are no longer the scratch's: the addresses they leave
// may be mapped anew (by another thread, say) before the scratch goes, and that mapping stays.
TEST(PartScratch, PagesMovedAwayAreNotUnmappedWithTheScratch) {
  const size_t page = common::page_size();
  const auto is_mapped = [](void* at, size_t bytes) { return ::msync(at, bytes, MS_ASYNC) == 0; };
  auto* text =
      static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(text, MAP_FAILED);
  void* reused = MAP_FAILED;
  char* rest = nullptr;
  {
    PartScratch scratch;
    const std::string samples(3 * page, 'x');
    scratch.keep(0, samples);
    PartScratch::Chunk& chunk = scratch.chunks()[0].at(0);
    ASSERT_GE(chunk.capacity, 3 * page);
    ASSERT_TRUE(common::move_pages(chunk.base, 2 * page, text));
    chunk.moved = 2 * page;
    EXPECT_EQ(std::string(text, 2 * page), std::string(2 * page, 'x'));
    // The hole taken by a mapping of someone else's.
    reused =
        ::mmap(chunk.base, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(reused, static_cast<void*>(chunk.base));
    rest = chunk.base + 2 * page;
  }
  EXPECT_TRUE(is_mapped(reused, 2 * page)) << "the scratch unmapped what took its moved pages' place";
  EXPECT_FALSE(is_mapped(rest, page)) << "the scratch kept what was left of its chunk";
  EXPECT_TRUE(is_mapped(text, 2 * page));
  ::munmap(reused, 2 * page);
  ::munmap(text, 2 * page);
}

}  // namespace
}  // namespace corvane::exporter::detail::primitives_test
