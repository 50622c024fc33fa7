#pragma once

namespace corvane::orchestrator_plugin {

// The plug-in package this build assembled and the interpreter ABI its modules were built for.
// They are compiled into their own small object, so that every other object of the library is the
// same in any checkout and the compiler cache serves it.
extern const char* const kBuiltPackageDir;
extern const char* const kBuiltSoabi;

}  // namespace corvane::orchestrator_plugin
