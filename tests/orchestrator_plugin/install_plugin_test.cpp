#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::testing_support::read_file;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;

const std::string kProgram = ::corvane::testing_support::corvane_program();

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
                   "' exec '" + python.string() + "' \"$@\"\n",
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
  fs::copy(fs::path(CORVANE_SKYPILOT_STANDIN) / "sky", site / "sky", fs::copy_options::recursive);
  const fs::path python = interpreter(tmp, venv);

  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", tmp.path().string()}};
  auto result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Copied corvane_skypilot to " + (site / "corvane_skypilot").string()), std::string::npos);
  EXPECT_NE(result.out.find("Cluster template: installed\nStart-up hook: installed\n"), std::string::npos) << result.out;
  EXPECT_EQ(read_file(site / "corvane_skypilot.pth"), "import corvane_skypilot\n");
  EXPECT_EQ(read_file(site / "sky" / "templates" / "corvane-ray.yml.j2"),
            read_file(fs::path(CORVANE_SKYPILOT_DIR) / "templates" / "corvane-ray.yml.j2"));

  // Without the orchestrator the package still goes in, but the command reports what is missing.
  fs::remove_all(site / "sky");
  result = run_capture({kProgram, "sky", "install-plugin", "--python", python.string()}, {.env = env});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Cluster template: not installed\nStart-up hook: installed\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("sky not importable \u2014 template not installed"), std::string::npos) << result.err;
}

TEST(InstallPlugin, RefusesAnInterpreterOfAnotherVersionOrNoneAtAll) {
  TempDir tmp;
  auto other = tmp.write("python3.12",
                         "#!/bin/sh\n"
                         "echo '{\"soabi\": \"cpython-312-x86_64-linux-gnu\", \"version\": \"3.12.1\", \"purelib\": \"" +
                             tmp.path().string() + "/site\"}'\n",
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

}  // namespace
