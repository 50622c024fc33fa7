/*
 * Fixes the listener module's path at compile time from a build-supplied macro.
 */
#include "exporter/built_paths.hpp"

namespace corvane::exporter {

const char* const kListenerBuiltPath = CORVANE_HTTP_LISTENER_BUILT;

}  // namespace corvane::exporter
