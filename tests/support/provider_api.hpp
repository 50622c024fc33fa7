#pragma once
// The base of a rental provider's API tests: the provider's API base pointed at a loopback
// HttpServer for the test, the region filter unset, and the API bases and the rent catalogue
// put back afterwards. Header only: include it from tests that link the providers.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "providers/base/api.hpp"
#include "providers/catalog/catalog.hpp"
#include "providers/region/region.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"

namespace corvane::testing_support {

class ProviderApiTest : public ::testing::Test {
 protected:
  // `provider`'s requests go to the test's server, below `path` ("/v1").
  ProviderApiTest(std::string provider, std::string path) : provider_(std::move(provider)), path_(std::move(path)) {}

  void SetUp() override {
    providers::set_api_base(provider_, http_.url() + path_);
    env_.unset(std::string(providers::region::kRegionFilterEnv));
  }
  void TearDown() override {
    providers::reset_api_bases();
    providers::catalog::bind_rent_catalog(providers::catalog::builtin_rent_catalog());
  }

  // How many headers named `name` (any case) the request carries.
  static std::size_t header_count(const HttpRequest& r, const std::string& name) {
    const std::string lower = common::to_lower_ascii(name);
    std::size_t n = 0;
    for (const auto& [k, v] : r.headers) n += common::to_lower_ascii(k) == lower ? 1 : 0;
    return n;
  }
  // The request carries one credential header, `name` with `value`, and no other credential
  // (Authorization, X-API-KEY).
  static void expect_only_credential(const HttpRequest& r, const std::string& name, const std::string& value) {
    for (const std::string other : {"authorization", "x-api-key"}) {
      EXPECT_EQ(header_count(r, other), other == common::to_lower_ascii(name) ? 1u : 0u) << other << " in " << r.target;
    }
    EXPECT_EQ(r.header(name), value) << r.target;
  }

  HttpServer http_;
  ScopedEnv env_;

 private:
  std::string provider_;
  std::string path_;
};

// The message of the `E` that `call` throws; a test failure (and "") when it throws none.
template <class E, class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception not thrown";
  return "";
}

}  // namespace corvane::testing_support
