#include "exporter/cli/commands.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "cli/frontend.hpp"
#include "common/failure.hpp"
#include "common/files.hpp"
#include "common/stop_signals.hpp"
#include "common/text.hpp"
#include "exporter/prometheus_exposition.hpp"
#include "exporter/server.hpp"
#include "fleet/cli/registry_access.hpp"
#include "net/http.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter {

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 9464;
constexpr const char* kTokenVariable = "CORVANE_METRICS_TOKEN";

constexpr const char* kServeHelp =
    "Serves the trust registry (--registry) as Prometheus metrics: GET /metrics answers with the node, check, "
    "fleet, recovery and monitoring metrics as they stand at the scrape (what changed since the last scrape is "
    "rendered anew), GET /healthz answers \"ok\". Labels cluster and scheduler come from cluster.name and "
    "cluster.scheduler in --config. When another file is moved to the registry's path (a restore), scrapes serve "
    "that file; while no file is there, they fail with status 500.\n"
    "The default address is 127.0.0.1:9464. /metrics asks for \"Authorization: Bearer TOKEN\" when a token is set: "
    "from the first line of --token-file, else from $CORVANE_METRICS_TOKEN (never on the command line). Without a "
    "token the endpoint is open; a warning is printed when it listens beyond loopback.\n"
    "Runs until Ctrl-C, SIGTERM or SIGHUP.\n"
    "Exit status: 0 after a signal, 1 when the address cannot be used or the token file cannot be read.";

// A token is a line of text; a file much larger than that is not a token file.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The token from the file (surrounding white space removed), else from the environment. The
// file must be a regular file (a FIFO would hang the start, a device hand over gigabytes).
std::string read_token(const std::optional<std::string>& token_file) {
  if (token_file) {
    std::string content;
    try {
      content = common::read_regular_file(*token_file, kMaxTokenFileBytes);
    } catch (const common::FileReadError& e) {
      // "cannot read FILE: reason" as "cannot read the token file FILE: reason".
      std::string reason = e.what();
      if (reason.starts_with("cannot read ")) reason.erase(0, 12);
      throw std::runtime_error("cannot read the token file " + reason);
    }
    std::string token = common::strip(content);
    if (token.empty()) throw std::runtime_error("the token file " + *token_file + " is empty");
    if (token.find_first_of("\r\n") != std::string::npos) {
      throw std::runtime_error("the token file " + *token_file + " holds more than one line");
    }
    return token;
  }
  const char* value = std::getenv(kTokenVariable);
  return value != nullptr ? common::strip(value) : std::string();
}

// A serving process renders texts as large as the fleet's exposition again and again, on
// whichever worker thread the scrape came to: such buffers are mapped for themselves (and given
// back whole when freed) instead of staying in the heap of each thread that once held one.
void keep_large_buffers_apart() {
  constexpr int kMappedFrom = 256 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMappedFrom);
}

common::ExitStatus cmd_metrics_serve(cli::Context& ctx) {
  // Blocked before the server's threads start, so that they inherit the block and this thread
  // takes the stop signals (a hung-up terminal's among them); a repeated one while the server
  // stops changes nothing.
  common::StopSignals stop_signals(common::StopSignals::Afterwards::ignore);
  try {
    keep_large_buffers_apart();
    const std::string host = ctx.text("host").value_or(kDefaultHost);
    const int64_t port = ctx.integer("port").value_or(kDefaultPort);
    if (port < 0 || port > 65535) {
      return cli::failure(ctx, "--port must be from 0 to 65535, not " + std::to_string(port));
    }
    const std::string token = read_token(ctx.text("token_file"));
    // Like the reading commands: a mistyped --registry is an error, not a new empty fleet. A file
    // moved over it later (a restore) is opened the same way.
    auto source = std::make_shared<ServedRegistry>([&ctx] { return fleet::open_existing_registry(ctx); },
                                                   [&ctx](const std::vector<registry::UnreadableNode>& nodes) {
                                                     fleet::warn_unreadable(ctx, nodes, "left out of the metrics");
                                                   });
    ScrapegateServer server(source, ctx.config(), host, static_cast<int>(port), token);
    if (token.empty() && !http::is_loopback_host(host)) {
      common::report_warning(ctx.err(), "serving metrics without a token on " +
                                            (host.empty() ? std::string("every interface") : host) +
                                            "; anyone who can reach it can read the fleet's history (set " +
                                            kTokenVariable + " or --token-file)");
    }
    try {
      server.start();
    } catch (const std::system_error& e) {
      return cli::failure(ctx, e.what());
    }
    const std::string shown_host = host.empty() ? "0.0.0.0" : host;
    ctx.out() << "Serving metrics on http://" << shown_host << ":" << server.port() << "/metrics"
              << (token.empty() ? " (no token)" : " (bearer token required)") << "\n";
    ctx.out().flush();
    while (stop_signals.next(-1, -1) == 0) {
    }
    server.stop();
    ctx.out() << "Stopped.\n";
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  cli::Command& group = frontend.add_command("metrics", "Fleet metrics endpoint over the trust history");
  cli::Command& serve = group.add_command("serve", "Serve the trust history as Prometheus metrics over HTTP");
  serve
      .option(
          "--host",
          {.help = "Address to listen on (\"\" for every interface)", .default_value = kDefaultHost, .metavar = "HOST"})
      .option("--port", {.help = "TCP port (0 picks a free one)",
                         .type = cli::ValueType::integer,
                         .default_value = std::to_string(kDefaultPort),
                         .metavar = "PORT"})
      .option("--token-file", {.help = "File whose content is the bearer token for /metrics", .metavar = "FILE"})
      .handler(cmd_metrics_serve);
  serve.footer(kServeHelp);
}

}  // namespace corvane::exporter
