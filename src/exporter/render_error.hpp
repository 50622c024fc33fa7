#pragma once
// The one error of a render, and what a render reads: the trust history as a source.
#include <stdexcept>

#include "registry/sources.hpp"

namespace corvane::exporter {

// A render that cannot go on: a value of the wrong kind, or a configuration that is not a map.
struct RenderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the renderer reads of the trust history, and the registry as such a source (the one
// adapter, shared with the fleet reports).
using registry::MetricsSource;
using registry::RegistrySource;

}  // namespace corvane::exporter
