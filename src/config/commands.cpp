#include "config/commands.hpp"

#include <iostream>

#include "cli/frontend.hpp"
#include "config/credentials.hpp"

namespace corvane::config {

namespace {

int handle_set(cli::Context& ctx) {
  // Words after the provider would be a key typed on the command line (and so in the shell
  // history and the process list): refuse them without repeating them.
  if (!ctx.texts("unexpected").empty()) {
    ctx.err() << "Error: the API key is never taken from the command line; pipe it on standard input "
                 "or enter it at the prompt\n";
    return 2;
  }
  const std::string provider = ctx.text("provider").value_or("");
  if (&ctx.in() == &std::cin) return cmd_credentials_set_stdin(provider, ctx.out(), ctx.err());
  return cmd_credentials_set(provider, ctx.in(), ctx.out(), ctx.err());
}

int handle_list(cli::Context& ctx) { return cmd_credentials_list(ctx.out(), ctx.err()); }

}  // namespace

void add_subcommands(cli::FrontEnd& frontend) {
  auto& group = frontend.add_command("credentials", "Store and list GPU provider API keys");
  group
      .add_command("set",
                   "Store a provider's API key, read from standard input (or prompted for without echo on a "
                   "terminal), in ~/.corvane/credentials.yaml")
      .positional("provider", {.help = "Provider name, e.g. kestrane"})
      .positional("unexpected", {.help = "Refused: the key is never read from the command line",
                                 .required = false,
                                 .many = true})
      .handler(handle_set);
  group.add_command("list", "List provider API keys from the environment and the key file, redacted")
      .handler(handle_list);
}

}  // namespace corvane::config
