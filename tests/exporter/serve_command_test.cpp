// `corvane metrics serve` as the built program: a real Prometheus scrapes it with a bearer
// token (and a second job with a wrong one), SIGTERM ends it with status 0, and a busy port or
// an unreadable token file ends it with an error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "exporter/server.hpp"
#include "exporter_fixture.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace corvane::exporter::serve_command_test {
namespace {

using namespace std::chrono_literals;

const std::string kCorvane = ::corvane::testing_support::corvane_program();

using ::corvane::testing_support::free_port;

// A shell function for the scripts below: sets `port` to the port the endpoint names in its first
// line (written to the file given), once the endpoint answers /healthz there.
constexpr const char* kAwaitPort = R"SH(
await_port() {
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$1")
    [ -n "$port" ] && curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
    sleep 0.05
  done
}
)SH";

// Shell functions for the scripts below, after kAwaitPort. `start_serving CORVANE REGISTRY DIR`
// serves REGISTRY on a free port of 127.0.0.1 in the background, its output in DIR/out and
// DIR/err, sets `pid` and `port`, and stops it on exit; `stop_serving DIR` stops it and prints its
// standard error on one line after "ERR".
constexpr const char* kServing = R"SH(
start_serving() {
  "$1" --registry "$2" metrics serve --host 127.0.0.1 --port 0 > "$3/out" 2> "$3/err" &
  pid=$!
  trap 'kill -TERM $pid 2>/dev/null; wait $pid' EXIT
  await_port "$3/out"
}
stop_serving() {
  kill -TERM $pid; wait $pid
  trap - EXIT
  echo "ERR $(tr '\n' '|' < "$1/err")"
}
)SH";

// Starts the endpoint and Prometheus, each by its own PID, and stops exactly those on exit.
constexpr const char* kScrapeScript = R"SH(
set -u
work=$1; corvane=$2; port=$3; prom_port=$4
cat > "$work/prometheus.yml" <<YAML
global: {scrape_interval: 1s, evaluation_interval: 1s}
scrape_configs:
  - job_name: exporter
    scrape_interval: 1s
    scrape_timeout: 1s
    authorization: {type: Bearer, credentials: s3cret-token}
    static_configs: [{targets: ['127.0.0.1:$port']}]
  - job_name: exporter_wrong_token
    scrape_interval: 1s
    scrape_timeout: 1s
    authorization: {credentials: not-the-token}
    static_configs: [{targets: ['127.0.0.1:$port']}]
YAML
CORVANE_METRICS_TOKEN=s3cret-token "$corvane" --registry "$work/trust.db" metrics serve --port "$port" \
  > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
# One answer before the parallel scrapes begin: the HTTP library makes its first-request statics
# then, which keeps ThreadSanitizer builds from reporting them.
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.05; done
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" > "$work/prometheus.log" 2>&1 &
prom_pid=$!
cleanup() {
  kill -TERM "$prom_pid" "$serve_pid" 2>/dev/null
  wait "$prom_pid" 2>/dev/null
  wait "$serve_pid" 2>/dev/null
}
trap cleanup EXIT
api="http://127.0.0.1:$prom_port/api/v1"
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null && break; sleep 0.05; done
up=""
for _ in $(seq 300); do
  up=$(curl -s "$api/query" --data-urlencode 'query=up{job="exporter"}')
  case "$up" in *'"value"'*) break ;; esac
  sleep 0.1
done
echo "UP $up"
for _ in $(seq 100); do
  targets=$(curl -s "$api/targets")
  # The wrong token's target, once scraped, is down with its 401 (a bare "401" could be any number).
  case "$targets" in *'HTTP status 401'*) break ;; esac
  sleep 0.1
done
echo "TARGETS $targets"
echo "SCORE $(curl -s "$api/query" --data-urlencode 'query=corvane_node_trust_score{node_id="node-a"}')"
kill -TERM "$serve_pid"
wait "$serve_pid"
echo "SERVE_RC $?"
echo "SERVE_OUT $(tr '\n' ' ' < "$work/serve.out")"
echo "SERVE_ERR $(tr '\n' ' ' < "$work/serve.err")"
)SH";

