#include "monitoring/worker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace corvane::monitoring::worker_test {
namespace {

// A monitor whose body fails ends with a warning of the one writer, its error text cleaned; the
// owner still sees it done.
TEST(Worker, AFailedBodyEndsWithACleanedWarning) {
  testing::internal::CaptureStderr();
  {
    Worker failed("telemetry monitor", [] { throw std::runtime_error("nvml \x1b[2Jgone\nfor good"); });
    EXPECT_TRUE(failed.wait_for(30));
    Worker odd("hook file monitor", [] { throw 42; });
    EXPECT_TRUE(odd.wait_for(30));
    EXPECT_TRUE(odd.done());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: telemetry monitor stopped: nvml ?[2Jgone for good\n"
            "Warning: hook file monitor stopped: unknown error\n");
}

}  // namespace
}  // namespace corvane::monitoring::worker_test
