#pragma once
// The comparison of a check's result with its expected fixed outcome, shared by the check
// families' tests.
#include <gtest/gtest.h>

#include <string_view>

#include "qualification/results.hpp"

namespace corvane::qualification::test {

// Expected name, stage, status, summary and value of a result (no percentile: a node run gives
// that later).
inline void expect_outcome(const CheckResult& r, std::string_view name, std::string_view stage, std::string_view status,
                           std::string_view summary, std::string_view value = "") {
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.stage, stage);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.summary, summary);
  EXPECT_EQ(r.value, value);
  EXPECT_FALSE(r.percentile.has_value());
}

}  // namespace corvane::qualification::test
