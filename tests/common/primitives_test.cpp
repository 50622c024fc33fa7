// The small shared primitives: SHA-256, UTF-8 checks, JSON member lookup, the owned
// descriptor, reading a descriptor to its end and the local time of day.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_member.hpp"
#include "common/sha256.hpp"
#include "common/timeutil.hpp"
#include "common/utf8.hpp"

namespace corvane::common::primitives_test {
namespace {

TEST(Sha256, KnownDigests) {
  // FIPS 180-2 examples and the empty message.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);  // bytes, not a C string
  const Sha256Digest raw = sha256("abc");
  // The raw digest holds the same bytes in the same order as the hex text: the string expected for
  // "abc" above begins with ba and ends with ad, so byte 0 is 0xba and byte 31 is 0xad.
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(Utf8, ValidationReplacementAndDropping) {
  // This is U+FFFD, the Unicode replacement character, in its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  // Each row gives one input and the expected result of each repair. In "ok\xE2\x82" a three-byte
  // form lacks its last byte: replacing per byte gives two marks after "ok", replacing per subpart
  // gives one, and dropping leaves "ok". In the surrogate row, A0 may not follow ED, so the bytes
  // form no common subpart and both ways give three marks.
  struct Case {
    const char* label;
    std::string bytes;
    bool valid;
    std::string replaced;  // each ill-formed byte
    std::string subparts;  // each maximal ill-formed subpart
    std::string dropped;
  } cases[] = {
      {"empty", "", true, "", "", ""},
      {"ASCII with controls", std::string("a\0\tb", 4), true, std::string("a\0\tb", 4), std::string("a\0\tb", 4),
       std::string("a\0\tb", 4)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", false, "a" + r + "z", "a" + r + "z", "az"},
      {"overlong slash", "\xC0\xAF", false, r + r, r + r, ""},
      {"surrogate", "\xED\xA0\x80", false, r + r + r, r + r + r, ""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r, r + r + r + r, ""},
      {"cut at the end", "ok\xE2\x82", false, "ok" + r + r, "ok" + r, "ok"},
      {"cut four-byte form before text", "\xF0\x9F\x98z", false, r + r + r + "z", r + "z", "z"},
      {"two cut forms in a row", "\xE2\x82\xE2\x82\xAC", false, r + r + "\xE2\x82\xAC", r + "\xE2\x82\xAC",
       "\xE2\x82\xAC"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Without a second argument, each ill-formed byte gets its own mark; kEachSubpart has to be
    // asked for.
    EXPECT_EQ(utf8_replace_invalid(c.bytes), c.replaced);
    EXPECT_EQ(utf8_replace_invalid(c.bytes, Utf8Replacement::kEachSubpart), c.subparts);
    EXPECT_EQ(utf8_drop_invalid(c.bytes), c.dropped);
  }
}

TEST(JsonMember, PresentMissingAndNotAMap) {
  const Json object = parse_json(R"({"a": 1, "n": null, "": "empty key"})");
  ASSERT_NE(member(object, "a"), nullptr);
  EXPECT_EQ(*member(object, "a"), 1);
  ASSERT_NE(member(object, "n"), nullptr);  // present, null: still a member
  EXPECT_TRUE(member(object, "n")->is_null());
  EXPECT_EQ(*member(object, ""), "empty key");
  EXPECT_EQ(member(object, "missing"), nullptr);
  // A value that is not an object has no members, so the lookup yields nullptr instead of
  // throwing. The JSON string "a" is no match either, although its text equals the key.
  for (const char* text : {"[1, 2]", "\"a\"", "null", "7"}) {
    EXPECT_EQ(member(parse_json(text), "a"), nullptr) << text;
    EXPECT_TRUE(member_or_null(parse_json(text), "a").is_null()) << text;
  }
  // member_or_null: the member itself (not a copy), or null for an absent one.
  EXPECT_EQ(&member_or_null(object, "a"), member(object, "a"));
  // Comparing addresses tells a stored null from the null that stands for an absent member;
  // comparing values could not, as both are null.
  EXPECT_EQ(&member_or_null(object, "n"), member(object, "n"));
  EXPECT_TRUE(member_or_null(object, "missing").is_null());
}

TEST(Fd, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner block ends the owners' lives before the checks below. At its end the moved-to
    // owner closes fds[0], while the moved-from one holds nothing to close.
    Fd read_end(fds[0]);
    Fd moved(std::move(read_end));
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the moved-from state is the point
    EXPECT_FALSE(read_end.open());
    EXPECT_EQ(moved.get(), fds[0]);
    Fd write_end(fds[1]);
    const int raw = write_end.release();
    EXPECT_FALSE(write_end.open());
    EXPECT_EQ(raw, fds[1]);
  }
  // F_GETFD changes nothing and fails with EBADF on a number that is not open, which makes it a
  // probe for closing. It has to run before anything else opens a descriptor, since the system
  // hands out the lowest free number again.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by its owner
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // released, so ours to close
  ::close(fds[1]);
}

TEST(ReadToEnd, WholeStreamErrorsAndLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text(200000, 'x');  // more than a pipe holds: read while it is written
  // The writer needs its own thread: once the pipe is full, write blocks until somebody reads. A
  // write may also take only part of the text, so the loop goes on from the count done so far.
  // Closing the write end afterwards is what gives the reader its end of stream.
  std::thread writer([&] {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::string out = "head:";
  // The result is 0 or an errno value, and what is read is appended, so the "head:" already in the
  // string stays in front.
  EXPECT_EQ(read_to_end(fds[0], out), 0);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(out, "head:" + text);

  ASSERT_EQ(::pipe(fds), 0);
  // Ten bytes fit into an empty pipe, so this write needs no reader and no thread.
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  ::close(fds[1]);
  std::string limited;
  EXPECT_EQ(read_to_end(fds[0], limited, 4), EFBIG);
  ::close(fds[0]);
  std::string none;
  EXPECT_EQ(read_to_end(-1, none), EBADF);
}

TEST(LocalTime, TimeOfDayAndFormats) {
  // Only the shape is checked, not the current time. The seconds may begin with 6 because a leap
  // second is shown as 60.
  EXPECT_TRUE(std::regex_match(local_time_of_day(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
  EXPECT_TRUE(std::regex_match(local_time_text("%Y%m%dT%H%M%S"), std::regex("[0-9]{8}T[0-9]{6}")));
  EXPECT_EQ(local_time_text(""), "");
}

}  // namespace
}  // namespace corvane::common::primitives_test
