/*
 * Checks how a cluster's record gets from memory to disk and back: the file name made from the
 * cluster name, the encoded text, the strict decoder and the store that joins them. Different
 * names can share one file name, so the store has to notice when a file belongs to another
 * cluster. Two further tests cover path prefixes and newline folding for the installer. Most
 * checks are tables over pure functions; the store test works in a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "orchestrator_plugin/cluster_records.hpp"
#include "orchestrator_plugin/installer_files.hpp"
#include "support/tempdir.hpp"

namespace corvane::orchestrator_plugin::core_test {
namespace {

using testing_support::TempDir;

TEST(RecordFileName, KeepsLettersNumbersAndThreeMarksReplacesEachOtherCodePoint) {
  // Replacement goes by code point, not byte: U+1F600 takes four UTF-8 bytes but gives one "_".
  // The NUL case states its length of 3, as the string would otherwise end after "a". Dots stay
  // and slashes go, so "../x" becomes the single name ".._x.json".
  struct Case {
    std::string name, file;
  } cases[] = {
      {"gpu-a.1_b", "gpu-a.1_b.json"},
      {"team/alpha beta:1", "team_alpha_beta_1.json"},
      {"caf\u00e9-\u00bd", "caf\u00e9-\u00bd.json"},  // letter and fraction of any script pass
      {"\u0663\u00b2\u2167\u03a9\u3042", "\u0663\u00b2\u2167\u03a9\u3042.json"},  // digit, superscript, Roman numeral
      {"a\U0001F600b", "a_b.json"},  // one code point beyond U+FFFF, one "_"
      {"a\\b+c\td", "a_b_c_d.json"},
      {std::string("a\0b", 3), "a_b.json"},
      {"a\x7f", "a_.json"},
      {"a\xff", "a_.json"},  // a stray byte is one character too
      {"", ".json"},
      {"..", "...json"},
      {"../x", ".._x.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_file_name(c.name), c.file) << c.name;
}

TEST(RecordEncoding, FixedLayoutWithAsciiEscapes) {
  ClusterRecord record{.cluster_name_on_cloud = "caf\u00e9-\u00bd",
                       .reservation_id = "r\"1\\/\x7f",
                       .region = "\U0001F600",
                       .zone = "z\b\f\n\r\t\x01",
                       .instance_type = ""};
  EXPECT_EQ(encode_record(record),
            "{\n"
            "  \"cluster_name_on_cloud\": \"caf\\u00e9-\\u00bd\",\n"
            "  \"reservation_id\": \"r\\\"1\\\\/\\u007f\",\n"
            "  \"region\": \"\\ud83d\\ude00\",\n"
            "  \"zone\": \"z\\b\\f\\n\\r\\t\\u0001\",\n"
            "  \"instance_type\": \"\"\n"
            "}");
  EXPECT_EQ(decode_record(encode_record(record)), record);
}

TEST(RecordDecoding, RefusesAnythingButExactlyTheFiveStringMembers) {
  const std::string good =
      R"({"zone": "z", "region": "r", "instance_type": "t", "reservation_id": "i", "cluster_name_on_cloud": "c"})";
  EXPECT_EQ(decode_record(good).zone, "z");  // member order does not matter
  // Each message must name the offending member or the kind of fault. The "extra" case cuts the
  // closing brace off the good text and appends one more member.
  struct Case {
    std::string text, message_part;
  } cases[] = {
      {R"({"cluster_name_on_cloud": "c", "reservation_id": "i", "region": "r", "instance_type": "t"})", "'zone'"},
      {good.substr(0, good.size() - 1) + R"(, "extra": "x"})", "'extra'"},
      {R"({"cluster_name_on_cloud": "c", "reservation_id": 7, "region": "r", "zone": "z", "instance_type": "t"})",
       "'reservation_id' is not a string"},
      {"[1]", "not a JSON object"},
      {"{\"cluster_name_on_cloud\": \"", "not valid JSON"},
      {"", "not valid JSON"},
      {"{\"cluster_name_on_cloud\": \"\xff\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      decode_record(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(RecordStore, SaveIsOwnerOnlyAndLoadRefusesAnotherClustersFile) {
  TempDir tmp;
  auto dir = tmp.path() / "home" / ".corvane" / "clusters";
  // A missing directory means no record, not an error; save_record below then has to create the
  // whole path.
  EXPECT_FALSE(load_record(dir, "a/b").has_value());  // no directory yet
  ClusterRecord record{.cluster_name_on_cloud = "a/b",
                       .reservation_id = "res-1",
                       .region = "any",
                       .zone = "us-1",
                       .instance_type = "h100x8"};
  save_record(dir, record);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a_b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_record(dir, "a/b"), record);
  std::string before = testing_support::read_file(dir / "a_b.json");
  // "a/b" and "a b" both map to a_b.json. Loading must throw here, since an empty result would
  // suggest that no reservation exists.
  EXPECT_THROW(load_record(dir, "a b"), RecordError);  // same file, another cluster's reservation
  EXPECT_EQ(testing_support::read_file(dir / "a_b.json"), before);
  delete_record(dir, "a/b");
  // Deleting a record that is already gone must pass silently.
  delete_record(dir, "a/b");
  EXPECT_FALSE(load_record(dir, "a/b").has_value());
}

TEST(PrefixTest, ComparesComponentsAsWritten) {
  // Components are compared one by one after dropping "." and repeated slashes. Since ".." stays a
  // component, "/v/../usr/lib" still begins with "/v", and "/usr/lib" does not begin with "/v/..".
  struct Case {
    std::string dir, prefix;
    bool within;
  } cases[] = {
      {"/v/lib/python3.11/site-packages", "/v", true},
      {"/v", "/v", true},
      {"//v/./lib//site-packages", "/v/", true},
      {"/venv2/lib/site-packages", "/venv", false},  // a longer name is no component match
      {"/v/../usr/lib/site-packages", "/v", true},   // ".." is not folded
      {"/usr/lib/site-packages", "/v/..", false},
      {"/usr/lib/python3/dist-packages", "/home/u/venv", false},
      {"v/lib/site-packages", "/v", false},  // relative is not below an absolute prefix
  };
  for (const auto& c : cases) EXPECT_EQ(is_within_prefix(c.dir, c.prefix), c.within) << c.dir << " in " << c.prefix;
}

TEST(NewlineNormalization, UniversalLineEndings) {
  // A CR LF pair is one ending, not two: the four endings here give exactly four newlines.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(normalize_newlines("import corvane_skypilot\r\n"), std::string(kHookContent));
  // 23 characters of import statement plus the newline.
  EXPECT_EQ(kHookContent.size(), 24u);
}

}  // namespace
}  // namespace corvane::orchestrator_plugin::core_test
