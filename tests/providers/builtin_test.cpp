#include <gtest/gtest.h>

#include "environment/detection.hpp"
#include "providers/base/registry.hpp"
#include "providers/builtin/builtin.hpp"
#include "support/env.hpp"

namespace builtin_test {

namespace pv = corvane::providers;
using corvane::testing_support::ScopedEnv;

TEST(BuiltinProviders, RegisteredOnceInDetectionOrder) {
  pv::register_builtin_providers();
  pv::register_builtin_providers();
  std::vector<std::string> names;
  for (const auto& p : pv::all_providers()) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"vast", "kestrane", "zelvora", "ferolin", "quandrel", "skypilot"}));

  // The first provider that claims the host names it.
  const char* vars[] = {"VAST_CONTAINERLABEL", "VAST_TCP_PORT_22", "ZELVORA_POD_ID",
                        "ZELVORA_TCP_PORT_22", "FEROLIN_CLOUD",    "FEROLIN_CLUSTER_ID"};
  struct Case {
    std::vector<std::string> set;
    std::string expected;
  } cases[] = {
      {{}, "generic"},
      {{"FEROLIN_CLUSTER_ID"}, "ferolin"},
      {{"ZELVORA_TCP_PORT_22", "FEROLIN_CLOUD"}, "zelvora"},
      {{"FEROLIN_CLOUD", "ZELVORA_POD_ID", "VAST_TCP_PORT_22"}, "vast"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const char* v : vars) env.unset(v);
    for (const auto& v : c.set) env.set(v, "1");
    EXPECT_EQ(corvane::environment::detect_provider(), c.expected);
  }
}

}  // namespace builtin_test
