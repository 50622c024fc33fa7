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
#include "config/keyvale.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Every test runs with HOME in a fresh directory and without provider variables.
class CredentialsTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("CORVANE_") && name.ends_with("_API_KEY")) stale_.push_back(name);
    }
    for (const auto& name : stale_) env_.unset(name);
    for (const char* name : {"CORVANE_KESTRANE_API_KEY", "CORVANE_VAST_API_KEY", "CORVANE_MY_CLOUD_API_KEY"}) {
      env_.unset(name);
    }
  }

  fs::path default_file() const { return home_.path() / ".corvane" / "credentials.yaml"; }

  TempDir home_{"corvane-cred"};
  ScopedEnv env_;
  std::vector<std::string> stale_;
};

TEST_F(CredentialsTest, EnvironmentVariableNames) {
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
      {"entry after dropped content is lost", "a: 1\n  junk: 2\nkestrane:\n  api_key: x\n", "kestrane",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path file = home_.path() / "cases" / "credentials.yaml";
    fs::remove_all(file.parent_path());
    if (c.content) home_.write("cases/credentials.yaml", *c.content);
    EXPECT_EQ(load_api_key(c.provider, file), c.want) << c.name;
    EXPECT_EQ(has_credentials(c.provider, file), c.want.has_value()) << c.name;
  }
}

TEST_F(CredentialsTest, EnvironmentWinsOverTheFile) {
  home_.write(".corvane/credentials.yaml", "kestrane:\n  api_key: from-file\n");
  EXPECT_EQ(load_api_key("kestrane"), "from-file");

  env_.set("CORVANE_KESTRANE_API_KEY", "  from-env \n");
  EXPECT_EQ(load_api_key("kestrane"), "from-env");
  EXPECT_EQ(load_api_key("Kestrane"), "from-env");  // names differing in case share the variable

  // With the variable set the file is not read at all: even an unreadable one is fine.
  const fs::path unreadable = home_.path() / "dir-not-file";
  fs::create_directories(unreadable);
  EXPECT_EQ(load_api_key("kestrane", unreadable), "from-env");

  env_.set("CORVANE_KESTRANE_API_KEY", "");
  EXPECT_EQ(load_api_key("kestrane"), "from-file");
  EXPECT_THROW(load_api_key("kestrane", unreadable), CredentialsError);

  env_.set("CORVANE_KESTRANE_API_KEY", "   ");
  EXPECT_EQ(load_api_key("kestrane"), "");
  EXPECT_TRUE(has_credentials("kestrane"));
}

TEST_F(CredentialsTest, UnreadableFilesFailWithoutShowingTheKey) {
  const fs::path bad = home_.write("bad.yaml", "kestrane:\n  api_key: SECRET-KEY-0123456789\xff\n");
  try {
    load_api_key("kestrane", bad);
    FAIL() << "no error for a file that is not UTF-8";
  } catch (const CredentialsError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("bad.yaml"), std::string::npos) << e.what();
  }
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
  later["limits"] = Json::parse(R"({"gpus":2})");  // replaces, not merged
  store_api_key("kestrane", "k-second", {.extra = &later});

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

  Json key_in_extra = Json::object();
  key_in_extra["api_key"] = "  untrimmed  ";
  store_api_key("vast", "ignored", {.extra = &key_in_extra});
  EXPECT_EQ(load_yaml(read_file(default_file()))["vast"]["api_key"], "  untrimmed  ");
  EXPECT_EQ(stored_keys(), (std::vector<std::pair<std::string, std::string>>{{"kestrane", "k-second"},
                                                                             {"vast", "untrimmed"}}));
}

TEST_F(CredentialsTest, StoreReplacesWhatIsNotAProviderMap) {
  // A list at the top level, and a text where an entry should be, are replaced; the old
  // content stays in a backup beside the file.
  const fs::path file = home_.write("list.yaml", "- a\n- b\n");
  store_api_key("kestrane", "k", {.path = file});
  EXPECT_EQ(read_file(file), "kestrane:\n  api_key: \"k\"\n");
  EXPECT_EQ(read_file(file.string() + ".bak"), "- a\n- b\n");
  EXPECT_EQ(mode_of(file.string() + ".bak"), 0600u);

  const fs::path text_entry = home_.write("text.yaml", "kestrane: old\nvast:\n  api_key: v\n");
  store_api_key("kestrane", "k", {.path = text_entry});
  EXPECT_EQ(read_file(text_entry), "kestrane:\n  api_key: \"k\"\nvast:\n  api_key: \"v\"\n");
  EXPECT_FALSE(fs::exists(text_entry.string() + ".bak"));

  // Content the reader drops (here a four-column indentation) is kept in the backup.
  const fs::path odd = home_.write("odd.yaml", "vast:\n    api_key: v\nlambda:\n  api_key: l\n");
  store_api_key("kestrane", "k", {.path = odd});
  EXPECT_EQ(read_file(odd), "vast: {}\nkestrane:\n  api_key: \"k\"\n");
  EXPECT_EQ(read_file(odd.string() + ".bak"), "vast:\n    api_key: v\nlambda:\n  api_key: l\n");
}

