/*
 * Turns the DISPLAY_DEMO macro, which the build must define as a string, into a linkable constant.
 */
#include "built_paths.hpp"

namespace corvane::display_test {

const char* const kDisplayDemoProgram = DISPLAY_DEMO;

}  // namespace corvane::display_test
