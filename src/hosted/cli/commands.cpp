/*
 * Turns parsed command-line options into calls on the hosted client and the telemetry reporter,
 * and their outcome into an exit status. The cluster record is the state the commands share
 * between runs: connect writes it, monitor and disconnect read it back, and disconnect removes it.
 * monitor and agent both end in stream_until_signal, which owns the sampling loop and the last
 * upload; agent goes there directly as a node when it has a token file, and by monitor's route
 * otherwise. Some helpers throw cli::Failure or cli::UsageError, while errors caught on the spot
 * are returned through cli::failure.
 */
#include "hosted/cli/commands.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "cli/frontend.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/private_file.hpp"
#include "common/stop_signals.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "hosted/connect.hpp"
#include "hosted/telemetry.hpp"

namespace corvane::hosted {

namespace {

using common::Json;

// Builds the exception and leaves the throw to read_record, which uses it both for a file that
// cannot be loaded and for one that loads but yields no cluster id.
cli::Failure damaged_record(const std::string& path) {
  return cli::Failure("the cluster record " + path + " is damaged; run `corvane connect` again");
}

// A node token is one short line; anything much larger is not one.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

constexpr const char* kSwitchedOff = "hosted traffic is switched off (CORVANE_HOSTED_ENABLED); nothing was sent";

constexpr const char* kLocalOnly =
    "Local-only mode, corvane will not phone home.\n"
    "Run the existing local dashboard with `corvane dashboard serve`\n"
    "and use `corvane` CLI commands locally as usual.\n"
    "Set CORVANE_HOSTED_ENABLED=1 later to opt back in.\n";

// The service address saved in the cluster record ("" when it holds none).
std::string record_api_url(const Json& record) {
  // A missing key and a value that is not a string both give "", which callers take as "keep the
  // address of the credentials".
  const auto it = record.find("api_url");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the id beside the record it came from, so a caller that holds this value has no missing id
// left to handle.
struct RecordRead {
  std::string cluster_id;
  Json record;
};

// The record and its cluster id. Throws cli::Failure with `no_record` when there is none, and
// one naming the file when it is damaged.
RecordRead read_record(const char* no_record) {
  // Taken before the try so that both reports of damage can name the file.
  const std::string path = hosted_paths().cluster_record_file.string();
  std::optional<Json> record;
  try {
    // Three outcomes are kept apart: ClusterRecordError means damage, an empty optional means no
    // record and gets the caller's own text, and a loaded record must still yield an id below.
    record = load_cluster_record();
  } catch (const ClusterRecordError&) {
    throw damaged_record(path);
  }
  if (!record) throw cli::Failure(no_record);
  std::optional<std::string> id = record_cluster_id(*record);
  if (!id) throw damaged_record(path);
  // The id is a string of its own, so moving the record out does not disturb it.
  return RecordRead{.cluster_id = std::move(*id), .record = std::move(*record)};
}

// The failure of a request to the service; what the service or the network said is outside
// text, cleaned where the failure is written.
common::ExitStatus request_failed(cli::Context& ctx, const std::string& api_url) {
  // Call this only from inside a catch handler: the bare throw rethrows the exception being
  // handled, so one list of handlers serves both connect and disconnect. With no exception in
  // flight it would end the program through std::terminate. An exception of a type not listed
  // passes through to the caller.
  try {
    throw;
  } catch (const CorvaneApiError& e) {
    // The text already starts with "corvane API" and the status, so no address is put in front as
    // in the other two cases.
    return cli::failure(ctx, e.what());
  } catch (const TransportError& e) {
    return cli::failure(ctx, "could not reach " + api_url + ": " + e.what());
  } catch (const AnswerError& e) {
    return cli::failure(ctx, "no usable answer from " + api_url + ": " + e.what());
  }
}

struct StreamSettings {
  std::string api_url;  // override; empty: the record's, else the credentials'
  std::string node_id;  // empty: detect_node_id()
  // The defaults of 15 and 30 seconds also stand in the handlers' value_or calls and, as text, in
  // the option tables; change them together.
  double sample_interval = 15.0;
  double flush_interval = 30.0;
};

// Throws cli::UsageError when an interval is not a positive number of seconds.
void check_intervals(const LoopOptions& loop) {
  // Each value travels with its option name so the message can name the one at fault. When both
  // are bad, --sample-interval is reported.
  for (const auto& [option, value] :
       {std::pair{"--sample-interval", loop.sample_interval}, std::pair{"--flush-interval", loop.flush_interval}}) {
    // The isfinite test is needed beside the comparison: NaN compares false with 0 and infinity is
    // above it, so `value <= 0` alone would accept both. 0.5 passes; 0, -1, inf and nan are
    // refused.
    if (!std::isfinite(value) || value <= 0) {
      throw cli::UsageError(std::string(option) + " must be a positive number of seconds");
    }
  }
}

// Prints `intro`, then samples and uploads until SIGINT or SIGTERM, and uploads once more.
common::ExitStatus stream_until_signal(cli::Context& ctx, HostedTelemetryReporter& reporter, const LoopOptions& loop,
                                       const std::string& intro) {
  // Declared outside the block below so that it outlives the signal guard that is given a
  // reference to it.
  StopEvent stop;
  // Holds an exception of the loop until the last upload has been tried; letting it escape at once
  // would skip that upload.
  std::exception_ptr failure;
  {
    // SIGINT and SIGTERM; a stop signal after them (during the last upload) takes its usual course.
    common::StopOnSignals signals(stop, common::StopSignals::Afterwards::usual, common::StopSignals::set(false));
    // Printed once the guard exists, so a Ctrl-C in reply to this line already gets the orderly
    // stop. std::endl flushes it before the loop starts waiting; otherwise it could sit in the
    // buffer while the command runs.
    ctx.out() << intro << " (sample " << common::float_repr(loop.sample_interval) << "s / flush "
              << common::float_repr(loop.flush_interval) << "s). Ctrl-C to stop." << std::endl;
    try {
      run_reporter_loop(reporter, stop, loop, ctx.err());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  try {
    // Runs whether the loop was stopped or threw. Its own exception is dropped so that it neither
    // replaces the one kept in `failure` nor turns an orderly stop into an error.
    reporter.flush();
  } catch (...) {
    // The last upload is best effort.
  }
  if (failure) std::rethrow_exception(failure);
  return common::kExitOk;
}

// The intervals are checked before any file is read, so a bad interval is reported as a usage
// error even on a host with no cluster record. The record comes next and the credentials last, so
// a host lacking both is told to connect first.
common::ExitStatus stream_telemetry(cli::Context& ctx, const StreamSettings& settings) {
  const LoopOptions loop{.sample_interval = settings.sample_interval, .flush_interval = settings.flush_interval};
  check_intervals(loop);
  const RecordRead read = read_record("no cluster registered on this host. Run `corvane connect` first.");
  const std::string& cluster_id = read.cluster_id;
  const Json& record = read.record;
  Credentials loaded;
  try {
    // Needed even when the address is overridden, because the token comes from nowhere else on
    // this route.
    loaded = load_credentials();
  } catch (const MissingCredentials& e) {
    return cli::failure(ctx, e.what());
  }
  Credentials creds{.api_url = loaded.api_url, .token = loaded.token};
  // Example: with --api-url A, record address B and credentials address C, A is used; without the
  // option B; and when the record holds no usable address, C stays in place.
  if (!settings.api_url.empty()) {
    creds.api_url = settings.api_url;
  } else if (const std::string recorded = record_api_url(record); !recorded.empty()) {
    creds.api_url = recorded;
  }

  // An empty node id becomes nullopt, which leaves the choice to the reporter; passing "" on would
  // count as a given id.
  HostedTelemetryReporter reporter(
      cluster_id,
      ReporterOptions{.creds = creds,
                      .node_id = settings.node_id.empty() ? std::nullopt : std::optional(settings.node_id)});
  // The node is read back from the reporter because the settings may have left it open. The
  // address shown is the one chosen above, not necessarily the one in the credentials.
  return stream_until_signal(ctx, reporter, loop,
                             "Streaming telemetry for " + common::terminal_text(cluster_id) +
                                 " (node=" + (reporter.node_id().empty() ? std::string("-") : reporter.node_id()) +
                                 ") to " + creds.api_url);
}

}  // namespace

// --local-only is answered before any token is looked up, so it works on a host without
// credentials. After that, the checks that can fail locally (token, switch, record path, metadata)
// stand before the request, because once the service has answered the cluster exists there and an
// early return would leave it without a record here.
common::ExitStatus cmd_connect(cli::Context& ctx) {
  if (ctx.flag("local_only")) {
    ctx.out() << kLocalOnly;
    return common::kExitOk;
  }
  const std::string token = ctx.text("token").value_or("");
  const std::string api_url = ctx.text("api_url").value_or("");
  Credentials creds;
  // A token given as an option is enough by itself: stored credentials are not loaded, so their
  // address plays no part and the choice is --api-url or the default. Without the option,
  // --api-url replaces only the stored address and the stored token is kept.
  if (!token.empty()) {
    creds = {.api_url = api_url.empty() ? std::string(kDefaultApiUrl) : api_url, .token = token};
  } else {
    try {
      creds = load_credentials();
    } catch (const MissingCredentials& e) {
      return cli::failure(ctx, e.what());
    }
    if (!api_url.empty()) creds.api_url = api_url;
  }
  // request() sends nothing and returns an empty map while the switch is off, which would surface
  // further down as an answer without an id. Testing here gives the real reason.
  if (hosted_disabled()) return cli::failure(ctx, kSwitchedOff);
  // A record that could not be written after the service registered the cluster would leave it
  // registered and unknown here: refuse an unsafe record path (a link to another user's file,
  // a FIFO) before anything is sent.
  try {
    (void)common::write_target(hosted_paths().cluster_record_file);
  } catch (const common::FileWriteError& e) {
    return cli::failure(ctx, e.what());
  }
  // value_or evaluates its argument first, so detect_source() runs even when --source is given.
  // The name and the GPU count below are detected only when they are needed.
  const std::string source = ctx.text("source").value_or(detect_source());
  std::string name = ctx.text("name").value_or("");
  if (name.empty()) name = detect_name();
  // --gpu-count has no default in its table entry, so has() can tell an explicit 0 from an omitted
  // option, and the 0 is sent as given.
  const std::int64_t gpu_count = ctx.has("gpu_count") ? *ctx.integer("gpu_count") : detect_gpu_count();

  Json metadata = Json::object();
  for (const std::string& item : ctx.texts("metadata")) {
    // Only the first '=' splits, so "image=a=b" gives key "image" and value "a=b", and "zone="
    // gives an empty value. Spaces around both parts are dropped, and a repeated key keeps its
    // last value.
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return cli::failure(ctx, "--metadata '" + item + "' must be key=value");
    metadata[common::strip(item.substr(0, eq))] = common::strip(item.substr(eq + 1));
  }
  const std::string region = ctx.text("region").value_or("");

  std::optional<Json> answer;
  try {
    // The credentials are passed on so that the client uses this token and address instead of
    // loading its own.
    answer = connect_cluster({.source = source,
                              .name = name,
                              .gpu_count = gpu_count,
                              .region = region.empty() ? std::nullopt : std::optional(region),
                              .metadata = metadata},
                             creds);
  } catch (const http::HttpRequestError&) {
    // CorvaneApiError derives from std::runtime_error and not from the HTTP errors, hence two
    // handlers with the same body. request_failed sorts out the exact type by rethrowing.
    return request_failed(ctx, creds.api_url);
  } catch (const CorvaneApiError&) {
    return request_failed(ctx, creds.api_url);
  }
  // The service's JSON null arrives as nullopt; turned back into a null value, it fails the object
  // test below and is reported like any other answer without an id.
  const Json reply = answer.value_or(Json(nullptr));
  // The order of the tests matters: contains() guards the lookup, because operator[] on a const
  // JSON object must not be used with a key that is absent.
  const bool has_id = reply.is_object() && reply.contains("id") && reply["id"].is_string();
  // The id must be a string, while account_email only has to be present, since text_form renders
  // it for output. The id is reported first: {} and {"id": 7} both say "missing id", and {"id":
  // "c1"} says "missing account_email".
  if (!has_id || !reply.contains("account_email")) {
    return cli::failure(ctx,
                        "unexpected answer from " + creds.api_url + ": missing " + (has_id ? "account_email" : "id"));
  }
  const std::string cluster_id = reply["id"].get<std::string>();
  // Saves the address actually used, which disconnect and monitor prefer later over the one in the
  // credentials. The token is not handed over. Success is printed only after this call has
  // returned.
  save_cluster_record(cluster_id, source, name, creds.api_url);

  ctx.out() << "Connected as " << common::terminal_text(cluster_id) << "\n"
            << "  account: " << common::terminal_text(common::text_form(reply["account_email"])) << "\n"
            << "  source:  " << source << "\n"
            << "  name:    " << name << "\n"
            << "  gpus:    " << gpu_count << "\n";
  if (!region.empty()) ctx.out() << "  region:  " << region << "\n";
  return common::kExitOk;
}

// The record is removed only after the request has succeeded. A failed request returns before that
// and leaves the file, so the command can be run again with the same id and address.
common::ExitStatus cmd_disconnect(cli::Context& ctx) {
  const RecordRead read = read_record("no cluster registered on this host");
  const std::string& cluster_id = read.cluster_id;
  Credentials creds;
  try {
    creds = load_credentials();
  } catch (const MissingCredentials& e) {
    return cli::failure(ctx, e.what());
  }
  // The token goes where the cluster was registered, not to whatever the credentials name now.
  if (const std::string recorded = record_api_url(read.record); !recorded.empty()) creds.api_url = recorded;
  // Without this test request() would return an empty map with nothing sent, and the code below
  // would remove the record and report success while the service still counted the cluster as
  // connected.
  if (hosted_disabled()) return cli::failure(ctx, kSwitchedOff);
  try {
    disconnect_cluster(cluster_id, creds);
  } catch (const http::HttpRequestError&) {
    return request_failed(ctx, creds.api_url);
  } catch (const CorvaneApiError&) {
    return request_failed(ctx, creds.api_url);
  }
  // The service has been told; a record that is already gone is no error.
  std::error_code ec;
  // The error_code form does not throw, which lets the code pass over a missing file. Other errors
  // are thrown on, so "Disconnected" is not printed while the record is still in place.
  std::filesystem::remove(hosted_paths().cluster_record_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("cannot remove the cluster record", hosted_paths().cluster_record_file, ec);
  }
  ctx.out() << "Disconnected " << common::terminal_text(cluster_id) << "\n";
  return common::kExitOk;
}

// An omitted option becomes "", which stream_telemetry reads as "use the record's address" or "let
// the reporter pick the node".
common::ExitStatus cmd_monitor(cli::Context& ctx) {
  return stream_telemetry(ctx, {.api_url = ctx.text("api_url").value_or(""),
                                .node_id = ctx.text("node_id").value_or(""),
                                .sample_interval = ctx.real("sample_interval").value_or(15.0),
                                .flush_interval = ctx.real("flush_interval").value_or(30.0)});
}

namespace {

// The node agent's stream: to the collector, as the node, with the node token from its file.
common::ExitStatus stream_node_telemetry(cli::Context& ctx, const std::string& collector, const std::string& node_id,
                                         const std::string& token_file, const LoopOptions& loop) {
  // Neither the cluster record nor the stored credentials are read on this route: everything comes
  // from the arguments and the token file, so it works on a host that never ran connect.
  check_intervals(loop);
  // No default address is put in here, unlike connect; the node token is sent only to a collector
  // that was named.
  if (collector.empty()) {
    return cli::failure(
        ctx, "no collector: give --collector URL (or CORVANE_API_URL, as the agent's environment file does)");
  }
  std::string token;
  try {
    // Stripping lets a file that ends in a newline pass: "abc\n" becomes "abc". The size limit
    // keeps a wrong path from pulling a large file into memory.
    token = common::strip(common::read_regular_file(token_file, kMaxTokenFileBytes));
  } catch (const common::FileReadError& e) {
    return cli::failure(ctx, std::string("cannot read the node token: ") + e.what());
  }
  // After the strip a remaining CR or LF lies inside the text, as in "abc\ndef". The token becomes
  // part of the Authorization header line, where a line break cannot stand.
  if (token.empty() || token.find_first_of("\r\n") != std::string::npos) {
    return cli::failure(
        ctx, "the node token file " + token_file + (token.empty() ? " is empty" : " holds more than one line"));
  }
  // This route is addressed by node, so the cluster id stays empty and node_scoped marks the
  // stream as the node's own.
  HostedTelemetryReporter reporter("",
                                   ReporterOptions{.creds = Credentials{.api_url = collector, .token = token},
                                                   .node_id = node_id.empty() ? std::nullopt : std::optional(node_id),
                                                   .node_scoped = true});
  return stream_until_signal(ctx, reporter, loop,
                             "Streaming telemetry of node " + reporter.node_id() + " to " + collector);
}

// An option that is present but empty counts as not given. That is required because --collector
// and --node-id default to "" in their table entries, which would otherwise hide the variable. A
// variable that is unset and one that is empty give the same result.
std::string option_or_environment(const cli::Context& ctx, std::string_view field, const char* variable) {
  if (auto value = ctx.text(field); value && !value->empty()) return *value;
  const char* set = std::getenv(variable);
  return set ? std::string(set) : std::string();
}

}  // namespace

// The token file alone decides the route, whether it is named by the option or by the environment.
// With one, a collector is required; without one, an empty collector is no error, since
// stream_telemetry then falls back to the record's address.
common::ExitStatus cmd_agent(cli::Context& ctx) {
  const std::string collector = option_or_environment(ctx, "collector", "CORVANE_API_URL");
  const std::string node_id = option_or_environment(ctx, "node_id", "CORVANE_NODE_ID");
  const std::string token_file = option_or_environment(ctx, "token_file", "CORVANE_TOKEN_FILE");
  const LoopOptions loop{.sample_interval = ctx.real("sample_interval").value_or(15.0),
                         .flush_interval = ctx.real("flush_interval").value_or(30.0)};
  if (!token_file.empty()) return stream_node_telemetry(ctx, collector, node_id, token_file, loop);
  return stream_telemetry(ctx, {.api_url = collector,
                                .node_id = node_id,
                                .sample_interval = loop.sample_interval,
                                .flush_interval = loop.flush_interval});
}

// This text repeats variables, the request path and exit statuses by hand, so a change to
// cmd_agent or the helpers it calls has to be carried over here.
constexpr const char* kAgentHelp =
    "Samples this host's GPUs and streams the samples to the collector until SIGINT or SIGTERM. "
    "With a node token file (--token-file, else CORVANE_TOKEN_FILE) it streams as the node: to "
    "COLLECTOR/api/nodes/NODE_ID/telemetry, authenticated by the token read from that file (never "
    "from the command line). This is how the installed corvane-agent.service runs it, with "
    "CORVANE_API_URL, CORVANE_NODE_ID and CORVANE_TOKEN_FILE from /etc/corvane/agent.conf. Without a "
    "token file it streams for the cluster registered with `corvane connect` (its record and token).\n"
    "Exit status: 0 when stopped by a signal, 1 when the token, collector or cluster record is "
    "missing, 2 for usage errors.";

constexpr const char* kConnectHelp =
    "Registers this cluster with the hosted service and keeps its record in ~/.corvane/cluster.json "
    "(mode 0600, never the token). The token comes from --token, else CORVANE_TOKEN or "
    "~/.corvane/credentials. --local-only sends nothing. CORVANE_HOSTED_ENABLED=0 switches hosted "
    "traffic off.\n"
    "Exit status: 0 when the cluster is registered (or with --local-only), 1 when the token is missing, "
    "hosted traffic is off, the record cannot be written or the service refuses or does not answer, 2 for "
    "usage errors.";

constexpr const char* kMonitorHelp =
    "Samples this host's GPUs every --sample-interval seconds and uploads the samples every "
    "--flush-interval seconds for the cluster registered with `corvane connect`, until SIGINT or "
    "SIGTERM.\n"
    "Exit status: 0 when stopped by a signal, 1 when no cluster is registered, the token is missing or "
    "hosted traffic is off, 2 for usage errors.";

constexpr const char* kDisconnectHelp =
    "Marks the cluster of ~/.corvane/cluster.json terminated at the service address saved in that "
    "record, then removes the record.\n"
    "Exit status: 0 when the cluster was marked terminated, 1 when no cluster is registered here, the "
    "token is missing, hosted traffic is off or the service refuses or does not answer, 2 for usage "
    "errors.";

// Handlers look options up by the name without dashes in front and with underscores inside:
// "--api-url" is read as "api_url". Renaming an option here therefore needs the same change in its
// handler, which the compiler cannot check.
void add_commands(cli::FrontEnd& frontend) {
  frontend.add_command("connect", "Register this cluster with the hosted corvane backend")
      .footer(kConnectHelp)
      .option("--token", {.help = "API token (defaults to ~/.corvane/credentials)", .default_value = ""})
      .option("--api-url", {.help = "Backend URL (default " + std::string(kDefaultApiUrl) + ")", .default_value = ""})
      .option("--source",
              {.help = "Cluster source (auto-detected from env if omitted)", .choices = {"slurm", "skypilot", "ssh"}})
      .option("--name", {.help = "Cluster display name (default: hostname)", .default_value = ""})
      .option("--gpu-count",
              {.help = "GPU count (default: auto-detect via nvidia-smi)", .type = cli::ValueType::integer})
      .option("--region", {.help = "Optional region/zone label", .default_value = ""})
      .option("--metadata", {.help = "key=value (repeatable), source-specific extras", .repeatable = true})
      .flag("--local-only", "Air-gap mode: skip hosted backend, use only the local dashboard")
      .handler(cmd_connect);
  // The interval defaults are given as text and converted as real numbers; whether they are
  // positive is checked later, by check_intervals.
  frontend.add_command("monitor", "Stream per-GPU telemetry to the hosted dashboard (run after connect)")
      .footer(kMonitorHelp)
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
  // Takes no options: the id comes from the record, the token from the loaded credentials, and the
  // address from the record where it holds one.
  frontend.add_command("disconnect", "Mark this cluster terminated on the hosted backend")
      .footer(kDisconnectHelp)
      .handler(cmd_disconnect);
  // The options with a variable behind them show it only in their help text; the fallback itself
  // happens in cmd_agent, not in the parser.
  frontend
      .add_command("agent",
                   "Run the node agent: stream this host's GPU telemetry to the collector (what the installed "
                   "agent service starts)")
      .footer(kAgentHelp)
      .option(
          "--collector",
          {.help = "Collector (hosted backend) URL (default: CORVANE_API_URL)", .default_value = "", .metavar = "URL"})
      .option("--node-id", {.help = "Node identifier stamped on samples (default: CORVANE_NODE_ID, else the "
                                    "short hostname)",
                            .default_value = "",
                            .metavar = "ID"})
      .option("--token-file", {.help = "File holding the node token (default: CORVANE_TOKEN_FILE)", .metavar = "FILE"})
      .option("--sample-interval", {.help = "Seconds between GPU telemetry snapshots (default 15)",
                                    .type = cli::ValueType::real,
                                    .default_value = "15.0"})
      .option(
          "--flush-interval",
          {.help = "Seconds between batch uploads (default 30)", .type = cli::ValueType::real, .default_value = "30.0"})
      .handler(cmd_agent);
}

}  // namespace corvane::hosted
