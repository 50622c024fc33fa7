/*
 * Exposes three macros set by the build as strings linkable from other objects.
 */
#include "built_paths.hpp"

namespace corvane::bench {

const char* const kStartupFloorProgram = CORVANE_STARTUP_FLOOR;
const char* const kStartupStaticFloorProgram = CORVANE_STARTUP_STATIC_FLOOR;
const char* const kFleetPassProbe = CORVANE_FLEET_PASS_PROBE;

}  // namespace corvane::bench
