/*
 * Supplies the fixed defaults for SSH-reached clusters without a scheduler: checkpoints under
 * /mnt/checkpoints and logins as ubuntu, whatever the host or environment says.
 */
#include "providers/quandrel/quandrel.hpp"

namespace corvane::providers::quandrel {

ProviderProfile QuandrelProvider::default_profile() const {
  return ProviderProfile{.checkpoint_dir = "/mnt/checkpoints",
                         .scheduler = "none",
                         .remote_mode = "ssh",
                         .ssh_user = "ubuntu",
                         .notes = "Multi-node SSH-managed cluster profile for providers without Slurm access."};
}

}  // namespace corvane::providers::quandrel