common::Json line_json(const std::string& output, const std::string& tag) {
  for (const auto& line : common::splitlines(output)) {
    if (line.rfind(tag + " ", 0) == 0) return common::try_parse_json(line.substr(tag.size() + 1)).value_or(Json());
  }
  return Json();
}

std::string line_text(const std::string& output, const std::string& tag) {
  for (const auto& line : common::splitlines(output)) {
    if (line.rfind(tag + " ", 0) == 0) return common::strip(line.substr(tag.size() + 1));
  }
  return "";
}

TEST(MetricsServe, RealPrometheusScrapesWithTheBearerToken) {
  for (const char* tool : {"/usr/bin/prometheus", "/usr/bin/curl"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (Debian packages prometheus, curl)";
  }
  RegistryFile r;
  r.run("node-a", "WARN", Json::array({Json{{"name", "ecc"}, {"stage", "gpu"}, {"status", "WARN"}}}));
  const auto result = testing_support::run_capture({"/bin/bash", "-c", kScrapeScript, "scrape", r.dir.path().string(),
                                                    kCorvane, std::to_string(free_port()), std::to_string(free_port())},
                                                   {.timeout = 90s});
  ASSERT_FALSE(result.timed_out) << result.out << result.err;

  const Json up = line_json(result.out, "UP");
  ASSERT_EQ(up["data"]["result"].size(), 1u) << result.out;
  EXPECT_EQ(up["data"]["result"][0]["value"][1], "1") << result.out;

  const Json score = line_json(result.out, "SCORE");
  ASSERT_EQ(score["data"]["result"].size(), 1u) << result.out;
  EXPECT_EQ(score["data"]["result"][0]["value"][1], "0.95");
  EXPECT_EQ(score["data"]["result"][0]["metric"]["gpu_type"], "H100");

  const Json targets = line_json(result.out, "TARGETS");
  bool wrong_token_seen = false;
  for (const Json& target : targets["data"]["activeTargets"]) {
    if (target["labels"]["job"] == "exporter_wrong_token") {
      wrong_token_seen = true;
      EXPECT_EQ(target["health"], "down");
      EXPECT_NE(target["lastError"].get<std::string>().find("401"), std::string::npos) << target.dump();
    }
  }
  EXPECT_TRUE(wrong_token_seen) << result.out;

  EXPECT_EQ(line_text(result.out, "SERVE_RC"), "0");
  EXPECT_NE(line_text(result.out, "SERVE_OUT").find("Serving metrics on http://127.0.0.1:"), std::string::npos);
  // The token is never shown.
  EXPECT_EQ(result.out.find("s3cret-token"), std::string::npos);
  EXPECT_EQ(line_text(result.out, "SERVE_ERR"), "");
}

// A registry of many nodes, each with its latest checks, and many monitoring events: renders
// that take a while, so that scrapes are always in progress.
void fill_large_registry(RegistryFile& r, int nodes, int events) {
  std::string checks = "{\"checks\":[";
  for (int c = 0; c < 12; ++c) {
    checks += std::string(c ? "," : "") + "{\"name\":\"check_" + std::to_string(c) +
              "\",\"stage\":\"gpu\",\"status\":\"PASS\",\"details\":{\"metrics\":{\"value_a\":1.5,\"value_b\":2}}}";
  }
  checks += "]}";
  r.sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(nodes) +
        ") INSERT INTO nodes (node_id, gpu_type, status, trust_score, latest_metrics_json, total_test_runs, "
        "created_at, updated_at) SELECT 'node-' || i, 'H100', 'ok', 0.9, '" +
        checks + "', 3, '2026-12-01T00:00:00+00:00', '2026-12-01T00:00:00+00:00' FROM c");
  r.sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(events) +
        ") INSERT INTO events (node_id, event_type, severity, summary, created_at) SELECT 'node-' || (i % " +
        std::to_string(nodes) + "), 'xid_' || (i % 7), 'WARN', 's', '2026-12-01T00:00:00+00:00' FROM c");
}

