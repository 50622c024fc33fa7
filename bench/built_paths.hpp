#pragma once

namespace corvane::bench {

// The helper programs this build made for the benchmarks. They are compiled into their own small
// object, so that every benchmark object is the same in any checkout and the compiler cache
// serves it.
extern const char* const kStartupFloorProgram;
extern const char* const kStartupStaticFloorProgram;  // the same, linked statically
extern const char* const kFleetPassProbe;

}  // namespace corvane::bench
