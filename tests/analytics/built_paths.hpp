#pragma once

namespace corvane::analytics_test {

// The probe program this build made. It is compiled into its own small object, so that every
// other test object is the same in any checkout and the compiler cache serves it.
extern const char* const kVisitProbe;

}  // namespace corvane::analytics_test
