#pragma once

namespace corvane::exporter {

// Where this build put the listener module, for a program run from the build tree. It is compiled
// into its own small object, so that every other object of the library is the same in any
// checkout and the compiler cache serves it.
extern const char* const kListenerBuiltPath;

}  // namespace corvane::exporter
