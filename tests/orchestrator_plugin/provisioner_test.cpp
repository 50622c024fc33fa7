/*
 * Pins how the text settings of a reservation become hours, a region and a zone, and the exact
 * wording of the messages about count, missing record and missing SSH details.
 */
#include "orchestrator_plugin/provisioner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::orchestrator_plugin::provisioner_test {
namespace {

TEST(ReservationHours, ReadAsPythonFloatWithoutRangeCheck) {
  struct Case {
    std::optional<std::string> raw;
    double hours;
  } cases[] = {{std::nullopt, 1.0}, {" 2.5 ", 2.5}, {"0", 0.0}, {"-1", -1.0}, {"1e1", 10.0}, {"\t3\n", 3.0}};
  for (const auto& c : cases) EXPECT_EQ(reservation_hours(c.raw), c.hours) << c.raw.value_or("<unset>");
  EXPECT_TRUE(std::isinf(reservation_hours(std::string("inf"))));
  // NaN is unequal even to itself, so it cannot stand in the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(reservation_hours(std::string("nan"))));
  // Text that is not wholly a number throws instead of falling back to the 1.0 of an unset value.
  // Python's float refuses 0x10 as well.
  for (std::string bad : {"", " ", "abc", "1h", "0x10"}) {
    EXPECT_THROW(reservation_hours(bad), std::invalid_argument) << bad;
  }
}

TEST(ReservationLaunch, RegionZoneAndMessages) {
  EXPECT_EQ(request_region("any"), std::nullopt);
  // An empty region is passed on as empty, not turned into an absent one, although the log shows
  // both as any.
  EXPECT_EQ(request_region(""), "");
  EXPECT_EQ(request_region("Any"), "Any");  // only the exact word means anywhere
  EXPECT_EQ(logged_region(std::nullopt), "any");
  EXPECT_EQ(logged_region(""), "any");
  EXPECT_EQ(logged_region("eu"), "eu");
  EXPECT_EQ(zone_or_default(std::nullopt), "us-1");
  EXPECT_EQ(zone_or_default(""), "us-1");
  EXPECT_EQ(zone_or_default("eu-1"), "eu-1");
  EXPECT_EQ(count_message("2"), "corvane adapter supports count=1 only (got 2)");
  EXPECT_EQ(no_record_message("c-1"), "corvane: no local record for cluster c-1");
  EXPECT_EQ(no_ssh_message("r-1", "PENDING"), "corvane: reservation r-1 has no SSH details (status=PENDING)");
}

}  // namespace
}  // namespace corvane::orchestrator_plugin::provisioner_test
