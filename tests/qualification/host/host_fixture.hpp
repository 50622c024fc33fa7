#pragma once
// The host family's test fixture: a local "node" whose commands find fake tools first (and a
// python3 that runs the real one, optionally with the payload's "/sys/..." and "/proc/..." paths
// moved below a fixture root), and canned fake tools made of shell builtins only.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test {

using testing_support::FakeTools;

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
                     "root = " +
                         std::string("'") + root.string() +
                         "'\n"
                         "source = sys.stdin.read()\n"
                         "for prefix in ('/sys/', '/proc/'):\n"
                         "    source = source.replace('\"' + prefix, '\"' + root + prefix)\n"
                         "os.execv('/usr/bin/python3', ['/usr/bin/python3', '-c', source] + sys.argv[2:])\n");
  }
};

// Commands on this host and login shells of this kit see the fake bin/ directory (and bash)
// and nothing else: tools the host has (timedatectl, ipmitool, ...) stay out of sight. For a kit
// activated afterwards.
inline void only_fakes_on_path(FakeTools& tools) { tools.only_fakes_on_path(); }

// The same for a node whose kit is active already.
inline void only_fakes_on_path(LocalNode& node) {
  node.tools.only_fakes_on_path();
  node.tools.reactivate(node.env);
}

inline const common::Json kNoConfig = common::Json::object();

}  // namespace corvane::qualification::host::test
