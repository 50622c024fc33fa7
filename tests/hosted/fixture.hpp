/*
 * Every test built on the fixture starts with four variables unset and the hosted home pointed at
 * its own temporary directory, so the files it writes there are the ones the hosted code reads.
 */
#pragma once
// A temporary home for the hosted files and a clean hosted environment for each test.
#include <gtest/gtest.h>

#include <filesystem>

#include "hosted/records.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::hosted::test {

class HostedHome : public testing::Test {
 protected:
  HostedHome() {
    for (const char* name : {"CORVANE_TOKEN", "CORVANE_API_URL", "CORVANE_HOSTED_ENABLED", "CORVANE_NODE_ID"}) {
      env_.unset(name);
    }
    set_hosted_home_for_testing(home_.path());
  }
  // The destructor body runs before the members are destroyed, so the redirection ends while home_
  // still exists.
  ~HostedHome() override { set_hosted_home_for_testing(std::nullopt); }

  std::filesystem::path record_file() const { return home_.path() / ".corvane" / "cluster.json"; }
  std::filesystem::path credentials_file() const { return home_.path() / ".corvane" / "credentials"; }
  void write_credentials(const std::string& text) const { home_.write(".corvane/credentials", text); }

  testing_support::TempDir home_{"corvane-hosted"};
  testing_support::ScopedEnv env_;
};

}  // namespace corvane::hosted::test