// One server serving a registry while it is written (by the sqlite3 shell: events added, one
// edited in place, the newest removed, one whose severity is no text, a status change, a new
// node), scraped after each write, and a server started afresh on the file as it is then: the
// two answers must be the same bytes. Each server is stopped by its pid.
constexpr const char* kFreshScript = R"SH(
set -u
corvane=$1; registry=$2; work=$3
serve() {  # serve NAME: starts a server; its pid and port in $NAME_pid, $NAME_port
  # The previous server of this name left its port in NAME.out, and the new one truncates the
  # file only once it is scheduled: removed first, only the new server's line is read.
  rm -f "$work/$1.out"
  "$corvane" --registry "$registry" metrics serve --port 0 > "$work/$1.out" 2> "$work/$1.err" &
  eval "$1_pid=$!"
  local port=
  for _ in $(seq 600); do
    port=$(sed -n 's|^Serving metrics on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/$1.out" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.05
  done
  eval "$1_port=$port"
}
serve kept
trap 'kill -TERM "$kept_pid"; wait "$kept_pid"' EXIT
step=0
check() {
  curl -s --max-time 60 -o "$work/kept.txt" -w '%{http_code}' "http://127.0.0.1:$kept_port/metrics" > "$work/kept.code"
  serve fresh
  curl -s --max-time 60 -o "$work/fresh.txt" -w '%{http_code}' "http://127.0.0.1:$fresh_port/metrics" > "$work/fresh.code"
  kill -TERM "$fresh_pid"; wait "$fresh_pid"
  if cmp -s "$work/kept.txt" "$work/fresh.txt" && cmp -s "$work/kept.code" "$work/fresh.code"; then
    echo "SAME $step $(cat "$work/kept.code") $(grep -c '^corvane_monitoring_events_total' "$work/kept.txt")"
  else
    echo "DIFF $step $(cat "$work/kept.code") $(cat "$work/fresh.code")"
  fi
  step=$((step + 1))
}
check
while read -r statement; do
  sqlite3 "$registry" "$statement"
  check
done <<'SQL'
INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('node-7', 'xid_1', 'WARN', 's', 'now'), ('node-2599', 'ecc', 'INFO', 's', 'now'), ('new-node', 'xid_1', 'WARN', 's', 'now');
UPDATE events SET severity = 'CRITICAL' WHERE id = 5;
DELETE FROM events WHERE id = (SELECT MAX(id) FROM events);
INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('node-9', 'xid_1', x'5741524e', 's', 'now');
INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('node-9', 'xid_1', 'WARN', 's', 'now');
DELETE FROM events WHERE typeof(severity) = 'blob';
UPDATE nodes SET status = 'quarantine', trust_score = 0.25 WHERE node_id = 'node-1300';
INSERT INTO nodes (node_id, created_at, updated_at) VALUES ('node-0', 'now', 'now');
SQL
)SH";

