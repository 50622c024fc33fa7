#pragma once
// The compute family's test fixture: a local "node" whose commands run either Debian's
// python3 (with its CPU PyTorch) or a python3 answering canned text, a stand-in "CUDA on CPU"
// that lets the payloads' GPU branches run on CPU PyTorch, and a small lab GPU profile.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "profiles/gpu_profiles.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::compute::test {

using common::Json;
using testing_support::FakeTools;

inline const std::string kLocal = "localhost";

// Reference 100, warn 80, fail 60, peak 200 TFLOPS.
inline profiles::GPUProfile lab_profile(std::int64_t matmul_size = 4096) {
  profiles::GPUProfileFields f;
  f.name = "Lab GPU";
  f.reference_tflops_expected = 100.0;
  f.reference_tflops_warn = 80.0;
  f.reference_tflops_fail = 60.0;
  f.fp16_tflops_expected = 200.0;
  f.matmul_size = matmul_size;
  return profiles::GPUProfile(f);
}

inline Json gpu_config(const Json& expected_count) {
  Json config = {{"cluster", Json::object()}};
  if (!expected_count.is_null()) config["cluster"]["expected_gpu_count"] = expected_count;
  return config;
}

// Whether Debian's python3 can import torch (the python3-torch package).
inline bool debian_torch_available() {
  static const bool available = [] {
    if (!std::filesystem::exists("/usr/bin/python3")) return false;
    return testing_support::run_capture({"/usr/bin/python3", "-c", "import torch"}).exit_code == 0;
  }();
  return available;
}

#define CORVANE_SKIP_WITHOUT_TORCH()                                                       \
  do {                                                                                     \
    if (!::corvane::qualification::compute::test::debian_torch_available())                \
      GTEST_SKIP() << "Debian's python3-torch is not installed (./dev setup installs it)"; \
  } while (0)

// This host as the node: its commands (and login shells) find `python3` in the kit first.
class LocalNode : public testing::Test {
 protected:
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();

  // python3 of the node is Debian's.
  void debian_python() { tools.add("python3", "exec /usr/bin/python3 \"$@\""); }

  // python3 of the node answers with `out` / `err` and exits `rc`; its input is kept.
  void canned_python(const std::string& out, const std::string& err = "", int rc = 0) {
    const std::string d = tools.root().string();
    testing_support::write_file(tools.root() / "py.out", out);
    testing_support::write_file(tools.root() / "py.err", err);
    tools.add("python3", "cat > '" + d + "/py.in'\ncat '" + d + "/py.out'\ncat '" + d + "/py.err' >&2\nexit " +
                             std::to_string(rc) + "\n");
  }
  std::string sent_program() const { return testing_support::read_file(tools.root() / "py.in"); }
  bool anything_sent() const { return std::filesystem::exists(tools.root() / "py.in"); }

  // Debian's python3 with CPU PyTorch dressed up as `devices` CUDA devices: tensors asked for on
  // "cuda" stay on the CPU, half precision becomes single precision, pinned memory is dropped and
  // random inputs are at most 256 wide. What is tested is the payload's steps and answer, not
  // its figures.
  void cuda_on_cpu(int devices) {
    debian_python();
    testing_support::TempDir& dir = shim_dir_;
    dir.write("sitecustomize.py", R"(import os
import torch

_DEVICES = int(os.environ.get("CORVANE_TEST_CUDA_DEVICES", "1"))


def _is_cuda(x):
    return (isinstance(x, str) and x.startswith("cuda")) or (isinstance(x, torch.device) and x.type == "cuda")


def _cpu_kwargs(kw):
    if _is_cuda(kw.get("device")):
        kw["device"] = "cpu"
    kw.pop("pin_memory", None)
    kw.pop("non_blocking", None)
    if kw.get("dtype") is torch.float16:
        kw["dtype"] = torch.float32
    return kw


def _factory(f):
    return lambda *a, **kw: f(*a, **_cpu_kwargs(kw))


for _name in ("randint", "linspace", "empty", "zeros", "ones", "rand"):
    setattr(torch, _name, _factory(getattr(torch, _name)))

# Random inputs are cut to 256 per dimension (matrices, attention sequences, the copy buffer),
# so the GPU steps stay quick on a CPU; model weights keep their shapes.
_randn = torch.randn


def _small(dim):
    return min(dim, 256) if isinstance(dim, int) else dim


def _small_randn(*shape, **kw):
    if len(shape) == 1 and isinstance(shape[0], (tuple, list, torch.Size)):
        shape = tuple(shape[0])
    return _randn(tuple(_small(d) for d in shape), **_cpu_kwargs(kw))


torch.randn = _small_randn


def _mover(f):
    def move(self, *a, **kw):
        a = tuple("cpu" if _is_cuda(x) else x for x in a)
        return f(self, *a, **_cpu_kwargs(kw))
    return move


torch.Tensor.to = _mover(torch.Tensor.to)
torch.nn.Module.to = _mover(torch.nn.Module.to)
torch.cuda.is_available = lambda: True
torch.cuda.device_count = lambda: _DEVICES
torch.cuda.set_device = lambda index: None
torch.cuda.synchronize = lambda *a, **kw: None
torch.cuda.empty_cache = lambda: None
)");
    tools.set_env("PYTHONPATH", dir.path().string());
    tools.set_env("CORVANE_TEST_CUDA_DEVICES", std::to_string(devices));
    tools.reactivate(env);
  }

 private:
  testing_support::TempDir shim_dir_;
};

}  // namespace corvane::qualification::compute::test
