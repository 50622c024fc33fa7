#include "providers/builtin/builtin.hpp"

#include "providers/base/registry.hpp"
#include "providers/ferolin/ferolin.hpp"
#include "providers/kestrane/kestrane.hpp"
#include "providers/quandrel/quandrel.hpp"
#include "providers/skypilot/skypilot.hpp"
#include "providers/vast/vast.hpp"
#include "providers/zelvora/zelvora.hpp"

namespace corvane::providers {

void register_builtin_providers() {
  // Detection order. vast, zelvora and ferolin recognise their own machines, skypilot a task
  // of the orchestrator (SKYPILOT_CLUSTER_NAME); kestrane and quandrel never claim a host.
  register_provider<vast::VastProvider>();
  register_provider<kestrane::KestraneProvider>();
  register_provider<zelvora::ZelvoraProvider>();
  register_provider<ferolin::FerolinProvider>();
  register_provider<quandrel::QuandrelProvider>();
  register_provider<skypilot::SkyPilotProvider>();
}

}  // namespace corvane::providers