// A registry that is written while it is served: every scrape is what a server started afresh on
// the file gives, whether the write touched the events (kept per node from the scrape before)
// or the nodes (a first rendering of this many rows is read in ranges at once).
TEST(MetricsServe, ScrapesAfterWritesGiveWhatAFreshServerGives) {
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/sqlite3"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (Debian packages curl, sqlite3)";
  }
  RegistryFile r;
  fill_large_registry(r, 2600, 9000);
  const auto result = testing_support::run_capture(
      {"/bin/bash", "-c", kFreshScript, "fresh", kCorvane, r.file.string(), r.dir.path().string()}, {.timeout = 240s});
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  int same = 0;
  for (const auto& line : common::splitlines(result.out)) {
    EXPECT_EQ(line.rfind("DIFF", 0), std::string::npos) << line;
    same += line.rfind("SAME", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(same, 9) << result.out << result.err;
  // The events were counted: the family has its samples after every write.
  EXPECT_NE(result.out.find("SAME 0 200 "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(" 200 0\n"), std::string::npos) << result.out;
}

// Rounds of: serve, eight clients scraping in a loop, SIGTERM while they do; each round's exit
// status and output. The server takes a port of the system's choosing (--port 0) and says it, so
// no other test can take the port between choosing and listening. The scrapers stop by
// themselves once the server is gone.
constexpr const char* kSigtermScript = R"SH(
set -u
corvane=$1; registry=$2; work=$3; rounds=$4
for round in $(seq "$rounds"); do
  rm -f "$work/stop"
  "$corvane" --registry "$registry" metrics serve --port 0 > "$work/out.$round" 2> "$work/err.$round" &
  pid=$!
  port=
  for _ in $(seq 400); do
    port=$(sed -n 's|^Serving metrics on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/out.$round")
    [ -n "$port" ] && curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
    sleep 0.05
  done
  scrapers=()
  for _ in 1 2 3 4 5 6 7 8; do
    ( while [ ! -e "$work/stop" ]; do
        curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$port/metrics" || sleep 0.05
      done ) &
    scrapers+=($!)
  done
  # Wait until a whole scrape went through, then a little more: scrapes are under way.
  for _ in $(seq 600); do curl -s --max-time 60 "http://127.0.0.1:$port/metrics" | grep -q corvane_node_trust_score && break; sleep 0.05; done
  sleep 0.3
  kill -TERM "$pid"
  wait "$pid"
  echo "RC$round $?"
  touch "$work/stop"
  wait "${scrapers[@]}"
  echo "OUT$round $(tr '\n' ' ' < "$work/out.$round")"
  echo "ERR$round $(tr '\n' ' ' < "$work/err.$round")"
done
)SH";

TEST(MetricsServe, SigtermDuringParallelScrapesOfALargeRegistryExitsZero) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
  RegistryFile r;
  fill_large_registry(r, 2000, 20000);
  constexpr int kRounds = 3;
  const std::vector<std::string> argv = {"/bin/bash",
                                         "-c",
                                         kSigtermScript,
                                         "sigterm",
                                         kCorvane,
                                         r.file.string(),
                                         r.dir.path().string(),
                                         std::to_string(kRounds)};
  const auto result = testing_support::run_capture(argv, {.timeout = 300s});
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string n = std::to_string(round);
    EXPECT_EQ(line_text(result.out, "RC" + n), "0") << "round " << n << "\n" << result.out;
    EXPECT_NE(line_text(result.out, "OUT" + n).find("Stopped."), std::string::npos) << result.out;
    EXPECT_EQ(line_text(result.out, "ERR" + n), "") << result.out;
  }
}

// Under a low descriptor limit (ulimit -n 40), 100 idle connections: the endpoint neither spins
// on the connection it cannot take nor keeps a health check waiting (idle connections give up
// their descriptors to new ones).
constexpr const char* kDescriptorLimitScript = R"SH(
set -u
corvane=$1; registry=$2; port=$3; work=$4
( ulimit -n 40 && exec "$corvane" --registry "$registry" metrics serve --port "$port" ) \
  > "$work/serve.out" 2> "$work/serve.err" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.05; done
/usr/bin/python3 - "$port" "$pid" <<'PY'
import os, socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
time.sleep(0.5)
before, started = cpu(), time.monotonic()
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(b"GET /healthz HTTP/1.1\r\n\r\n")
answer = s.recv(200).split(b"\r\n")[0].decode()
print("HEALTH", answer)
print("HEALTH_SECONDS", round(time.monotonic() - started, 2))
time.sleep(3)
print("CPU_SECONDS", round(cpu() - before, 2))
PY
)SH";

