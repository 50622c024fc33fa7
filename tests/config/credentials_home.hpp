#pragma once
// The credentials tests' fixture: every test runs with HOME in a fresh directory and without
// provider variables.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::config::test {

class CredentialsHome : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    testing_support::unset_provider_keys(env_);
  }

  std::filesystem::path default_file() const { return home_.path() / ".corvane" / "credentials.yaml"; }

  testing_support::TempDir home_{"corvane-cred"};
  testing_support::ScopedEnv env_;
};

}  // namespace corvane::config::test
