/*
 * Turns the build's VISIT_PROBE macro into a string constant to link against.
 */
#include "built_paths.hpp"

namespace corvane::analytics_test {

const char* const kVisitProbe = VISIT_PROBE;

}  // namespace corvane::analytics_test
