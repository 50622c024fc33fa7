/*
 * Defines macro-supplied strings; the header's extern gives these constants external linkage.
 */
#include "built_paths.hpp"

namespace corvane::orchestrator_plugin_test {

const char* const kSkypilotDir = CORVANE_SKYPILOT_DIR;
const char* const kSkypilotSoabi = CORVANE_SKYPILOT_SOABI;

}  // namespace corvane::orchestrator_plugin_test
