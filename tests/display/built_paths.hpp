#pragma once

namespace corvane::display_test {

// The demo program this build made. It is compiled into its own small object, so that every
// other test object is the same in any checkout and the compiler cache serves it.
extern const char* const kDisplayDemoProgram;

}  // namespace corvane::display_test
