// `corvane credentials ...` through the front end and through the built program.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/frontend.hpp"
#include "config/cli/commands.hpp"
#include "config/credentials.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::config {
namespace {

using testing_support::run_capture;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/corvane";
const std::string kKey = "sk-cmd-0123456789abcdefQRST";

class CredentialsCommands : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("CORVANE_KESTRANE_API_KEY");
    env_.unset("CORVANE_VAST_API_KEY");
  }
  TempDir home_{"corvane-cmd"};
  ScopedEnv env_;
};

TEST_F(CredentialsCommands, FrontEndRoutesSetAndList) {
  cli::FrontEnd fe;
  add_commands(fe);
  struct Step {
    std::vector<std::string> argv;
    std::string input;
    int code;
    std::string out_has, err_has;
  };
  const std::vector<Step> steps = {
      {{"corvane", "credentials", "set", "kestrane"}, kKey + "\n", 0, "(***QRST)", ""},
      {{"corvane", "credentials", "set", "vast"}, "", 1, "", "Error: no API key given"},
      {{"corvane", "credentials", "set", "vast", kKey}, "", 2, "", "never taken from the command line"},
      {{"corvane", "credentials", "list"}, "", 0, "kestrane  ***QRST  file", ""},
  };
  for (const auto& s : steps) {
    std::istringstream in(s.input);
    std::ostringstream out, err;
    EXPECT_EQ(fe.run(s.argv, in, out, err), s.code) << s.argv.back() << err.str();
    EXPECT_NE(out.str().find(s.out_has), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(s.err_has), std::string::npos) << err.str();
    EXPECT_EQ((out.str() + err.str()).find(kKey), std::string::npos) << "key shown for " << s.argv.back();
  }
  EXPECT_EQ(load_api_key("kestrane"), kKey);
  EXPECT_FALSE(has_credentials("vast"));
}

TEST_F(CredentialsCommands, ProgramReadsTheKeyFromAPipe) {
  const auto set = run_capture({kProgram, "credentials", "set", "kestrane"},
                               {.env = {{"HOME", home_.path().string()}}, .input = kKey + "\n"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Stored the API key for kestrane (***QRST) in " +
                         (home_.path() / ".corvane" / "credentials.yaml").string() + "\n");
  const auto list = run_capture({kProgram, "credentials", "list"}, {.env = {{"HOME", home_.path().string()}}});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("kestrane  ***QRST  file"), std::string::npos) << list.out;
  EXPECT_EQ((set.out + set.err + list.out + list.err).find(kKey), std::string::npos);
  EXPECT_EQ(load_api_key("kestrane"), kKey);
}

}  // namespace
}  // namespace corvane::config
