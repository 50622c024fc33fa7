#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator_plugin/cli/built_paths.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace install_plugin_test {

namespace {

namespace fs = std::filesystem;
using corvane::testing_support::read_file;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;

const std::string kProgram = ::corvane::testing_support::corvane_program();
// The stand-in orchestrator package.
const fs::path kStandinSky =
    fs::path(::corvane::testing_support::source_dir()) / "tests" / "orchestrator_plugin" / "standin" / "sky";

fs::path site_packages(const fs::path& venv) {
  for (const auto& entry : fs::directory_iterator(venv / "lib")) {
    if (fs::is_directory(entry.path() / "site-packages")) return entry.path() / "site-packages";
  }
  return {};
}

// The interpreter to hand to install-plugin. In the AddressSanitizer build the package's modules
// are instrumented and the interpreter is not: a wrapper starts it with the sanitizer and C++
// runtimes preloaded (and without leak detection, which would report the interpreter's own
// memory), so only that interpreter process runs differently.
fs::path interpreter(const TempDir& tmp, const fs::path& venv) {
  fs::path python = venv / "bin" / "python";
#ifdef CORVANE_ASAN_PRELOAD
  return tmp.write("python-asan",
                   "#!/bin/sh\nLD_PRELOAD='" CORVANE_ASAN_PRELOAD "' ASAN_OPTIONS='" CORVANE_PYTHON_ASAN_OPTIONS
                   "' exec '" +
                       python.string() + "' \"$@\"\n",
                   true);
#else
  (void)tmp;
  return python;
#endif
}

TEST(InstallPlugin, CopiesPackageAndPlacesTemplateAndHookInAVenv) {
  TempDir tmp;
  fs::path venv = tmp.path() / "venv";
  auto made = run_capture({"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "python3 -m venv is not available: " << made.err;
  fs::path site = site_packages(venv);
  fs::copy(kStandinSky, site / "sky", fs::copy_options::recursive);
  const fs::path python = interpreter(tmp, venv);

  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", tmp.path().string()}};
  auto result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Copied corvane_skypilot to " + (site / "corvane_skypilot").string()), std::string::npos);
  EXPECT_NE(result.out.find("Cluster template: installed\nStart-up hook: installed\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(read_file(site / "corvane_skypilot.pth"), "import corvane_skypilot\n");
  EXPECT_EQ(read_file(site / "sky" / "templates" / "corvane-ray.yml.j2"),
            read_file(fs::path(corvane::orchestrator_plugin::kBuiltPackageDir) / "templates" / "corvane-ray.yml.j2"));

  // Without the orchestrator nothing is copied: the error says SkyPilot is missing there, and
  // the earlier install stays as it was.
  fs::remove_all(site / "sky");
  result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: SkyPilot is not installed in the environment of " + python.string() +
                            " (it cannot import sky); install it there first (for example " + python.string() +
                            " -m pip install skypilot), then run this again. Nothing was written.\n");
  EXPECT_EQ(read_file(site / "corvane_skypilot.pth"), "import corvane_skypilot\n");
  EXPECT_TRUE(fs::is_regular_file(site / "corvane_skypilot" / "__init__.py"));
}

// A venv made for the plug-in before SkyPilot was installed into it: one Error line that says so,
// and nothing is written (no package copied and taken away again).
TEST(InstallPlugin, AVenvWithoutSkyPilotIsRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  fs::path venv = tmp.path() / "venv";
  auto made = run_capture({"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "python3 -m venv is not available: " << made.err;
  const fs::path site = site_packages(venv);
  const fs::path python = interpreter(tmp, venv);
  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", tmp.path().string()}};
  const auto result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.find("Copied"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.rfind("Error: SkyPilot is not installed in the environment of " + python.string(), 0), 0u)
      << result.err;
  EXPECT_TRUE(fs::is_empty(site)) << "site-packages holds " << fs::directory_iterator(site)->path();
}

// SkyPilot whose templates directory cannot take the cluster template (a file stands in its place).
void add_sky_without_room_for_templates(const fs::path& site) {
  fs::remove_all(site / "sky");
  fs::copy(kStandinSky, site / "sky", fs::copy_options::recursive);
  fs::remove_all(site / "sky" / "templates");
  std::ofstream(site / "sky" / "templates") << "not a directory\n";
}

// A failed install leaves the environment as it was: a first one whose cluster template cannot be
// placed takes the package and its start-up hook away again (later interpreter starts there say
// nothing), and a failed reinstall puts the earlier copy back.
TEST(InstallPlugin, AFailedInstallLeavesNothingBehind) {
  TempDir tmp;
  fs::path venv = tmp.path() / "venv";
  auto made = run_capture({"/usr/bin/python3", "-m", "venv", "--without-pip", venv.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "python3 -m venv is not available: " << made.err;
  const fs::path site = site_packages(venv);
  const fs::path python = interpreter(tmp, venv);
  add_sky_without_room_for_templates(site);
  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", tmp.path().string()}};
  auto result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "Cluster template: not installed\n");
  // The hook placed beside it is taken back: never named installed.
  EXPECT_NE(result.err.find("could not install corvane template into"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Error: the plug-in was not installed into " + site.string() +
                            ": its cluster template could not be placed (see the messages above)\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(
      result.err.find("Nothing of the plug-in was left installed (removed " + (site / "corvane_skypilot").string() +
                      ", " + (site / "corvane_skypilot.pth").string() + ")"),
      std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(site / "corvane_skypilot"));
  EXPECT_FALSE(fs::exists(site / "corvane_skypilot.pth"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(site)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sky"});
  const auto later = run_capture({python.string(), "-c", "pass"});
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.err, "");

  // With a working orchestrator, then one without room: the failed reinstall keeps the earlier copy.
  fs::remove_all(site / "sky");
  fs::copy(kStandinSky, site / "sky", fs::copy_options::recursive);
  ASSERT_EQ(run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env}).exit_code, 0);
  add_sky_without_room_for_templates(site);
  result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("The earlier corvane_skypilot was put back"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::is_regular_file(site / "corvane_skypilot" / "__init__.py"));
  EXPECT_FALSE(fs::exists(site / ".corvane_skypilot.earlier"));
}

TEST(InstallPlugin, RefusesAnInterpreterOfAnotherVersionOrNoneAtAll) {
  TempDir tmp;
  auto other =
      tmp.write("python3.12",
                "#!/bin/sh\n"
                "echo '{\"soabi\": \"cpython-312-x86_64-linux-gnu\", \"version\": \"3.12.1\", \"purelib\": \"" +
                    tmp.path().string() + "/site\", \"venv\": true}'\n",
                true);
  auto result = run_capture({kProgram, "sky", "install-plugin", "--python", other.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("is Python 3.12.1 (cpython-312-x86_64-linux-gnu); the plug-in's modules were built for"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(tmp.path() / "site"));

  result = run_capture({kProgram, "sky", "install-plugin", "--python", (tmp.path() / "missing").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Error: could not run "), std::string::npos) << result.err;

  result = run_capture({kProgram, "sky", "install-plugin"});
  EXPECT_EQ(result.exit_code, 2) << result.err;
}

// A system interpreter (no virtual environment) is refused before anything is written: a copy
// there would run its installer on every import of every program.
TEST(InstallPlugin, RefusesASystemInterpreterWritingNothing) {
  TempDir tmp;
  const auto site =
      run_capture({"/usr/bin/python3", "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
  ASSERT_EQ(site.exit_code, 0) << site.err;
  const fs::path target = fs::path(site.out.substr(0, site.out.find('\n'))) / "corvane_skypilot";
  const bool there_before = fs::exists(target);
  const auto result = run_capture({kProgram, "sky", "install-plugin", "--python", "/usr/bin/python3"},
                                  {.env = {{"HOME", tmp.path().string()}}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Error: /usr/bin/python3 is not the interpreter of a virtual environment"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Nothing was written."), std::string::npos) << result.err;
  if (!there_before) {
    EXPECT_FALSE(fs::exists(target)) << target;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// An interpreter that names no real package directory: the copy never falls back to the
// working directory, and what is there stays.
TEST(InstallPlugin, NeverTouchesAPathNotMadeFromARealDirectory) {
  TempDir tmp;
  tmp.write("work/corvane_skypilot/keep.py", "kept = True\n");
  for (const std::string& purelib :
       std::vector<std::string>{"", "relative/site", tmp.path().string() + "/no-such-dir"}) {
    const auto python =
        tmp.write("python3",
                  "#!/bin/sh\necho '{\"soabi\": \"" + std::string(corvane::orchestrator_plugin::kBuiltSoabi) +
                      "\", \"version\": \"3.11.2\", \"purelib\": \"" + purelib + "\", \"venv\": true}'\n",
                  true);
    const auto result =
        run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.cwd = tmp.path() / "work"});
    EXPECT_EQ(result.exit_code, 1) << purelib;
    EXPECT_NE(result.err.find("named no existing package directory"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(tmp.path() / "work/corvane_skypilot/keep.py"), "kept = True\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "work/relative"));
  }
}

}  // namespace

}  // namespace install_plugin_test
