// Interpreter start in a virtual environment where the plug-in's start-up hook loads the
// package (and its installer compares the two installed files) at every start, beside the
// same start in an environment with the package present but no hook (the baseline).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "environment/process.hpp"
#include "support/paths.hpp"

namespace orchestrator_plugin_bench {
namespace {

namespace fs = std::filesystem;

// An empty error means both environments are ready; otherwise it holds the first failure, and the
// interpreter paths may point at nothing usable.
struct Venvs {
  fs::path root;
  std::string with_hook, without_hook;
  std::string error;
};

// Returns an empty string on success and the failure text otherwise; the filesystem calls throw
// instead.
std::string make_venv(const fs::path& prefix, bool hook) {
  auto made =
      corvane::environment::run_command({"/usr/bin/python3", "-m", "venv", "--without-pip", prefix.string()}, 120);
  if (made.returncode != 0) return "python3 -m venv failed: " + made.stderr_text;
  fs::path site;
  // The directory under lib is named after the Python version, so it is looked up rather than
  // spelled out.
  for (const auto& entry : fs::directory_iterator(prefix / "lib")) site = entry.path() / "site-packages";
  fs::copy(fs::path(::corvane::testing_support::binary_dir()) / "python" / "corvane_skypilot",
           site / "corvane_skypilot", fs::copy_options::recursive);
  fs::copy(fs::path(::corvane::testing_support::source_dir()) / "tests" / "orchestrator_plugin" / "standin" / "sky",
           site / "sky", fs::copy_options::recursive);
  // The import runs after both copies because it is what places the .pth file; the plain
  // environment skips it and so stays without the hook.
  if (hook) {
    auto placed =
        corvane::environment::run_command({(prefix / "bin" / "python").string(), "-c", "import corvane_skypilot"}, 60);
    // A clean exit alone doesn't show that the file was written, and without it both benchmarks
    // would time the same start.
    if (placed.returncode != 0 || !fs::exists(site / "corvane_skypilot.pth"))
      return "hook not placed: " + placed.stderr_text;
  }
  return {};
}

Venvs& venvs() {
  static Venvs v = [] {
    Venvs out;
    char pattern[] = "/tmp/corvane-plugin-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern)) {
      out.error = "mkdtemp failed";
      return out;
    }
    out.root = pattern;
    out.error = make_venv(out.root / "hook", true);
    if (out.error.empty()) out.error = make_venv(out.root / "plain", false);
    out.with_hook = (out.root / "hook" / "bin" / "python").string();
    out.without_hook = (out.root / "plain" / "bin" / "python").string();
    // An atexit handler can't capture, hence the static; being constructed before the handler is
    // registered, it is destroyed only after the handler has run.
    static fs::path root_to_remove;
    root_to_remove = out.root;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root_to_remove, ec);
    });
    return out;
  }();
  return v;
}

void start(benchmark::State& state, bool hook) {
  // The first call builds both environments, outside the timed loop.
  Venvs& v = venvs();
  if (!v.error.empty()) {
    state.SkipWithError(v.error.c_str());
    return;
  }
  const std::string& python = hook ? v.with_hook : v.without_hook;
  for (auto _ : state) {
    auto result = corvane::environment::run_command({python, "-c", "pass"}, 60);
    if (result.returncode != 0) {
      state.SkipWithError("interpreter failed");
      return;
    }
  }
}

void BM_VenvStartWithoutHook(benchmark::State& state) { start(state, false); }
void BM_VenvStartWithPluginHook(benchmark::State& state) { start(state, true); }

BENCHMARK(BM_VenvStartWithoutHook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VenvStartWithPluginHook)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orchestrator_plugin_bench
