#pragma once

namespace corvane::orchestrator_plugin_test {

// The plug-in package this build assembled and the interpreter ABI its modules were built for.
// They are compiled into their own small object, so that every other test object is the same in
// any checkout and the compiler cache serves it.
extern const char* const kSkypilotDir;
extern const char* const kSkypilotSoabi;

}  // namespace corvane::orchestrator_plugin_test
