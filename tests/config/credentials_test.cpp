/*
 * Checks looking up, storing, listing and redacting API keys against real files in a temporary
 * home directory. Most tests write a YAML file by hand or through store_api_key, then compare both
 * what load_api_key returns and the exact bytes on disk. The environment is consulted before the
 * file, so results from the file depend on the fixture having cleared the provider variables.
 * Refusal tests also search the error text for the key and compare the file with its earlier
 * content. The last tests fork writer processes to see that parallel and killed writers neither
 * lose entries nor leave a partial file.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/credentials.hpp"
#include "config/credentials_home.hpp"
#include "config/yaml_subset.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::config::credentials_test {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The failure value
// 0xFFFF lies above the largest possible result, 07777, so callers can tell a vanished file from a
// real mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

using CredentialsTest = test::CredentialsHome;

TEST_F(CredentialsTest, EnvironmentVariableNames) {
  // Letters are upper-cased and each dash becomes an underscore, while a dot stays: a.b-c gives
  // A.B_C. The mapping is not reversible, as my-cloud and My-Cloud share one variable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kestrane", "CORVANE_KESTRANE_API_KEY"}, {"my-cloud", "CORVANE_MY_CLOUD_API_KEY"},
      {"My-Cloud", "CORVANE_MY_CLOUD_API_KEY"}, {"a.b-c", "CORVANE_A.B_C_API_KEY"},
      {"x--y", "CORVANE_X__Y_API_KEY"},         {"vast_ai", "CORVANE_VAST_AI_API_KEY"},
  };
  for (const auto& [provider, var] : cases) EXPECT_EQ(env_var_for(provider), var) << provider;
}

TEST_F(CredentialsTest, DefaultPathFollowsHomeAtEachCall) {
  EXPECT_EQ(default_credentials_path(), default_file());
  TempDir other("corvane-home2");
  // The path must change with HOME within one process; a path cached by the first call would still
  // point into the fixture's directory.
  env_.set("HOME", other.path().string());
  EXPECT_EQ(default_credentials_path(), other.path() / ".corvane" / "credentials.yaml");
}

TEST_F(CredentialsTest, LoadFromFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string provider;
    std::optional<std::string> want;
  };
  // Null, false, zero, empty text and an empty list count as no key, while other scalars become
  // text after parsing: 00123 is read as a number and comes back as "123", and true as "true". In
  // the last row the indented line under a plain value makes the reader drop what follows, so the
  // kestrane entry is not found.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "kestrane", std::nullopt},
      {"empty file", "", "kestrane", std::nullopt},
      {"top-level list", "- kestrane\n- x\n", "kestrane", std::nullopt},
      {"entry is a text", "kestrane: sk-abc\n", "kestrane", std::nullopt},
      {"other provider only", "vast:\n  api_key: v\n", "kestrane", std::nullopt},
      {"plain key", "kestrane:\n  api_key: sk-abc\n", "kestrane", "sk-abc"},
      {"quoted key trimmed", "kestrane:\n  api_key: \"  sk-abc  \"\n", "kestrane", "sk-abc"},
      {"digits lose leading zeros", "kestrane:\n  api_key: 00123\n", "kestrane", "123"},
      {"negative integer", "kestrane:\n  api_key: -42\n", "kestrane", "-42"},
      {"null", "kestrane:\n  api_key: null\n", "kestrane", std::nullopt},
      {"false", "kestrane:\n  api_key: false\n", "kestrane", std::nullopt},
      {"empty quoted", "kestrane:\n  api_key: \"\"\n", "kestrane", std::nullopt},
      {"nothing after colon", "kestrane:\n  api_key:\n", "kestrane", std::nullopt},
      {"zero", "kestrane:\n  api_key: 0\n", "kestrane", std::nullopt},
      {"real zero", "kestrane:\n  api_key: 0.0\n", "kestrane", std::nullopt},
      {"empty list", "kestrane:\n  api_key: []\n", "kestrane", std::nullopt},
      {"no api_key member", "kestrane:\n  region: eu\n", "kestrane", std::nullopt},
      {"real", "kestrane:\n  api_key: 1.5\n", "kestrane", "1.5"},
      {"true", "kestrane:\n  api_key: true\n", "kestrane", "true"},
      {"case-distinct entries (upper)", "Kestrane:\n  api_key: UP\nkestrane:\n  api_key: low\n", "Kestrane", "UP"},
      {"case-distinct entries (lower)", "Kestrane:\n  api_key: UP\nkestrane:\n  api_key: low\n", "kestrane", "low"},
      {"entry after dropped content is lost", "a: 1\n  junk: 2\nkestrane:\n  api_key: x\n", "kestrane", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path file = home_.path() / "cases" / "credentials.yaml";
    // Clears the previous row's file, so that a row without content really runs with no file.
    fs::remove_all(file.parent_path());
    if (c.content) home_.write("cases/credentials.yaml", *c.content);
    EXPECT_EQ(load_api_key(c.provider, file), c.want) << c.name;
    // has_credentials must agree with whether load_api_key returns a value.
    EXPECT_EQ(has_credentials(c.provider, file), c.want.has_value()) << c.name;
  }
}

TEST_F(CredentialsTest, EnvironmentWinsOverTheFile) {
  home_.write(".corvane/credentials.yaml", "kestrane:\n  api_key: from-file\n");
  EXPECT_EQ(load_api_key("kestrane"), "from-file");

  // The variable's value is trimmed just like a key from the file.
  env_.set("CORVANE_KESTRANE_API_KEY", "  from-env \n");
  EXPECT_EQ(load_api_key("kestrane"), "from-env");
  EXPECT_EQ(load_api_key("Kestrane"), "from-env");  // names differing in case share the variable

  // With the variable set the file is not read at all: even an unreadable one is fine.
  const fs::path unreadable = home_.path() / "dir-not-file";
  // A directory cannot be read as a file even by root, whom permission bits would not stop.
  fs::create_directories(unreadable);
  EXPECT_EQ(load_api_key("kestrane", unreadable), "from-env");

  // An empty variable counts as unset, so lookup falls through to the file, and the same
  // unreadable path that was ignored above now throws.
  env_.set("CORVANE_KESTRANE_API_KEY", "");
  EXPECT_EQ(load_api_key("kestrane"), "from-file");
  EXPECT_THROW(load_api_key("kestrane", unreadable), CredentialsError);

  // A blank variable is not empty, so it still wins over the file and is trimmed only afterwards.
  // The result is a present but empty key, distinct from nullopt, and has_credentials reports
  // true.
  env_.set("CORVANE_KESTRANE_API_KEY", "   ");
  EXPECT_EQ(load_api_key("kestrane"), "");
  EXPECT_TRUE(has_credentials("kestrane"));
}

TEST_F(CredentialsTest, UnreadableFilesFailWithoutShowingTheKey) {
  // The byte 0xff cannot occur in UTF-8. It directly follows the key, so an error quoting the text
  // around the fault would reveal it.
  const fs::path bad = home_.write("bad.yaml", "kestrane:\n  api_key: SECRET-KEY-0123456789\xff\n");
  try {
    load_api_key("kestrane", bad);
    FAIL() << "no error for a file that is not UTF-8";
  } catch (const CredentialsError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("bad.yaml"), std::string::npos) << e.what();
  }
  // A store has to read the existing entries to keep them, so a file it cannot read is refused and
  // stays byte for byte the same.
  EXPECT_THROW(store_api_key("vast", "v-key", {.path = bad}), CredentialsError);
  EXPECT_EQ(read_file(bad), "kestrane:\n  api_key: SECRET-KEY-0123456789\xff\n");
}

TEST_F(CredentialsTest, StoreKeepsOtherProvidersAndExtras) {
  Json extras = Json::object();
  extras["region"] = "eu-west";
  extras["limits"] = Json::parse(R"({"gpus":8,"spot":true})");
  EXPECT_EQ(store_api_key("kestrane", "  k-first  ", {.extra = &extras}), default_file());
  EXPECT_EQ(store_api_key("vast", "v-key"), default_file());

  Json later = Json::object();
  // Extras are merged one top-level member at a time: limits loses its old spot member, while
  // region, absent from this second store, is kept.
  later["limits"] = Json::parse(R"({"gpus":2})");  // replaces, not merged
  store_api_key("kestrane", "k-second", {.extra = &later});

  // The second store updates kestrane in its old place; it is not moved behind vast.
  EXPECT_EQ(read_file(default_file()),
            "kestrane:\n"
            "  api_key: \"k-second\"\n"
            "  region: \"eu-west\"\n"
            "  limits:\n"
            "    gpus: 2\n"
            "vast:\n"
            "  api_key: \"v-key\"\n");
  EXPECT_EQ(load_api_key("kestrane"), "k-second");
  EXPECT_EQ(load_api_key("vast"), "v-key");

  // An api_key member among the extras takes precedence over the key argument and is written with
  // its spaces. stored_keys trims it on reading, hence the two different expectations below.
  Json key_in_extra = Json::object();
  key_in_extra["api_key"] = "  untrimmed  ";
  store_api_key("vast", "ignored", {.extra = &key_in_extra});
  EXPECT_EQ(load_yaml(read_file(default_file()))["vast"]["api_key"], "  untrimmed  ");
  EXPECT_EQ(stored_keys(),
            (std::vector<std::pair<std::string, std::string>>{{"kestrane", "k-second"}, {"vast", "untrimmed"}}));
}

TEST_F(CredentialsTest, StoreReplacesWhatIsNotAProviderMap) {
  // A list at the top level, and a text where an entry should be, are replaced; the old
  // content stays in a backup beside the file.
  const fs::path file = home_.write("list.yaml", "- a\n- b\n");
  store_api_key("kestrane", "k", {.path = file});
  EXPECT_EQ(read_file(file), "kestrane:\n  api_key: \"k\"\n");
  EXPECT_EQ(read_file(file.string() + ".bak"), "- a\n- b\n");
  // The backup can hold keys as well, so it gets the same owner-only mode.
  EXPECT_EQ(mode_of(file.string() + ".bak"), 0600u);

  const fs::path text_entry = home_.write("text.yaml", "kestrane: old\nvast:\n  api_key: v\n");
  store_api_key("kestrane", "k", {.path = text_entry});
  EXPECT_EQ(read_file(text_entry), "kestrane:\n  api_key: \"k\"\nvast:\n  api_key: \"v\"\n");
  // The top level was a map here, so just the kestrane value is replaced and no backup is made.
  EXPECT_FALSE(fs::exists(text_entry.string() + ".bak"));

  // Content the reader drops (here a four-column indentation) is kept in the backup.
  const fs::path odd = home_.write("odd.yaml", "vast:\n    api_key: v\nlambda:\n  api_key: l\n");
  store_api_key("kestrane", "k", {.path = odd});
  // The reader skips the four-column line, which leaves vast as an empty map, and loses lambda
  // after it. The new file holds what was understood plus the new entry; the full old text is in
  // the backup alone.
  EXPECT_EQ(read_file(odd), "vast: {}\nkestrane:\n  api_key: \"k\"\n");
  EXPECT_EQ(read_file(odd.string() + ".bak"), "vast:\n    api_key: v\nlambda:\n  api_key: l\n");
}

TEST_F(CredentialsTest, StoreCreatesDirectoriesAndFollowsSymlinks) {
  // None of the parent directories exist yet, so the store has to create all three.
  const fs::path nested = home_.path() / "a" / "b" / "c" / "keys.yaml";
  EXPECT_EQ(store_api_key("kestrane", "k1", {.path = nested}), nested);
  EXPECT_EQ(load_api_key("kestrane", nested), "k1");

  const fs::path real = home_.write("real/creds.yaml", "vast:\n  api_key: v\n");
  const fs::path link = home_.path() / "link.yaml";
  fs::create_symlink(real, link);
  // The store must write to the link's target. Replacing the path itself would turn the link into
  // a plain file and leave the real one outdated.
  store_api_key("kestrane", "k2", {.path = link});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "vast:\n  api_key: \"v\"\nkestrane:\n  api_key: \"k2\"\n");
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(CredentialsTest, FileIsOwnerOnly) {
  // The umask belongs to the whole process, so the old value is put back at the end for the tests
  // that follow.
  const mode_t old_umask = ::umask(0);  // the widest default the process could have
  store_api_key("kestrane", "k");
  EXPECT_EQ(mode_of(default_file()), 0600u);
  EXPECT_EQ(mode_of(default_file().string() + ".lock"), 0600u);

  const fs::path wide = home_.write("wide.yaml", "vast:\n  api_key: v\n");
  // An existing file's wide mode must not carry over to the rewritten one.
  fs::permissions(wide, fs::perms::all);
  store_api_key("kestrane", "k", {.path = wide});
  EXPECT_EQ(mode_of(wide), 0600u);
  ::umask(old_umask);
}

TEST_F(CredentialsTest, UnstorableNamesAreRefusedAndChangeNothing) {
  store_api_key("vast", "v-key");
  const std::string before = read_file(default_file());
  // These names contain YAML syntax, line breaks, outer spaces, invalid UTF-8 or control
  // characters. The bytes c2 9b encode U+009B, a single control character that terminals may treat
  // like escape and a bracket. The last name is built from pieces because a plain literal would
  // end at the NUL.
  const std::vector<std::string> names = {"a:b",
                                          "a\nb",
                                          "a\rb",
                                          " lead",
                                          "trail ",
                                          "#hash",
                                          "- dash",
                                          "bad\xff",
                                          "a\tb",
                                          "red\x1b[31m",
                                          "del\x7f",
                                          "csi\xc2\x9b",
                                          "nul" + std::string(1, '\0') + "x"};
  for (const auto& name : names) {
    try {
      store_api_key(name, "SECRET-0123456789");
      ADD_FAILURE() << "stored under " << name;
    } catch (const CredentialsError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  Json bad_extra = Json::object();
  // Member names nested inside the extras obey the same rule as provider names.
  bad_extra["nested"] = Json::parse(R"({"x:y": 1})");
  EXPECT_THROW(store_api_key("kestrane", "k", {.extra = &bad_extra}), CredentialsError);
  // Extras must be a map; an array is refused even when it is empty.
  Json not_map = Json::array();
  EXPECT_THROW(store_api_key("kestrane", "k", {.extra = &not_map}), CredentialsError);
  EXPECT_THROW(store_api_key("kestrane", "key\xff"), CredentialsError);
  EXPECT_EQ(read_file(default_file()), before);

  // Names that look odd but read back unchanged are fine.
  int n = 0;
  // A dash or a hash is refused above only where YAML would give it a meaning: "- dash" and
  // "#hash" fail, while "-x" and "a#b" pass. Each name gets its own key, so entries that overwrote
  // one another would show.
  for (const std::string name : {"", "-", "-x", "my cloud", "a#b", "\"q\""}) {
    const std::string key = "key-" + std::to_string(n++);
    store_api_key(name, key);
    EXPECT_EQ(load_yaml(read_file(default_file()))[name]["api_key"], key) << name;
  }
  EXPECT_EQ(load_api_key("vast"), "v-key");
}

TEST_F(CredentialsTest, KeysTheFileCannotHoldAsTheyAreAreRefused) {
  store_api_key("vast", "v-key");
  const std::string before = read_file(default_file());
  // Some literals are split after the hex escape because an escape takes in every hex digit that
  // follows, and the digits of the key would become part of it. Valid UTF-8 such as c3 a9 is
  // refused as well as the stray ff.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"SECRET\\0123456789", "a backslash"},
      {"SECRET\"0123456789", "a double quote"},
      {"SECRET\t0123456789", "a control character"},
      {"SECRET\x1b[0m0123456789", "a control character"},
      {"SECRET\x7f"
       "0123456789",
       "a control character"},
      {"SECRET" + std::string(1, '\0') + "0123456789", "a control character"},
      {"SECRET\xc3\xa9"
       "0123456789",
       "a non-ASCII character"},
      {"SECRET\xff"
       "0123456789",
       "a non-ASCII character"},
  };
  for (const auto& [key, why] : refused) {
    try {
      store_api_key("kestrane", key);
      ADD_FAILURE() << "stored " << why;
    } catch (const CredentialsError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("the API key cannot be stored: it holds " + why), std::string::npos) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
      // The offending character sits in the middle, so both halves are searched: a message showing
      // the text on either side of it would leak part of the key.
      EXPECT_EQ(message.find("0123456789"), std::string::npos) << message;
    }
  }
  EXPECT_EQ(read_file(default_file()), before);
  EXPECT_FALSE(has_credentials("kestrane"));

  // Printable ASCII without those two is stored and read back unchanged; white space around
  // the key is trimmed as before.
  const std::string printable = "sk-A_b.c~d+e/f=g:h#i'j!k@l$m%n^o&p*q(r)s[t]u{v}w|x<y>z?`,;";
  // Trimming comes before the character check: the tab and line end around the key are accepted,
  // though a tab inside it is refused above.
  store_api_key("kestrane", " \t" + printable + " \r\n");
  EXPECT_EQ(load_api_key("kestrane"), printable);
  EXPECT_EQ(load_api_key("vast"), "v-key");
}

TEST_F(CredentialsTest, LaterStoresLeaveOtherEntriesExactlyAsTheyWere) {
  // Entries written by hand or by older versions, holding what the key store no longer takes.
  const std::string old_entries =
      "legacy:\n"
      "  api_key: \"ab\\\\cd\\\"ef\"\n"
      "  note: \"caf\\u00e9\"\n"
      "hand:\n"
      "  api_key: \"key with \"quotes\" inside\"\n"
      "  region: \"z\xc3\xbcrich\"\n"
      "  path: \"C:\\tmp\\new\"\n";
  home_.write(".corvane/credentials.yaml", old_entries);
  // Taken before the stores, as the reference for how the reader understands these entries,
  // including the unescaped inner quotes and backslashes.
  const Json as_read = load_yaml(old_entries);
  const auto legacy_key = load_api_key("legacy");
  const auto hand_key = load_api_key("hand");
  // Without this, two missing keys would compare equal at the end and the test would prove
  // nothing.
  ASSERT_TRUE(legacy_key && hand_key);

  // Repeating the store exposes errors that add up: if quotes or backslashes were escaped again on
  // each rewrite, the old lines would grow every time.
  for (int i = 0; i < 20; ++i) store_api_key("kestrane", "k-" + std::to_string(i));
  const std::string text = read_file(default_file());
  // The old entries' lines are untouched, and the file does not grow with the stores.
  EXPECT_EQ(text, old_entries + "kestrane:\n  api_key: \"k-19\"\n");
  const Json data = load_yaml(text);
  EXPECT_EQ(data["legacy"], as_read["legacy"]);
  EXPECT_EQ(data["hand"], as_read["hand"]);
  EXPECT_EQ(load_api_key("legacy"), legacy_key);
  EXPECT_EQ(load_api_key("hand"), hand_key);
}

TEST_F(CredentialsTest, OnlyRegularFilesAndOwnLinksAreUsed) {
  const fs::path dir = home_.path() / "paths";
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so careless opening would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target_dir = dir / "a-directory";
  fs::create_directories(target_dir);
  const fs::path foreign = dir / "foreign.yaml";
  home_.write("paths/foreign.yaml", "theirs:\n  api_key: their-key\n");
  // A file of another user: root hands this one to nobody; otherwise a root-owned file.
  fs::path other_owner = foreign;
  // Only root can normally give a file away. Without root, /etc/hostname stands in as the link's
  // target, and foreign.yaml remains the test's own file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    other_owner = "/etc/hostname";
  }
  struct Case {
    const char* name;
    fs::path path;            // what the key file path is
    std::string store_error;  // part of the refusal of a store
  };
  // Creates the link while the table is being built and returns its path. The target need not
  // exist, which is what makes the dangling row possible.
  auto link_to = [&](const std::string& name, const fs::path& to) {
    fs::path link = dir / name;
    fs::create_symlink(to, link);
    return link;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo, "is not a regular file"},
      {"directory", target_dir, "is not a regular file"},
      {"link to a FIFO", link_to("l-fifo", fifo), "symbolic link to something other than a regular file"},
      {"link to a device", link_to("l-zero", "/dev/zero"), "symbolic link to something other than a regular file"},
      {"link to a directory", link_to("l-dir", target_dir), "symbolic link to something other than a regular file"},
      {"dangling link", link_to("l-none", dir / "missing.yaml"), "symbolic link to a file that cannot be reached"},
      {"link to another user's file", link_to("l-foreign", other_owner),
       "symbolic link to a file owned by another user"},
  };
  const std::string foreign_before = read_file(foreign);
  // The inode is compared later too: replacing the file with an identical copy would keep the
  // content but change the inode.
  struct stat foreign_st {};
  ASSERT_EQ(::stat(foreign.c_str(), &foreign_st), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      store_api_key("kestrane", "SECRET-0123456789", {.path = c.path});
      ADD_FAILURE() << "stored";
    } catch (const CredentialsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.store_error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
    // Nothing is created beside the path.
    EXPECT_FALSE(fs::exists(c.path.string() + ".lock"));
  }
  // The other user's file is as it was: content, owner and mode.
  EXPECT_EQ(read_file(foreign), foreign_before);
  struct stat after {};
  ASSERT_EQ(::stat(foreign.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, foreign_st.st_uid);
  EXPECT_EQ(after.st_mode, foreign_st.st_mode);
  EXPECT_EQ(after.st_ino, foreign_st.st_ino);

  // Reading never blocks on a FIFO nor reads a device without end; the error names the file.
  for (const fs::path& p : {fifo, dir / "l-fifo", dir / "l-zero", target_dir}) {
    try {
      load_api_key("kestrane", p);
      ADD_FAILURE() << "read " << p;
    } catch (const CredentialsError& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
    // Listing has to apply the same file checks as a lookup.
    EXPECT_THROW(stored_keys(p), CredentialsError) << p;
  }

  // A key file beyond a sane size is refused, not read into memory.
  const fs::path big = home_.write("paths/big.yaml", "kestrane:\n  api_key: k\n" + std::string(2 << 20, '#') + "\n");
  try {
    load_api_key("kestrane", big);
    ADD_FAILURE() << "read a 2 MiB key file";
  } catch (const CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
  }
  // Storing a small key fails too, since the large file would have to be read first.
  EXPECT_THROW(store_api_key("vast", "v", {.path = big}), CredentialsError);
}

TEST_F(CredentialsTest, Redaction) {
  // The last four characters are shown only from 12 on: 11 letters give just ***, 12 give ***ijkl.
  // The count is in code points, not bytes: seven two-byte letters and abcd take 18 bytes but are
  // 11 code points, so they stay hidden. In the last row the four visible characters take 11
  // bytes, and cutting by bytes would split one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "***"},
      {"abcdefgh", "***"},
      {"abcdefghi", "***"},
      {"abcdefghijk", "***"},
      {"abcdefghijkl", "***ijkl"},
      {"sk-live-0123456789abcdef", "***cdef"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "abcd",
       "***abcd"},  // 12 code points
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "abcd",
       "***"},  // 11 code points
      {"abcdefgh\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xc3\xa9z", "***\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xc3\xa9z"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(redact(key), want) << key;
}

// ---- processes writing at the same time -------------------------------------------------

// Runs `body` in a forked child that exits with 0, or 1 when it throws.
pid_t spawn(const std::function<void()>& body) {
  // The child is a copy of the test process, and _exit ends it without returning into the test
  // runner or running the fixture's destructors, which would delete the directory the parent still
  // uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 0;
    try {
      body();
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }
  return pid;
}

// Blocks until the child ends and returns the raw status, so that callers can tell an exit from
// death by a signal.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Kills and reaps a child that a failing assertion left running.
struct ReapOnExit {
  // Set to -1 once the child has been reaped, which turns the destructor into a no-op.
  pid_t pid;
  ~ReapOnExit() {
    // With WNOHANG a result of 0 means the child is still running. If it has already ended, this
    // call reaps it and no signal is needed.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(CredentialsTest, ConcurrentStoresLoseNoProvider) {
  // Each store reads the whole file and writes it back, so without mutual exclusion one writer
  // could erase an entry that another had just added. Every writer has its own provider name,
  // which makes such a loss visible.
  const int writers = 4, rounds = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) {
    pids.push_back(spawn([w] {
      for (int r = 0; r < rounds; ++r) store_api_key("p" + std::to_string(w), "key-" + std::to_string(r));
    }));
  }
  for (pid_t pid : pids) {
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each writer's stores run in order, so its last key, key-24, must be the one that remains.
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(load_api_key("p" + std::to_string(w)), "key-" + std::to_string(rounds - 1)) << w;
  }
}

TEST_F(CredentialsTest, KilledWriterLeavesACompleteFile) {
  // The children never store this entry, so it shows whether their rewrites preserve the rest of
  // the file.
  store_api_key("keep", "keep-key-0123456789");
  store_api_key("victim", "key-initial");
  const std::string padding(256 * 1024, 'p');  // a large entry makes each write take a while
  const fs::path dir = default_file().parent_path();

  // The writing time grows from 30 to 190 ms in steps of 40, so the kills land at different points
  // of a store.
  for (int round = 0; round < 5; ++round) {
    // The loop has no end, so the child stops only when killed or when a store throws, in which
    // case it exits with 1.
    const pid_t child = spawn([&] {
      Json extra = Json::object();
      extra["padding"] = padding;
      for (long i = 0;; ++i) store_api_key("victim", "key-" + std::to_string(i), {.extra = &extra});
    });
    // A failing ASSERT returns from the test at once; this guard then stops the endless writer.
    ReapOnExit reap{child};
    // While the child writes: every reader sees a whole key, and no file in the directory
    // is ever readable by others.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + 40 * round);
    while (std::chrono::steady_clock::now() < until) {
      const auto key = load_api_key("victim");
      // A length above 4 rules out a value cut off right after "key-".
      ASSERT_TRUE(key && key->starts_with("key-") && key->size() > 4) << key.value_or("<none>");
      for (const auto& entry : fs::directory_iterator(dir)) {
        const unsigned mode = mode_of(entry.path());
        // A file may be renamed or removed between the listing and the lstat; such an entry is
        // skipped.
        if (mode != 0xFFFF) {
          EXPECT_EQ(mode & 077, 0u) << entry.path() << " mode " << std::oct << mode;
        }
      }
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const int status = wait_for(child);
    // The child is already reaped and its process number may be reused, so the guard must not
    // signal it.
    reap.pid = -1;
    // Death by signal proves that the child was still writing, and had not already exited because
    // a store failed.
    EXPECT_TRUE(WIFSIGNALED(status));

    const std::string text = read_file(default_file());
    const Json data = load_yaml(text);
    ASSERT_TRUE(data.is_object());
    // Parsing and rendering again must give the same text. A truncated file, or one mixing two
    // writes, would differ.
    EXPECT_EQ(text, dump_yaml(data) + "\n") << "file is not one complete rendering";
    EXPECT_EQ(data["keep"]["api_key"], "keep-key-0123456789");
    const std::string victim = data["victim"]["api_key"];
    // The search starts at index 4, after "key-", so key-137 passes because only digits follow.
    // key-initial remains possible if the kills came before a first store finished.
    EXPECT_TRUE(victim == "key-initial" || victim.find_first_not_of("0123456789", 4) == std::string::npos) << victim;
  }
  // A later store clears what killed writers left behind.
  store_api_key("keep", "keep-key-0123456789");
  // No writer is running any more, so a temporary file found now could only be a leftover.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace corvane::config::credentials_test
