/*
 * Settles the checkpoint directory and builds the error for a configuration file that lacks the
 * cluster section.
 */
#include "cli/run_paths.hpp"

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "environment/config.hpp"

namespace corvane::cli {

std::string checkpoint_dir(const Context& ctx, std::string_view fallback) {
  // Returning here leaves the configuration unread, so a malformed `paths` section raises no error
  // when the option is given.
  if (auto dir = ctx.text("checkpoint_dir")) return *dir;
  const environment::ConfigView paths = environment::section(environment::ConfigView(ctx.config()), "paths");
  return environment::get_text(paths, "checkpoint_dir", fallback, environment::Empty::as_absent);
}

std::string checkpoint_dir(const Context& ctx) { return checkpoint_dir(ctx, environment::kDefaultCheckpointDir); }

std::optional<common::Failure> missing_cluster_error(const Context& ctx) {
  if (!ctx.config_path()) return std::nullopt;
  const common::Json& config = ctx.config();
  // A file whose top level is not a map is reported as lacking the key too; the type test comes
  // first so that contains is asked of a map only.
  if (config.is_object() && config.contains("cluster")) return std::nullopt;
  return common::Failure("missing required configuration key: cluster",
                         {.hint = "Write it in the configuration file (--config), e.g.:\n"
                                  "  cluster:\n"
                                  "    name: my-cluster\n"
                                  "    expected_gpu_count: 8\n"});
}

}  // namespace corvane::cli
