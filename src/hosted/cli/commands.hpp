#pragma once
// The hosted-service commands of the front end.
#include "common/exit_status.hpp"

namespace corvane::cli {
class FrontEnd;
class Context;
}  // namespace corvane::cli

namespace corvane::hosted {

// Adds `connect`, `monitor`, `disconnect` and `agent` to the front end.
void add_commands(cli::FrontEnd& frontend);

// `corvane connect`: registers this cluster with the hosted service and keeps the cluster
// record. 0 on success and with --local-only; 1 after reporting the failure otherwise.
common::ExitStatus cmd_connect(cli::Context& ctx);
// `corvane disconnect`: marks the cluster terminated on the service, then removes the record.
common::ExitStatus cmd_disconnect(cli::Context& ctx);
// `corvane monitor`: streams this host's GPU telemetry for the connected cluster until SIGINT
// or SIGTERM. 0 after such a stop; 1 without a usable cluster record or token; 2 for an
// interval that is not a positive number.
common::ExitStatus cmd_monitor(cli::Context& ctx);
// `corvane agent --collector URL --node-id ID`: the same loop, as the node agent's service runs it.
common::ExitStatus cmd_agent(cli::Context& ctx);

}  // namespace corvane::hosted
