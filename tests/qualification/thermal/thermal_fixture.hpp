#pragma once
// The thermal family's test fixture: canned payload answers through a fake python3 on the login
// shell, sample builders for cooling curves, and a stand-in torch module with a fake nvidia-smi
// for running the real payload programs under /usr/bin/python3.
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "qualification/check_outcome.hpp"
#include "qualification/results.hpp"
#include "qualification/thermal/thermal_checks.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::thermal::test {

using common::Json;
using testing_support::FakeTools;

inline Json thermal_config(const Json& expected_gpus = 8) {
  Json config = Json::parse(R"({"cluster": {}, "remote": {"mode": "local"}})");
  if (!expected_gpus.is_null()) config["cluster"]["expected_gpu_count"] = expected_gpus;
  return config;
}

// A run that printed `answer` as its last line.
inline JsonAnswer answered(const Json& answer) { return JsonAnswer{answer, common::dumps(answer)}; }

using qualification::test::expect_outcome;

// ---- Cooling curves ---------------------------------------------------------------------------

// One GPU's cooldown, T = ambient + (peak - ambient) * exp(-t / tau), sampled every `step` s for
// `span` s from `t0` (epoch seconds), with `noise(i)` added, temperatures as texts. Without a
// peak the curve ends exactly 2.0 above its ambient, which puts the true ambient on the fit's
// search grid, so the fit recovers tau and the ambient to many digits.
struct Curve {
  std::string gpu = "0";
  double tau = 30.0;
  double ambient = 25.0;
  std::optional<double> peak{};
  double t0 = 1765000000.0;
  double step = 0.5;
  double span = 90.0;
  std::function<double(int)> noise = nullptr;
};

inline std::vector<Json> cooldown_samples(const Curve& c, const std::string& phase = "cooldown") {
  std::vector<Json> out;
  const double peak = c.peak.value_or(c.ambient + 2.0 * std::exp(c.span / c.tau));
  const int n = static_cast<int>(std::lround(c.span / c.step));
  for (int i = 0; i <= n; ++i) {
    const double t = i * c.step;
    double temp = c.ambient + (peak - c.ambient) * std::exp(-t / c.tau);
    if (c.noise) temp += c.noise(i);
    out.push_back(Json{{"t", c.t0 + t}, {"gpu", c.gpu}, {"temp_c", common::float_repr(temp)}, {"phase", phase}});
  }
  return out;
}

// Samples of several curves interleaved as one sampler would append them (query by query).
inline Json interleave(const std::vector<std::vector<Json>>& per_gpu) {
  Json all = Json::array();
  std::size_t longest = 0;
  for (const auto& s : per_gpu) longest = std::max(longest, s.size());
  for (std::size_t i = 0; i < longest; ++i) {
    for (const auto& s : per_gpu) {
      if (i < s.size()) all.push_back(s[i]);
    }
  }
  return all;
}

// ---- Canned answers through python3 --------------------------------------------------------------

// python3 on the login shell answers with `out` / `err` and exits `rc`; what it read is kept.
class FakePython {
 public:
  explicit FakePython(FakeTools& tools) : tools_(tools) {}

  void answer(const std::string& out, const std::string& err = "", int rc = 0) const {
    const std::string d = tools_.root().string();
    testing_support::write_file(tools_.root() / "py.out", out);
    testing_support::write_file(tools_.root() / "py.err", err);
    tools_.add("python3", "cat > '" + d + "/py.in'\ncat '" + d + "/py.out'\ncat '" + d + "/py.err' >&2\nexit " +
                              std::to_string(rc) + "\n");
  }
  bool ran() const { return std::filesystem::exists(tools_.root() / "py.in"); }
  // The program text python3 received on its standard input.
  std::string sent() const { return testing_support::read_file(tools_.root() / "py.in"); }
  void forget() const { std::filesystem::remove(tools_.root() / "py.in"); }

 private:
  FakeTools& tools_;
};

// ---- The real payloads under /usr/bin/python3 ----------------------------------------------------

// A stand-in torch module (CUDA devices as given, or unavailable) that logs every call the
// payloads make, and a fake nvidia-smi whose rows the test writes; the payload program runs under
// /usr/bin/python3 with both in reach.
class PayloadBench {
 public:
  explicit PayloadBench(int devices = 2, bool cuda = true) {
    const std::string log = (dir_.path() / "torch.log").string();
    dir_.write("torch/__init__.py", R"(import time
float16 = "float16"
_log = open()" + common::dumps(Json(log)) +
                                        R"(, "a")
def _w(*a):
    _log.write(" ".join(str(x) for x in a) + "\n"); _log.flush()
class cuda:
    @staticmethod
    def is_available(): return )" + (cuda ? "True" : "False") +
                                        R"(
    @staticmethod
    def device_count(): return )" + std::to_string(devices) +
                                        R"(
    @staticmethod
    def set_device(i): _w("device", i)
    @staticmethod
    def synchronize(): _w("sync")
    @staticmethod
    def empty_cache(): _w("free")
def randn(*shape, dtype=None, device=None): _w("randn", *shape, dtype, device); return object()
def matmul(a, b): _w("matmul"); time.sleep(0.02)
)");
    smi_rows("");
  }

  // What the fake nvidia-smi prints (each call is logged with its arguments).
  void smi_rows(const std::string& rows, int rc = 0) {
    dir_.write("smi.out", rows);
    dir_.write("bin/nvidia-smi",
               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_.path() / "smi.log").string() + "'\ncat '" +
                   (dir_.path() / "smi.out").string() + "'\nexit " + std::to_string(rc) + "\n",
               true);
  }
  void without_smi() { std::filesystem::remove(dir_.path() / "bin" / "nvidia-smi"); }
  // torch cannot be imported at all (this shadows any torch installed on the host).
  void without_torch() { dir_.write("torch/__init__.py", "raise ImportError('No module named torch')\n"); }

  // Runs `program` under /usr/bin/python3 (torch and nvidia-smi from here first).
  testing_support::RunResult run(const std::string& program) const {
    testing_support::RunOptions options;
    options.env["PYTHONPATH"] = dir_.path().string();
    options.env["PATH"] = (dir_.path() / "bin").string() + ":/usr/bin:/bin";
    options.input = program;
    options.timeout = std::chrono::seconds(60);
    return testing_support::run_capture({"/usr/bin/python3", "-"}, options);
  }

  std::vector<std::string> torch_calls() const { return lines("torch.log"); }
  std::vector<std::string> smi_calls() const { return lines("smi.log"); }

 private:
  std::vector<std::string> lines(const std::string& name) const {
    if (!std::filesystem::exists(dir_.path() / name)) return {};
    return common::splitlines(dir_.read(name));
  }
  testing_support::TempDir dir_;
};

// `program` with its line "<name> = ..." replaced by "<name> = <value>" (shorter fixed phases).
inline std::string with_line(std::string program, const std::string& name, const std::string& value) {
  const std::size_t at = program.find("\n" + name + " = ");
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return program;
  const std::size_t end = program.find('\n', at + 1);
  program.replace(at + 1, end - at - 1, name + " = " + value);
  return program;
}

}  // namespace corvane::qualification::thermal::test
