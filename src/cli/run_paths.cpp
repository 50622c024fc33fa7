#include "cli/run_paths.hpp"

#include "cli/frontend.hpp"
#include "environment/config.hpp"

namespace corvane::cli {

std::string checkpoint_dir(const Context& ctx, std::string_view fallback) {
  if (auto dir = ctx.text("checkpoint_dir")) return *dir;
  const environment::ConfigView paths = environment::section(environment::ConfigView(ctx.config()), "paths");
  return environment::get_text(paths, "checkpoint_dir", fallback, environment::Empty::as_absent);
}

}  // namespace corvane::cli
