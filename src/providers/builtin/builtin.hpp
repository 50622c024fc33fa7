#pragma once
// The providers the front end offers. They are registered in the order of the list in
// builtin.cpp, which is also the order of environment detection: the first provider whose
// detect() claims the host names it.
namespace corvane::providers {

// Registers every built-in provider with the process-wide registry; calling it again
// changes nothing.
void register_builtin_providers();

}  // namespace corvane::providers
