/*
 * Checks how hosted credentials are found and how the cluster record is kept on disk. Credentials
 * text is parsed line by line, then each field is settled between the environment, the file and,
 * for the URL, a default. The record is saved as JSON and loaded back, with malformed content
 * sorted into distinct errors. Tests work by rewriting files or variables under the fixture's home
 * and calling the loaders again, so the order of steps within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/private_file.hpp"
#include "fixture.hpp"
#include "hosted/records.hpp"
#include "support/tempdir.hpp"

namespace records_test {

namespace hosted = corvane::hosted;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::read_file;

namespace {

// Adds nothing to the base; env_ and home_ used in the tests are inherited from HostedHome.
class HostedRecords : public hosted::test::HostedHome {};

// Keeps just the nine permission bits, so the file type in st_mode does not disturb a comparison
// with 0600.
unsigned mode_of(const fs::path& p) {
  // Zeroed so that st_mode has a defined value even when stat fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(HostedRecords, CredentialsFileLines) {
  struct Case {
    std::string text;
    std::string token;
    std::string url;
  } cases[] = {
      {"token=abc\napi_url=https://h.example\n", "abc", "https://h.example"},
      {"  TOKEN  =  abc  \r\nURL = https://u\n", "abc", "https://u"},
      {"Url=https://u\nApi_Url=https://a\n", "", "https://a"},
      {"api_url=https://a\nurl=https://u\n", "", "https://u"},
      {"token=one\ntoken=two\n", "two", ""},
      {"token=\"quoted value\"\n", "quoted value", ""},
      {"token='single'\n", "single", ""},
      {"token=\"stray\n", "stray", ""},
      {"token='\"both\"'\n", "\"both\"", ""},
      {"token=\" spaced \"\n", " spaced ", ""},
      {"# token=commented\n   # token=also\ntoken=real\n", "real", ""},
      {"token=abc # not a comment\n", "abc # not a comment", ""},
      {"token=abc==\n", "abc==", ""},
      {"token=abc\ntoken\n", "", ""},
      {"export token=abc\n", "", ""},
      {"token=a\x0bother=b\x1ctoken=c\xe2\x80\xa8url=u", "c", "u"},
      {"", "", ""},
  };
  // The input text is printed on failure because the cases carry no names.
  for (const auto& c : cases) {
    const auto values = hosted::parse_credentials_file(c.text);
    EXPECT_EQ(values.token, c.token) << c.text;
    EXPECT_EQ(values.api_url, c.url) << c.text;
  }
}

// The two fields are settled separately: with just CORVANE_TOKEN set, the URL still comes from the
// file.
TEST_F(HostedRecords, EnvironmentWinsOverTheFile) {
  write_credentials("token=file-token\napi_url=https://file.example\n");
  // Credentials is filled by position here, URL first and token second.
  EXPECT_EQ(hosted::load_credentials(), (hosted::Credentials{"https://file.example", "file-token"}));

  env_.set("CORVANE_TOKEN", "  env-token  ");
  EXPECT_EQ(hosted::load_credentials(), (hosted::Credentials{"https://file.example", "env-token"}));
  env_.set("CORVANE_API_URL", " https://env.example ");
  EXPECT_EQ(hosted::load_credentials(), (hosted::Credentials{"https://env.example", "env-token"}));

  env_.set("CORVANE_TOKEN", "   ");  // blank counts as unset
  env_.set("CORVANE_API_URL", "");
  EXPECT_EQ(hosted::load_credentials(), (hosted::Credentials{"https://file.example", "file-token"}));

  // Both variables are still blank and the new file has no URL, so the built-in default is what
  // remains.
  write_credentials("token=only\n");
  EXPECT_EQ(hosted::load_credentials().api_url, std::string(hosted::kDefaultApiUrl));
}

TEST_F(HostedRecords, MissingTokenNamesTheFile) {
  const std::string expected =
      "No corvane API token found. Set CORVANE_TOKEN or write token=crvn_... into " + credentials_file().string() + ".";
  // The null entry must come first: it leaves the file absent, while each later entry writes one
  // that the next pass overwrites.
  for (const char* content : {static_cast<const char*>(nullptr), "api_url=https://x\n", "token=\n", "token=''\n"}) {
    if (content) write_credentials(content);
    try {
      hosted::load_credentials();
      ADD_FAILURE() << "no MissingCredentials";
    } catch (const hosted::MissingCredentials& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// The environment token alone would be enough, yet a broken file is still reported instead of
// being passed over.
TEST_F(HostedRecords, UnreadableCredentialsFileFailsEvenWithTheEnvironmentToken) {
  env_.set("CORVANE_TOKEN", "env");
  // The byte 0xff can never occur in valid UTF-8.
  write_credentials("token=secret-\xff\n");
  try {
    hosted::load_credentials();
    ADD_FAILURE() << "no error";
  } catch (const hosted::CredentialsFileError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("not valid UTF-8"));
    // The error must not quote the file, since its content may be a token.
    EXPECT_THAT(e.what(), testing::Not(testing::HasSubstr("secret")));
  }
  // The regular file has to go first, or no directory could be created at the same path. A
  // directory there exists but cannot be read as a file.
  fs::remove(credentials_file());
  fs::create_directories(credentials_file());
  EXPECT_THROW(hosted::load_credentials(), hosted::CredentialsFileError);
}

// Pins the saved bytes: key order, two-space indent and no final newline. Non-ASCII text is
// escaped, with U+1F680 becoming the surrogate pair d83d de80, while 0x7f is written raw.
TEST_F(HostedRecords, RecordBytesAndMode) {
  hosted::save_cluster_record("c-42", "slurm", "h\xc3\xa9te \xf0\x9f\x9a\x80 \"q\" \\ \t\n\x01\x7f",
                              "https://api.example/v1");
  EXPECT_EQ(read_file(record_file()),
            "{\n"
            "  \"cluster_id\": \"c-42\",\n"
            "  \"source\": \"slurm\",\n"
            "  \"name\": \"h\\u00e9te \\ud83d\\ude80 \\\"q\\\" \\\\ \\t\\n\\u0001\x7f\",\n"
            "  \"api_url\": \"https://api.example/v1\"\n"
            "}");
  EXPECT_EQ(mode_of(record_file()), 0600u);
  // Loading undoes the escapes and gives back the original UTF-8 text.
  EXPECT_EQ(hosted::load_cluster_record(), (Json{{"cluster_id", "c-42"},
                                                 {"source", "slurm"},
                                                 {"name", "h\xc3\xa9te \xf0\x9f\x9a\x80 \"q\" \\ \t\n\x01\x7f"},
                                                 {"api_url", "https://api.example/v1"}}));

  // A second save replaces the first whole; a wide-open old file does not widen the new one.
  ::chmod(record_file().c_str(), 0644);
  hosted::save_cluster_record("c-7", "ssh", "n", "u");
  EXPECT_EQ(hosted::load_cluster_record()->at("cluster_id"), "c-7");
  EXPECT_EQ(mode_of(record_file()), 0600u);
  // A temporary file that outlived either save would show up in this listing.
  for (const auto& entry : fs::directory_iterator(record_file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "cluster.json") << "left behind: " << entry.path();
  }
}

// A missing file and a JSON null both mean no record. Other valid JSON that is not an object is a
// type error; truncated text or invalid UTF-8 is a parse error.
TEST_F(HostedRecords, LoadingRecordFiles) {
  EXPECT_EQ(hosted::load_cluster_record(), std::nullopt);  // no file, no ~/.corvane
  home_.write(".corvane/cluster.json", "null");
  EXPECT_EQ(hosted::load_cluster_record(), std::nullopt);
  // Unknown keys survive loading, and a numeric cluster_id loads too, but record_cluster_id gives
  // nothing for it instead of converting it.
  home_.write(".corvane/cluster.json", R"({"cluster_id": 7, "extra": [1]})");
  EXPECT_EQ(hosted::load_cluster_record(), (Json{{"cluster_id", 7}, {"extra", {1}}}));
  EXPECT_EQ(hosted::record_cluster_id(*hosted::load_cluster_record()), std::nullopt);

  home_.write(".corvane/cluster.json", "[]");
  EXPECT_THROW(hosted::load_cluster_record(), hosted::ClusterRecordTypeError);
  home_.write(".corvane/cluster.json", "\"c-1\"");
  EXPECT_THROW(hosted::load_cluster_record(), hosted::ClusterRecordTypeError);
  home_.write(".corvane/cluster.json", "{\"cluster_id\": ");
  EXPECT_THROW(hosted::load_cluster_record(), hosted::ClusterRecordParseError);
  home_.write(".corvane/cluster.json", "{\"cluster_id\": \"\xff\"}");
  EXPECT_THROW(hosted::load_cluster_record(), hosted::ClusterRecordParseError);
}

// Moving HOME after the paths were first asked for must not move the record file within the same
// process.
TEST_F(HostedRecords, PathsAreFixedOncePerProcess) {
  const fs::path before = hosted::hosted_paths().cluster_record_file;
  env_.set("HOME", "/nonexistent-elsewhere");
  EXPECT_EQ(hosted::hosted_paths().cluster_record_file, before);
  EXPECT_EQ(before, record_file());
}

}  // namespace records_test
