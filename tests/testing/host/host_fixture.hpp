#pragma once
// A local "node" for the host checks: a login shell whose PATH starts with fake tools, and a
// python3 there that runs the real /usr/bin/python3, optionally with the payload's "/sys/..."
// and "/proc/..." paths moved below a fixture root.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"

namespace corvane::qualification::host_test {

inline const std::string kLocal = "localhost";

struct LocalNode {
  testing_support::FakeTools tools;
  testing_support::ScopedEnv env;
  common::Json config = common::Json::object();

  LocalNode() {
    tools.add("python3", "exec /usr/bin/python3 \"$@\"");
    env = tools.activate();
  }

  // From now on the payloads read "/sys/..." and "/proc/..." below `root`.
  void redirect_kernel_files(const std::filesystem::path& root) {
    tools.add_python("python3",
                     "import os, sys\n"
                     "root = " + std::string("'") + root.string() + "'\n"
                     "source = sys.stdin.read()\n"
                     "for prefix in ('/sys/', '/proc/'):\n"
                     "    source = source.replace('\"' + prefix, '\"' + root + prefix)\n"
                     "os.execv('/usr/bin/python3', ['/usr/bin/python3', '-c', source] + sys.argv[2:])\n");
  }
};

}  // namespace corvane::qualification::host_test
