#include "providers/builtin/builtin.hpp"

#include "providers/base/registry.hpp"
#include "providers/kestrane/kestrane.hpp"
#include "providers/vast/vast.hpp"

namespace corvane::providers {

void register_builtin_providers() {
  // Detection order: providers that recognise their own machines first.
  register_provider<vast::VastProvider>();
  register_provider<kestrane::KestraneProvider>();
}

}  // namespace corvane::providers
