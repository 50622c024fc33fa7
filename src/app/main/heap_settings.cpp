// The program's heap settings (common/heap.hpp says why), made before anything else allocates:
// priority 101 is the first one open to programs, shared with warm_start, and the two may run in
// either order.
#include "common/heap.hpp"

namespace {

__attribute__((constructor(101))) void heap_settings() { corvane::common::apply_program_heap_settings(); }

}  // namespace
