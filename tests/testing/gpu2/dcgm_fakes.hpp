/*
 * Keeps the script fixed and its answers changeable: the setters write an .out, .err and .rc file
 * per answer, and the script looks them up at each call. Both sides meet only in the dcgmi
 * directory below the tools root, where the script also appends the argument lines that the call
 * readers return.
 */
#pragma once
// A fake dcgmi answering "discovery -l" and "diag -r L ..." per level from files the test writes;
// every call is logged and anything else exits 97.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/fake_tools.hpp"

namespace corvane::qualification::gpu::test {

using testing_support::FakeTools;

class DcgmiFake {
 public:
  explicit DcgmiFake(FakeTools& tools) : dir_(tools.root() / "dcgmi") {
    std::filesystem::create_directories(dir_);
    // The call is logged before it is matched, so an unexpected one is recorded too. "diag -r 3"
    // selects the key level3. A level that was never set prints nothing and exits 0, because
    // missing files are skipped and a missing .rc counts as 0.
    tools.add("dcgmi", "d='" + dir_.string() +
                           "'\n"
                           "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                           "case \"$1 $2\" in\n"
                           "  'discovery -l') k=discovery;;\n"
                           "  'diag -r') k=level$3;;\n"
                           "  *) echo \"unexpected dcgmi call: $*\" >&2; exit 97;;\n"
                           "esac\n"
                           "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
                           "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
                           "exit \"$(cat \"$d/$k.rc\" 2>/dev/null || echo 0)\"\n");
    // A default answer with one GPU, so tests that don't care about discovery need no setup.
    discovery("GPU ID     Name\n0 NVIDIA H100 80GB HBM3\n");
  }

  // What "dcgmi diag -r <level>" prints from now on.
  void level(int level, const std::string& out, const std::string& err = "", int rc = 0) const {
    set("level" + std::to_string(level), out, err, rc);
  }
  void discovery(const std::string& out, const std::string& err = "", int rc = 0) const {
    set("discovery", out, err, rc);
  }
  // Argument texts of the diag calls so far.
  std::vector<std::string> diag_calls() const {
    std::vector<std::string> calls;
    // Before the first call there is no log; the stream then fails to open and the list stays
    // empty.
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
      // Searching backwards from position 0 can match only there, which makes this a prefix test.
      if (line.rfind("diag ", 0) == 0) calls.push_back(line);
    }
    return calls;
  }
  std::vector<std::string> all_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

 private:
  // All three parts are rewritten together, so an error text or exit code from an earlier answer
  // cannot linger.
  void set(const std::string& key, const std::string& out, const std::string& err, int rc) const {
    write(key + ".out", out);
    write(key + ".err", err);
    write(key + ".rc", std::to_string(rc));
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream f(dir_ / name, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::filesystem::path dir_;
};

// Passing null leaves expected_gpu_count out of the config altogether, instead of storing a null.
inline common::Json gpu_config(const common::Json& expected_gpus = 8) {
  common::Json config = common::Json::parse(R"({"cluster": {}, "remote": {"mode": "local"}})");
  if (!expected_gpus.is_null()) config["cluster"]["expected_gpu_count"] = expected_gpus;
  return config;
}

}  // namespace corvane::qualification::gpu::test
