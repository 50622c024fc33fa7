/*
 * Registers the console command and, when it is invoked, turns its arguments into either printed
 * text or a full-screen session. The pillar is checked before either path starts, and the
 * handler's result is the exit status.
 */
#include "console/cli/commands.hpp"
#include "common/terminal.hpp"

#include <exception>
#include <string>

#include "cli/frontend.hpp"
#include "console/fullscreen.hpp"
#include "console/scenes.hpp"
#include "console/snapshot.hpp"

namespace corvane::console {

namespace {

constexpr const char* kDescription = "Walk through qualification, monitoring and trust memory in an operator console";
constexpr const char* kFooter =
    "Opens a full-screen console on the chosen pillar: 1/2/3 or Tab and Shift-Tab switch pillars, r replays the "
    "transcript, q quits; Enter runs the command line, which only selects scenes (test, launch, node, trust, "
    "replay, help, quit). The console needs a terminal of at least 120 columns by 34 rows.\n"
    "--snapshot prints the pillar as plain text instead.\n"
    "Exit status: 0 when the console is left, 130 or 143 when it is interrupted or terminated, 1 on an "
    "error (no terminal, for one), 2 for an unknown pillar.";

// The empty check puts the separator before later keys only: keys a and b give 'a', 'b'.
std::string quoted_pillars() {
  std::string out;
  for (const auto& key : STEP_ORDER) out += (out.empty() ? "'" : ", '") + key + "'";
  return out;
}

common::ExitStatus cmd_console(cli::Context& ctx) {
  const std::string pillar = ctx.text("pillar").value_or(std::string(kDefaultStep));
  // Must precede both paths: run_console would throw on an unknown pillar, giving a general
  // failure instead of a usage error.
  if (!STEPS.contains(pillar)) {
    return cli::usage_error(ctx, "pillar takes one of " + quoted_pillars() + "; got '" + pillar + "'");
  }
  if (ctx.flag("snapshot")) {
    ctx.out() << snapshot_text(pillar) << "\n";
    return common::kExitOk;
  }
  try {
    // run_console flushes only C stdio, so text pending in this stream is pushed out before the
    // screen opens.
    ctx.out().flush();
    return run_console(pillar);
  } catch (const std::exception& e) {
    // Unwinding has already left full-screen mode, so the message appears on the normal terminal.
    return cli::failure(ctx, e.what());
  }
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& console = frontend.add_command("console", kDescription);
  console.footer(kFooter);
  // The default named in this help text is a literal; keep it in step with kDefaultStep.
  console.positional("pillar", {.help = "Pillar to open: testing (default), monitoring or trust", .required = false})
      .flag("--snapshot", "Print the pillar as plain text instead of opening the full-screen console")
      .handler(cmd_console);
}

}  // namespace corvane::console