TEST(MetricsServe, IdleConnectionsBeyondTheDescriptorLimitNeitherSpinNorHoldTheHealthCheck) {
  if (!std::filesystem::exists("/usr/bin/curl") || !std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "needs /usr/bin/curl and /usr/bin/python3";
  }
  RegistryFile r;
  r.run("node-a", "PASS", Json::array({Json{{"name", "gpu_visibility"}, {"status", "PASS"}}}));
  const auto result =
      testing_support::run_capture({"/bin/bash", "-c", kDescriptorLimitScript, "limit", kCorvane, r.file.string(),
                                    std::to_string(free_port()), r.dir.path().string()},
                                   {.timeout = 120s});
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  EXPECT_EQ(line_text(result.out, "HEALTH"), "HTTP/1.1 200 OK") << result.out << result.err;
  // Each figure far from both sides: a spinning listener takes a whole processor over those
  // 3.5 s and held the health check until idle connections timed out (14 s).
  EXPECT_LT(std::stod(line_text(result.out, "HEALTH_SECONDS")), 5.0) << result.out;
  EXPECT_LT(std::stod(line_text(result.out, "CPU_SECONDS")), 1.0) << result.out;
}

TEST(MetricsServe, BusyPortMissingTokenFileAndOpenWildcardEndWithAnError) {
  RegistryFile r;
  auto source = std::make_shared<RegistrySource>(r.reg);
  ScrapegateServer holder(source, Json(), "127.0.0.1", 0);
  holder.start();
  const std::string port = std::to_string(holder.port());
  const std::string registry = r.file.string();
  const auto fifo = r.dir.path() / "token-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
    std::string warning;
  };
  const Case cases[] = {
      {{"--port", port}, {{"CORVANE_METRICS_TOKEN", "t"}}, "Error: cannot listen on 127.0.0.1:" + port, ""},
      {{"--port", port, "--token-file", (r.dir.path() / "missing").string()},
       {},
       "Error: cannot read the token file",
       ""},
      {{"--port", port, "--token-file", r.dir.write("blank", " \n").string()}, {}, "is empty", ""},
      // Never a FIFO (it would hang the start) nor a device or a huge file (gigabytes read).
      {{"--port", port, "--token-file", fifo.string()}, {}, "Error: cannot read the token file", "not a regular file"},
      {{"--port", port, "--token-file", "/dev/zero"},
       {},
       "Error: cannot read the token file /dev/zero",
       "not a regular file"},
      {{"--port", port, "--token-file", r.dir.write("huge", std::string(100000, 'a')).string()},
       {},
       "Error: cannot read the token file",
       "larger than 65536 bytes"},
      // No token on a wildcard address: warned about before the (busy) port stops it.
      {{"--host", "0.0.0.0", "--port", port},
       {{"CORVANE_METRICS_TOKEN", std::nullopt}},
       "Error: cannot listen on",
       "Warning: serving metrics without a token on 0.0.0.0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kCorvane, "--registry", registry, "metrics", "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testing_support::run_capture(argv, {.env = c.env, .timeout = 30s});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    if (!c.warning.empty()) {
      EXPECT_NE(result.err.find(c.warning), std::string::npos) << result.err;
    }
  }
  holder.stop();

  // A mistyped registry is refused like the reading commands refuse it: nothing created, nothing served.
  const auto missing = r.dir.path() / "typo" / "trust.db";
  const auto refused = testing_support::run_capture(
      {kCorvane, "--registry", missing.string(), "metrics", "serve", "--port", "0"}, {.timeout = 30s});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Error: no trust registry at " + missing.string()), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  // There is no option that takes the token itself.
  const auto help = testing_support::run_capture({kCorvane, "metrics", "serve", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--token-file"), std::string::npos);
  EXPECT_EQ(help.out.find("--token "), std::string::npos);
}

TEST(MetricsServe, TokenFromAFileGuardsTheEndpoint) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
  RegistryFile r;
  const auto token_file = r.dir.write("token", "  file-token \n");
  const int port = free_port();
  const std::string script = R"SH(
"$1" --registry "$2" metrics serve --port "$3" --token-file "$4" > "$5/out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid' EXIT
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$3/healthz" >/dev/null && break; sleep 0.05; done
echo "OPEN $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$3/metrics")"
echo "ENV $(curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer env-token' "http://127.0.0.1:$3/metrics")"
echo "FILE $(curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer file-token' "http://127.0.0.1:$3/metrics")"
kill -TERM $pid
wait $pid
echo "RC $?"
echo "OUT $(tr '\n' ' ' < "$5/out")"
)SH";
  const auto result = testing_support::run_capture({"/bin/bash", "-c", script, "serve", kCorvane, r.file.string(),
                                                    std::to_string(port), token_file.string(), r.dir.path().string()},
                                                   {.env = {{"CORVANE_METRICS_TOKEN", "env-token"}}, .timeout = 60s});
  EXPECT_EQ(line_text(result.out, "OPEN"), "401") << result.out;
  EXPECT_EQ(line_text(result.out, "ENV"), "401") << result.out;  // the file wins over the environment
  EXPECT_EQ(line_text(result.out, "FILE"), "200") << result.out;
  EXPECT_EQ(line_text(result.out, "RC"), "0") << result.out;
  EXPECT_EQ(line_text(result.out, "OUT").find("file-token"), std::string::npos) << result.out;
}

