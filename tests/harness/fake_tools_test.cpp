#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support::fake_tools_test {
namespace {

using Args = std::vector<std::string>;

std::string popen_read(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(FakeTools, LoginShellFindsTheFakeThroughHome) {
  FakeTools tools;
  tools.add("faketool", "echo \"fake $*\"");
  {
    auto env = tools.activate();
    EXPECT_EQ(std::getenv("HOME"), tools.home().string());
    // /etc/profile resets PATH for a login shell; the fake is found through ~/.bash_profile.
    EXPECT_EQ(popen_read("bash -lc 'faketool a b'"), "fake a b\n");
    EXPECT_EQ(popen_read("sh -lc 'faketool x'"), "fake x\n");
    EXPECT_EQ(popen_read("faketool direct"), "fake direct\n");
  }
  EXPECT_NE(std::getenv("HOME"), tools.home().string());
  // Without activate(), only HOME in the child's environment is needed for a login shell.
  auto r = run_capture({"bash", "-lc", "command -v faketool"}, {.env = {{"HOME", tools.home().string()}}});
  EXPECT_EQ(r.out, (tools.bin() / "faketool").string() + "\n");
}

TEST(FakeTools, ScriptsPythonAndProfileLines) {
  FakeTools tools;
  tools.add("own-shebang", "#!/bin/sh\necho \"sh: $1\"");
  tools.add_python("pytool", "import sys\nprint('py', sys.argv[1:], sys.executable)\n");
  tools.add_profile_line("export CORVANE_FAKE_GPU=3");
  auto env = tools.env_overrides();
  EXPECT_EQ(run_capture({"own-shebang", "x"}, {.env = env}).out, "sh: x\n");
  EXPECT_EQ(run_capture({"pytool", "a"}, {.env = env}).out, "py ['a'] /usr/bin/python3\n");
  EXPECT_EQ(run_capture({"bash", "-lc", "echo $CORVANE_FAKE_GPU"}, {.env = env}).out, "3\n");
  // A later fake of the same name replaces the earlier one.
  tools.add("own-shebang", "echo replaced");
  EXPECT_EQ(run_capture({"own-shebang"}, {.env = env}).out, "replaced\n");
  EXPECT_THROW(tools.add("../escape", "true"), std::invalid_argument);
}

// set_env, add_to_path and only_fakes_on_path reach a login shell (a remote node's) and a plain
// shell with our environment (a command on this host) alike; add_profile_line only the first.
TEST(FakeTools, SettingsReachLoginAndPlainShellsAlike) {
  FakeTools tools;
  TempDir extra;
  const std::string spaced = (extra.path() / "dir with blank").string();
  tools.add("faketool", "echo fake");
  write_file(std::filesystem::path(spaced) / "extratool", "#!/bin/sh\necho extra\n", true);
  tools.set_env("CORVANE_FAKE_GPU", "it's 3");
  tools.add_to_path(spaced);
  tools.add_profile_line("export CORVANE_LOGIN_ONLY=yes");
  const std::string probe = "faketool; extratool; echo \"$CORVANE_FAKE_GPU|${CORVANE_LOGIN_ONLY:-}\"";
  auto env = tools.env_overrides();
  EXPECT_EQ(run_capture({"bash", "-lc", probe}, {.env = env}).out, "fake\nextra\nit's 3|yes\n");
  EXPECT_EQ(run_capture({"bash", "-c", probe}, {.env = env}).out, "fake\nextra\nit's 3|\n");
  {
    auto active = tools.activate();
    EXPECT_EQ(std::getenv("CORVANE_FAKE_GPU"), std::string("it's 3"));
    EXPECT_EQ(std::string(std::getenv("PATH")).rfind(tools.bin().string() + ":" + spaced + ":", 0), 0u);
    // A setting made after activate() reaches this process once reactivated.
    tools.set_env("CORVANE_LATER", "1");
    EXPECT_EQ(std::getenv("CORVANE_LATER"), nullptr);
    tools.reactivate(active);
    EXPECT_EQ(std::getenv("CORVANE_LATER"), std::string("1"));
  }
  EXPECT_EQ(std::getenv("CORVANE_FAKE_GPU"), nullptr);
  EXPECT_EQ(std::getenv("CORVANE_LATER"), nullptr);
  EXPECT_THROW(tools.set_env("PATH", "/bin"), std::invalid_argument);

  // Only the fakes (and bash, and the host tools asked for): ls and cat of this host stay unseen.
  tools.only_fakes_on_path({"cat"});
  env = tools.env_overrides();
  const std::string which = "command -v faketool extratool cat bash; command -v ls || echo no-ls";
  for (const char* shell : {"-lc", "-c"}) {
    SCOPED_TRACE(shell);
    const auto r = run_capture({"bash", shell, which}, {.env = env});
    const std::string links = (tools.root() / "host-bin").string();
    EXPECT_EQ(r.out, (tools.bin() / "faketool").string() + "\n" + spaced + "/extratool\n" + links + "/cat\n" + links +
                         "/bash\nno-ls\n");
  }
}

TEST(FakeTools, CannedOutputIsExact) {
  FakeTools tools;
  const char raw[] = "line 1\n\0binary 'quoted' $HOME `x`\n";
  const std::string out(raw, sizeof raw - 1);
  tools.add_canned("canned", {.out = out, .err = "warn\n", .exit_code = 7});
  auto r = run_capture({"canned", "ignored"}, {.env = tools.env_overrides()});
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "warn\n");
  EXPECT_EQ(r.exit_code, 7);
  // On a PATH of fakes alone (no cat, no printf program) the text comes out byte for byte too,
  // without a final line feed where it has none, with every one where it has several.
  for (const std::string text : {"no line feed", "two\n\n", "'quoted' $HOME `x` \\n %s\n", ""}) {
    SCOPED_TRACE(text);
    tools.add_canned("alone", {.out = text, .err = text, .exit_code = 3});
    r = run_capture({(tools.bin() / "alone").string()}, {.env = {{"PATH", tools.bin().string()}}});
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, text);
    EXPECT_EQ(r.exit_code, 3);
  }
}

