/*
 * Defines both paths from build macros; the header makes them external.
 */
#include "built_paths.hpp"

namespace corvane::monitoring_test {

const char* const kFakeNvmlPath = FAKE_NVML_PATH;
const char* const kFakeNvmlDir = FAKE_NVML_DIR;

}  // namespace corvane::monitoring_test