// A restore moves another registry over the served one: the next scrape shows that fleet. A
// registry removed fails the scrapes (500, saying so) until one is there again.
TEST(MetricsServe, ARegistryMovedOverOrRemovedIsNoticedAtTheNextScrape) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
  // Both files written and closed before the server starts: it alone holds the served one (a
  // file moved over one that another process still has open would be read through that
  // process's write-ahead log, which stays beside the path).
  testing_support::TempDir dir("corvane-restore");
  const std::filesystem::path served = dir.path() / "trust.db";
  const std::filesystem::path restored = dir.path() / "new.db";
  for (const auto& [file, node] : {std::pair{served, "old-node"}, std::pair{restored, "new-node"}}) {
    registry::TrustRegistry reg(file);
    reg.record_test_run({.node_id = node,
                         .mode = "quick",
                         .status = "PASS",
                         .started_at = "2026-12-01T10:00:00+00:00",
                         .finished_at = "2026-12-01T10:05:00+00:00",
                         .metrics = Json{{"checks", Json::array()}}});
  }
  const std::string script = std::string(kAwaitPort) + R"SH(
set -u
"$1" --registry "$2" metrics serve --port 0 > "$4/out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid' EXIT
await_port "$4/out"
scrape() { curl -s -w ' STATUS %{http_code}' "http://127.0.0.1:$port/metrics" | grep -o 'node_id="[a-z-]*"\|STATUS [0-9]*\|is gone' | sort -u | tr '\n' ' '; echo; }
echo "BEFORE $(scrape)"
mv "$3" "$2"
echo "MOVED $(scrape)"
cp "$2" "$4/kept.db"
rm "$2"
echo "REMOVED $(scrape)"
cp "$4/kept.db" "$2"
echo "BACK $(scrape)"
)SH";
  const auto result = testing_support::run_capture(
      {"/bin/bash", "-c", script, "restore", kCorvane, served.string(), restored.string(), dir.path().string()},
      {.timeout = 60s});
  EXPECT_EQ(line_text(result.out, "BEFORE"), "STATUS 200 node_id=\"old-node\"") << result.out << result.err;
  EXPECT_EQ(line_text(result.out, "MOVED"), "STATUS 200 node_id=\"new-node\"") << result.out;
  EXPECT_EQ(line_text(result.out, "REMOVED"), "STATUS 500 is gone") << result.out;
  EXPECT_EQ(line_text(result.out, "BACK"), "STATUS 200 node_id=\"new-node\"") << result.out;
}

