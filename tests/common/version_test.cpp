/*
 * Pins the version string, so a new version needs an edit here.
 */
#include <gtest/gtest.h>

#include "common/version.hpp"

namespace version_test {

TEST(Version, IsDottedTriple) { EXPECT_EQ(corvane::common::version(), "0.2.0"); }

}  // namespace version_test
