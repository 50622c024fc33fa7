#pragma once
// The quandrel profile: multi-node clusters reached over SSH without a scheduler, from
// providers that give no Slurm access. It names the provider and its profile; everything else
// is the provider base's default (no API, no detection, no bootstrap overrides).
#include <string>

#include "providers/base/provider.hpp"

namespace corvane::providers::quandrel {

class QuandrelProvider : public Provider {
 public:
  std::string name() const override { return "quandrel"; }
  ProviderProfile default_profile() const override;
};

}  // namespace corvane::providers::quandrel
