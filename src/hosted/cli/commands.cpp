#include "hosted/cli/commands.hpp"

#include <signal.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <ostream>

#include "cli/frontend.hpp"
#include "common/numbers.hpp"
#include "hosted/connect.hpp"
#include "hosted/telemetry.hpp"

namespace corvane::hosted {

namespace {

using common::Json;

// The stop event of the running monitor, for the signal handler.
std::atomic<StopEvent*> active_stop{nullptr};

extern "C" void stop_on_signal(int) {
  if (StopEvent* stop = active_stop.load()) stop->set();
}

// Installs stop_on_signal for SIGINT and SIGTERM on construction; puts the previous
// dispositions back on destruction.
class SignalStop {
 public:
  explicit SignalStop(StopEvent& stop) {
    active_stop.store(&stop);
    struct sigaction action {};
    action.sa_handler = &stop_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
  }
  ~SignalStop() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    active_stop.store(nullptr);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

std::string damaged_record_line(const std::string& path) {
  return "Error: the cluster record " + path + " is damaged; run `corvane connect` again\n";
}

struct StreamSettings {
  std::string api_url;  // override; empty: the record's, else the credentials'
  std::string node_id;  // empty: detect_node_id()
  double sample_interval = 15.0;
  double flush_interval = 30.0;
};

int stream_telemetry(cli::Context& ctx, const StreamSettings& settings) {
  for (const auto& [option, value] : {std::pair{"--sample-interval", settings.sample_interval},
                                      std::pair{"--flush-interval", settings.flush_interval}}) {
    if (!std::isfinite(value) || value <= 0) {
      ctx.err() << "Error: " << option << " must be a positive number of seconds\n";
      return 2;
    }
  }
  const std::string record_path = hosted_paths().cluster_record_file.string();
  std::optional<Json> record;
  try {
    record = load_cluster_record();
  } catch (const ClusterRecordError&) {
    ctx.err() << damaged_record_line(record_path);
    return 1;
  }
  if (!record) {
    ctx.err() << "Error: no cluster registered on this host. Run `corvane connect` first.\n";
    return 1;
  }
  const std::optional<std::string> cluster_id = record_cluster_id(*record);
  if (!cluster_id) {
    ctx.err() << damaged_record_line(record_path);
    return 1;
  }
  Credentials loaded;
  try {
    loaded = load_credentials();
  } catch (const MissingCredentials& e) {
    ctx.err() << "Error: " << e.what() << "\n";
    return 1;
  }
  Credentials creds{.api_url = loaded.api_url, .token = loaded.token};
  if (!settings.api_url.empty()) {
    creds.api_url = settings.api_url;
  } else if (const auto it = record->find("api_url");
             it != record->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    creds.api_url = it->get<std::string>();
  }

  HostedTelemetryReporter reporter(
      *cluster_id,
      ReporterOptions{.creds = creds,
                      .node_id = settings.node_id.empty() ? std::nullopt : std::optional(settings.node_id)});
  StopEvent stop;
  std::exception_ptr failure;
  {
    SignalStop signals(stop);
    ctx.out() << "Streaming telemetry for " << *cluster_id
              << " (node=" << (reporter.node_id().empty() ? std::string("-") : reporter.node_id()) << ") to "
              << creds.api_url << " (sample " << common::float_repr(settings.sample_interval) << "s / flush "
              << common::float_repr(settings.flush_interval) << "s). Ctrl-C to stop." << std::endl;
    try {
      run_reporter_loop(reporter, stop,
                        {.sample_interval = settings.sample_interval, .flush_interval = settings.flush_interval},
                        ctx.err());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  try {
    reporter.flush();
  } catch (...) {
    // The last upload is best effort.
  }
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace

int cmd_monitor(cli::Context& ctx) {
  return stream_telemetry(ctx, {.api_url = ctx.text("api_url").value_or(""),
                                .node_id = ctx.text("node_id").value_or(""),
                                .sample_interval = ctx.real("sample_interval").value_or(15.0),
                                .flush_interval = ctx.real("flush_interval").value_or(30.0)});
}

int cmd_agent(cli::Context& ctx) {
  return stream_telemetry(ctx, {.api_url = ctx.text("collector").value_or(""),
                                .node_id = ctx.text("node_id").value_or("")});
}

void add_commands(cli::FrontEnd& frontend) {
  frontend.add_command("monitor", "Stream per-GPU telemetry to the hosted dashboard (run after connect)")
      .option("--api-url", {.help = "Backend URL override", .default_value = ""})
      .option("--node-id", {.help = "Node identifier stamped on samples (default: short hostname; set "
                                    "CORVANE_NODE_ID to override globally)",
                            .default_value = ""})
      .option("--sample-interval", {.help = "Seconds between GPU telemetry snapshots (default 15)",
                                    .type = cli::ValueType::real,
                                    .default_value = "15.0"})
      .option("--flush-interval", {.help = "Seconds between batch uploads to the backend (default 30)",
                                   .type = cli::ValueType::real,
                                   .default_value = "30.0"})
      .handler(cmd_monitor);
  frontend
      .add_command("agent",
                   "Run the node agent: stream this host's GPU telemetry to the collector (what the installed "
                   "agent service starts)")
      .option("--collector", {.help = "Collector (hosted backend) URL", .default_value = ""})
      .option("--node-id", {.help = "Node identifier stamped on samples (default: CORVANE_NODE_ID, else the "
                                    "short hostname)",
                            .default_value = ""})
      .handler(cmd_agent);
}

}  // namespace corvane::hosted