TEST(FakeTools, RecorderKeepsEveryCallInOrder) {
  FakeTools tools;
  tools.add_recorder("rec", {.out = "ok\n", .exit_code = 2});
  TempDir work;
  auto env = tools.env_overrides();
  env["CORVANE_RECORDED"] = "yes";
  auto r = run_capture({"rec", "plain", "with space", "", "new\nline", "'q'"},
                       {.env = env, .input = "stdin data\n", .cwd = work.path()});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.exit_code, 2);
  run_capture({"bash", "-lc", "rec second"}, {.env = {{"HOME", tools.home().string()}}});
  for (int i = 0; i < 10; ++i) run_capture({"rec", std::to_string(i)}, {.env = env});

  auto calls = tools.calls("rec");
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0].args, (Args{"plain", "with space", "", "new\nline", "'q'"}));
  EXPECT_EQ(calls[0].input, "stdin data\n");
  EXPECT_EQ(calls[0].cwd, work.path().string());
  EXPECT_EQ(calls[0].env.at("CORVANE_RECORDED"), "yes");
  EXPECT_EQ(calls[1].args, (Args{"second"}));
  EXPECT_EQ(calls[1].input, "");
  EXPECT_EQ(calls[11].args, (Args{"9"}));  // numeric, not lexical, order
  EXPECT_TRUE(tools.calls("never-called").empty());
}

TEST(FakeTools, RecorderWithoutArgsAndWithAfterRecordHook) {
  FakeTools tools;
  tools.add_recorder("rec", {.out = "never\n"}, "[ \"$1\" = fail ] && { echo bad >&2; exit 9; }", false);
  auto env = tools.env_overrides();
  EXPECT_EQ(run_capture({"rec"}, {.env = env, .input = "unread"}).out, "never\n");
  auto failed = run_capture({"rec", "fail"}, {.env = env});
  EXPECT_EQ(failed.exit_code, 9);
  EXPECT_EQ(failed.err, "bad\n");
  auto calls = tools.calls("rec");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].input, "");  // read_stdin off
  EXPECT_EQ(calls[1].args, (Args{"fail"}));
}

}  // namespace
}  // namespace corvane::testing_support::fake_tools_test