TEST_F(CredentialsTest, StoreCreatesDirectoriesAndFollowsSymlinks) {
  const fs::path nested = home_.path() / "a" / "b" / "c" / "keys.yaml";
  EXPECT_EQ(store_api_key("kestrane", "k1", {.path = nested}), nested);
  EXPECT_EQ(load_api_key("kestrane", nested), "k1");

  const fs::path real = home_.write("real/creds.yaml", "vast:\n  api_key: v\n");
  const fs::path link = home_.path() / "link.yaml";
  fs::create_symlink(real, link);
  store_api_key("kestrane", "k2", {.path = link});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "vast:\n  api_key: \"v\"\nkestrane:\n  api_key: \"k2\"\n");
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(CredentialsTest, FileIsOwnerOnly) {
  const mode_t old_umask = ::umask(0);  // the widest default the process could have
  store_api_key("kestrane", "k");
  EXPECT_EQ(mode_of(default_file()), 0600u);
  EXPECT_EQ(mode_of(default_file().string() + ".lock"), 0600u);

  const fs::path wide = home_.write("wide.yaml", "vast:\n  api_key: v\n");
  fs::permissions(wide, fs::perms::all);
  store_api_key("kestrane", "k", {.path = wide});
  EXPECT_EQ(mode_of(wide), 0600u);
  ::umask(old_umask);
}

TEST_F(CredentialsTest, UnstorableNamesAreRefusedAndChangeNothing) {
  store_api_key("vast", "v-key");
  const std::string before = read_file(default_file());
  const std::vector<std::string> names = {"a:b", "a\nb", "a\rb", " lead", "trail ", "#hash", "- dash", "bad\xff"};
  for (const auto& name : names) {
    try {
      store_api_key(name, "SECRET-0123456789");
      ADD_FAILURE() << "stored under " << name;
    } catch (const CredentialsError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  Json bad_extra = Json::object();
  bad_extra["nested"] = Json::parse(R"({"x:y": 1})");
  EXPECT_THROW(store_api_key("kestrane", "k", {.extra = &bad_extra}), CredentialsError);
  Json not_map = Json::array();
  EXPECT_THROW(store_api_key("kestrane", "k", {.extra = &not_map}), CredentialsError);
  EXPECT_THROW(store_api_key("kestrane", "key\xff"), CredentialsError);
  EXPECT_EQ(read_file(default_file()), before);

  // Names that look odd but read back unchanged are fine.
  int n = 0;
  for (const std::string name : {"", "-", "-x", "my cloud", "a#b", "\"q\""}) {
    const std::string key = "key-" + std::to_string(n++);
    store_api_key(name, key);
    EXPECT_EQ(load_yaml(read_file(default_file()))[name]["api_key"], key) << name;
  }
  EXPECT_EQ(load_api_key("vast"), "v-key");
}

TEST_F(CredentialsTest, Redaction) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "***"},
      {"abcdefgh", "***"},
      {"abcdefghi", "***"},
      {"abcdefghijk", "***"},
      {"abcdefghijkl", "***ijkl"},
      {"sk-live-0123456789abcdef", "***cdef"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "abcd", "***abcd"},  // 12 code points
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "abcd", "***"},  // 11 code points
      {"abcdefgh\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xc3\xa9z",
       "***\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xc3\xa9z"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(redact(key), want) << key;
}

// ---- processes writing at the same time -------------------------------------------------

// Runs `body` in a forked child that exits with 0, or 1 when it throws.
pid_t spawn(const std::function<void()>& body) {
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

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Kills and reaps a child that a failing assertion left running.
struct ReapOnExit {
  pid_t pid;
  ~ReapOnExit() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(CredentialsTest, ConcurrentStoresLoseNoProvider) {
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
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(load_api_key("p" + std::to_string(w)), "key-" + std::to_string(rounds - 1)) << w;
  }
}

TEST_F(CredentialsTest, KilledWriterLeavesACompleteFile) {
  store_api_key("keep", "keep-key-0123456789");
  store_api_key("victim", "key-initial");
  const std::string padding(256 * 1024, 'p');  // a large entry makes each write take a while
  const fs::path dir = default_file().parent_path();

  for (int round = 0; round < 5; ++round) {
    const pid_t child = spawn([&] {
      Json extra = Json::object();
      extra["padding"] = padding;
      for (long i = 0;; ++i) store_api_key("victim", "key-" + std::to_string(i), {.extra = &extra});
    });
    ReapOnExit reap{child};
    // While the child writes: every reader sees a whole key, and no file in the directory
    // is ever readable by others.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + 40 * round);
    while (std::chrono::steady_clock::now() < until) {
      const auto key = load_api_key("victim");
      ASSERT_TRUE(key && key->starts_with("key-") && key->size() > 4) << key.value_or("<none>");
      for (const auto& entry : fs::directory_iterator(dir)) {
        const unsigned mode = mode_of(entry.path());
        if (mode != 0xFFFF) {
          EXPECT_EQ(mode & 077, 0u) << entry.path() << " mode " << std::oct << mode;
        }
      }
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const int status = wait_for(child);
    reap.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status));

    const std::string text = read_file(default_file());
    const Json data = load_yaml(text);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(text, dump_yaml(data) + "\n") << "file is not one complete rendering";
    EXPECT_EQ(data["keep"]["api_key"], "keep-key-0123456789");
    const std::string victim = data["victim"]["api_key"];
    EXPECT_TRUE(victim == "key-initial" || victim.find_first_not_of("0123456789", 4) == std::string::npos)
        << victim;
  }
  // A later store clears what killed writers left behind.
  store_api_key("keep", "keep-key-0123456789");
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace corvane::config
