#pragma once

namespace corvane::monitoring_test {

// The stand-in NVML library this build made, and its directory. They are compiled into their own
// small object, so that every other test object is the same in any checkout and the compiler
// cache serves it.
extern const char* const kFakeNvmlPath;
extern const char* const kFakeNvmlDir;

}  // namespace corvane::monitoring_test
