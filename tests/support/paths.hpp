#pragma once
#include <string>

namespace corvane::testing_support {

// The source tree and the build tree of this build. They are compiled into one object only, so
// every other test object is the same in any checkout and the compiler cache can serve it.
const std::string& source_dir();
const std::string& binary_dir();
// The built front end, binary_dir() + "/corvane".
const std::string& corvane_program();

}  // namespace corvane::testing_support
