#pragma once
// A target's invariants: a broken one ends the run as a crash, which libFuzzer keeps with its
// input.
#include <cstdlib>

namespace corvane::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace corvane::fuzz
