/*
 * Connects the `optimize` subcommand to the script analysis and the trust registry. Registration
 * hands the handler to the front end; when invoked, the handler analyses the script, opens the
 * registry, runs the full optimisation and prints the result as JSON or as numbered text.
 * Exceptions derived from std::exception become a failure status at this boundary.
 */
#include "integrations/cli/commands.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "integrations/optimizer.hpp"
#include "registry/registry.hpp"

namespace corvane::integrations {

namespace {

using common::Json;

// Shown as the command's footer. It repeats details of the analysis in prose, such as the CPU
// budget, so a change there needs a matching change here.
constexpr const char* kOptimizeHelp =
    "Reads SCRIPT as text (it is never run) and looks for idle sleeps, OMP_NUM_THREADS above a "
    "32-CPU budget, no checkpointing or bf16 markers, and explicit GPU device lists; the trust "
    "registry adds advice on low-trust nodes and a failed latest job. Each suggestion carries an "
    "estimate of the GPU hours it saves. The run is recorded in the trust registry.\n"
    "Exit status: 0 when the script was analysed (advice is not a failure), 1 on an error, 2 for usage errors.";

// Expects every key read here to be present with the right type: operator[] on a const Json does
// not insert a missing member, and get() throws on a mismatch.
void show(const Json& result, std::ostream& out) {
  out << result["summary"].get<std::string>() << "\n";
  std::size_t index = 0;
  for (const Json& suggestion : result["suggestions"]) {
    out << "\n"
        << ++index << ". " << suggestion["title"].get<std::string>() << "\n"
        << "   Estimated GPU hours saved: " << common::float_repr(suggestion["estimated_gpu_hours_saved"].get<double>())
        << "\n"
        << "   Category: " << suggestion["category"].get<std::string>() << "\n"
        << "   " << suggestion["detail"].get<std::string>() << "\n";
  }
}

common::ExitStatus cmd_optimize(cli::Context& ctx) {
  const std::string script = ctx.text("script").value_or("");
  try {
    // The script is read before the registry is opened, so an unreadable one records nothing
    // and creates no registry.
    (void)analyze_script(script);
    // Opened only once the analysis above has succeeded; moving it up would let a bad script path
    // leave a registry behind.
    registry::TrustRegistry trust(ctx.registry_path());
    // Takes the script again, not the earlier result, which served only as a check.
    const Json result = optimize_target(script, trust);
    if (ctx.flag("json")) {
      ctx.out() << common::output_json(result) << "\n";
    } else {
      show(result, ctx.out());
    }
    return common::kExitOk;
  } catch (const std::exception& e) {
    // Also reached when opening the registry or printing throws, so those errors are reported the
    // same way as an unreadable script.
    return cli::failure(ctx, e.what());
  }
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& optimize = frontend.add_command("optimize", "Suggest GPU-hour savings for a training launch script");
  optimize.footer(kOptimizeHelp);
  optimize.positional("script", {.help = "Launch script (shell, batch script or training program source)"})
      .flag("--json", "Print the result (target, summary, suggestions) as JSON")
      .handler(cmd_optimize);
}

}  // namespace corvane::integrations