// A node row the registry cannot read (a score stored as text) is left out of the scrape and
// named once on standard error, as the other readers of node rows name it; the rest of the fleet
// is served (before, every scrape was a 500).
TEST(MetricsServe, AnUnreadableRowIsLeftOutAndNamed) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
  RegistryFile r;
  for (const char* node : {"gpu-01", "gpu-02", "gpu-03"}) r.reg.ensure_node(node);
  r.sql("UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-02'");
  const std::string script = std::string(kAwaitPort) + kServing + R"SH(
set -u
start_serving "$1" "$2" "$3"
scrape() { curl -s -w ' STATUS %{http_code}' "http://127.0.0.1:$port/metrics" | grep -o 'trust_score{node_id="[a-z0-9-]*"\|STATUS [0-9]*' | tr '\n' ' '; echo; }
echo "FIRST $(scrape)"
echo "SECOND $(scrape)"
stop_serving "$3"
)SH";
  const auto result = testing_support::run_capture(
      {"/bin/bash", "-c", script, "unreadable", kCorvane, r.file.string(), r.dir.path().string()}, {.timeout = 60s});
  const std::string served = "trust_score{node_id=\"gpu-01\" trust_score{node_id=\"gpu-03\" STATUS 200";
  EXPECT_EQ(line_text(result.out, "FIRST"), served) << result.out << result.err;
  EXPECT_EQ(line_text(result.out, "SECOND"), served) << result.out;
  EXPECT_EQ(line_text(result.out, "ERR"),
            "Warning: node gpu-02 cannot be read from the trust registry (column trust_score holds text, not a "
            "number); left out of the metrics|")
      << result.out;
}

// A first count that meets an event whose key is no text (a severity stored as a blob, as a hand
// at the sqlite3 shell leaves it) part way through: the counts it took room for are dropped and
// the findings statement counts them, the blob read as its bytes, on that scrape and the next.
TEST(MetricsServe, AFirstCountMeetingAKeyThatIsNoTextCountsWithTheFindingsStatement) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
  RegistryFile r;
  fill_large_registry(r, 40, 4000);
  r.sql(
      "INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES "
      "('node-7', 'xid_1', x'5741524e', 's', 'now'), ('node-7', 'xid_1', 'WARN', 's', 'now'), "
      "('node-8', 'ecc', x'494e464f', 's', 'now')");
  const std::string script = std::string(kAwaitPort) + kServing + R"SH(
set -u
start_serving "$1" "$2" "$3"
scrape() {
  curl -s -w 'STATUS %{http_code}\n' "http://127.0.0.1:$port/metrics" |
    grep -E '^corvane_monitoring_events_total\{node_id="(node-7",event_type="xid_1|node-8",event_type="ecc)"|^STATUS|^# (HELP|TYPE) corvane_monitoring' |
    tr '\n' '|'
  echo
}
echo "FIRST $(scrape)"
echo "SECOND $(scrape)"
stop_serving "$3"
)SH";
  const auto result = testing_support::run_capture(
      {"/bin/bash", "-c", script, "not-text", kCorvane, r.file.string(), r.dir.path().string()}, {.timeout = 60s});
  // node-7's xid_1 events: 14 of the filler's (all WARN), the blob and the text WARN, under one key.
  const std::string served =
      "# HELP corvane_monitoring_events_total Runtime monitoring events recorded per node, partitioned by "
      "event_type and severity.|# TYPE corvane_monitoring_events_total counter|"
      "corvane_monitoring_events_total{node_id=\"node-7\",event_type=\"xid_1\",severity=\"WARN\"} 16|"
      "corvane_monitoring_events_total{node_id=\"node-8\",event_type=\"ecc\",severity=\"INFO\"} 1|STATUS 200|";
  EXPECT_EQ(line_text(result.out, "FIRST"), served) << result.out << result.err;
  EXPECT_EQ(line_text(result.out, "SECOND"), served) << result.out;
  EXPECT_EQ(line_text(result.out, "ERR"), "") << result.out;
}

}  // namespace
}  // namespace corvane::exporter::serve_command_test
