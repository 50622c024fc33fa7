#pragma once
// Fake node tools for the host check tests. The fakes use shell builtins only, so they keep
// working when a test narrows the login shell's PATH to the fake bin/ directory alone.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test {

using testing_support::FakeTools;

// A tool that prints `out` on standard output and `err` on standard error and exits with `rc`.
inline void builtin_fake(FakeTools& tools, const std::string& name, const std::string& out,
                         const std::string& err = "", int rc = 0) {
  const std::filesystem::path dir = tools.root() / "canned" / name;
  std::filesystem::create_directories(dir);
  testing_support::write_file(dir / "out", out);
  testing_support::write_file(dir / "err", err);
  const std::string o = common::shell_quote((dir / "out").string());
  const std::string e = common::shell_quote((dir / "err").string());
  tools.add(name, "printf '%s\\n' \"$(<" + o + ")\"\nprintf '%s' \"$(<" + e + ")\" >&2\nexit " +
                      std::to_string(rc) + "\n");
}

// Login shells of this kit see the fake bin/ directory and nothing else: tools the host has
// (timedatectl, ipmitool, ...) stay out of sight.
inline void only_fakes_on_path(FakeTools& tools) {
  tools.add_profile_line("export PATH=" + common::shell_quote(tools.bin().string()));
}

inline const common::Json kNoConfig = common::Json::object();

}  // namespace corvane::qualification::host::test
