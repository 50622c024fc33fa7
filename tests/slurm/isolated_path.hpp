#pragma once
// A PATH that holds the fake tools and a few basic programs the fakes need, but none of the
// host's own Slurm tools: for tests of a tool that is missing, on a host that has Slurm installed.
#include <filesystem>
#include <string>

#include "support/env.hpp"
#include "support/fake_tools.hpp"

namespace corvane::slurm {

inline testing_support::ScopedEnv isolated_path(const testing_support::FakeTools& tools) {
  const std::filesystem::path basics = tools.root() / "basics";
  std::filesystem::create_directories(basics);
  for (const char* program : {"bash", "sh", "cat", "env", "mkdir", "sleep"}) {
    const std::filesystem::path link = basics / program;
    if (!std::filesystem::exists(link))
      std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / program, link);
  }
  testing_support::ScopedEnv env;
  env.set("PATH", tools.bin().string() + ":" + basics.string());
  return env;
}

}  // namespace corvane::slurm
