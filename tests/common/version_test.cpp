#include <gtest/gtest.h>

#include "common/version.hpp"

TEST(Version, IsDottedTriple) { EXPECT_EQ(corvane::common::version(), "0.2.0"); }
