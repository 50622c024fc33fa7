/*
 * Holds two macros the build must define; the header's extern gives them external linkage.
 */
#include "orchestrator_plugin/cli/built_paths.hpp"

namespace corvane::orchestrator_plugin {

const char* const kBuiltPackageDir = CORVANE_SKYPILOT_DIR;
const char* const kBuiltSoabi = CORVANE_SKYPILOT_SOABI;

}  // namespace corvane::orchestrator_plugin
