// The fleet read paths at fleet scale, each beside a baseline measured in the same run.
//
// Registries of 1,000 and 10,000 nodes are seeded once into the build's bench-data directory:
// every node's latest run holds 30 checks (as a node run stores them: name, stage, status,
// summary, value, percentile, details with metrics and fleet percentiles), and every node has
// 30 stored runs (holding that run's metrics in the 1,000-node registry, a run summary only in
// the 10,000-node one, which keeps the file small) and 3 events. A third registry of 10,000
// nodes whose runs hold one check each shows which figures depend on the checks per run.
//
// BM_MetricsScrape/N: the built program's `metrics serve` on loopback against nginx serving the
// same exposition as a static file (Debian's nginx-light, its own configuration in a temporary
// directory, stopped by pid), each asked by 4 clients at once, 10 scrapes per client after one
// each to warm up; 1,000, 10,000 and 50,000 nodes (the last a registry of about 1 GB, seeded
// once). Counters: p50_ms/p99_ms of both and their ratios; the same scrapes while a writer
// commits before every round (a test run, a finding or a status change: every round renders
// what changed), written_p50_ms, written_p99_ms and written_p99_ratio against nginx (goal <= 3
// at 10,000 nodes), and the same with an operator's status change alone before every round
// (status_p50_ms, status_p99_ms, status_p99_ratio), and the same two writes made by real short-lived
// processes (`node --set-status`, `test --quick` of this host) while no other writer has the file
// open, so that each one's close removes the write-ahead log: real_status_p99_ms/_ratio and
// real_test_p99_ms/_ratio; first_render_ms, the whole fleet's first rendering as the server
// makes it (goal <= 2 s at 50,000 nodes), first_byte_ms, the time to the first byte of the server's first scrape (its
// rendering, in the program measured), and first_scrape_ms, that scrape whole (the rendering and the transfer); and the
// server's peak resident memory against the body size (memory_ratio, goal <= 10 at every size).
//
// BM_FirstByte/N: a fresh server's time to the first byte of its first scrape and its peak memory,
// against another build (CORVANE_BENCH_PROGRAM) in alternating rounds. BM_NodeParts: the node parts
// a first rendering makes, in-process on one thread (see each case).
//
// BM_FleetListing/<command>/<registry>: the built program's `nodes`, `nodes --json`, `report`,
// `report --format json`, `exclude-list` and `intelligence --json` against the sqlite3 shell
// selecting the columns the command shows from the same file, both with their output going
// to /dev/null; the median of 5 runs of each. Counters: ms, sqlite3_ms, ratio (goal <= 3), and
// the command's peak resident memory (max_rss_mb).
//
// CORVANE_BENCH_PROGRAM names another build of the program for the cases that run it (the
// listings, the metrics server): run alternately with the build's own, the figures of the two
// compare in the same conditions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_files.hpp"
#include "common/json.hpp"
#include "common/timeutil.hpp"
#include "exporter/node_parts.hpp"
#include "exporter/prometheus_exposition.hpp"
#include "raw_registry.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"

namespace fleet_scale_bench {
namespace {

using corvane::bench::exec;

namespace fs = std::filesystem;
using corvane::common::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRunsPerNode = 30;
// The 50,000-node registry of the intelligence case keeps the metrics in the last 12 days' runs
// only (the file stays about 6 GB). Its runs are dated from the day it is seeded (a registry
// seeded on another day is seeded again), so its 30-day window always holds the stored history
// but for part of its first day: 1.45 to 1.5 million runs, 600,000 of them with metrics.
constexpr int kWindowFullFrom = 18;
constexpr int kEventsPerNode = 3;

using corvane::bench::bench_dir;
using corvane::bench::program;
using corvane::bench::Statement;

// ---- Seeding ---------------------------------------------------------------------------------

const char* const kAllowed[] = {"bandwidth_gb_s",  "matmul_tflops_min",     "p2p_bandwidth_gb_s",
                                "disk_write_mb_s", "memory_bandwidth_gb_s", "nccl_allreduce_gb_s"};

// A node's latest metrics with `checks` checks, as a node run stores them.
Json latest_metrics(int node, int checks) {
  static const char* kStatuses[] = {"PASS", "PASS", "PASS", "WARN", "PASS", "FAIL", "PASS", "SKIP"};
  Json list = Json::array();
  for (int c = 0; c < checks; ++c) {
    Json metrics = Json::object();
    if (c % 3 != 0) metrics[kAllowed[c % 6]] = 100.0 + (node * 7 + c) % 400 + 0.25;
    metrics["temperature_c"] = 40 + (node + c) % 30;
    Json fleet = Json::object();
    for (auto it = metrics.begin(); it != metrics.end(); ++it) fleet[it.key()] = ((node * 13 + c) % 1000) / 10.0;
    list.push_back(Json{{"name", "check_" + std::to_string(c)},
                        {"stage", c % 3 == 0 ? "gpu" : (c % 3 == 1 ? "host" : "interconnect")},
                        {"status", kStatuses[(node + c) % 8]},
                        {"summary", "measured within the expected range"},
                        {"value", std::to_string(c * 3) + "/8"},
                        {"percentile", ((node * 13 + c) % 1000) / 10.0},
                        {"details", {{"metrics", metrics}, {"fleet_percentiles", fleet}}}});
  }
  return Json{{"min_percentile", 12.5},
              {"avg_percentile", 48.25},
              {"checks", list},
              {"gpu_profile", "h100_sxm"},
              {"gpu_profile_summary", "NVIDIA H100 SXM (80 GB HBM3, NVLink 4)"}};
}

// The seeded history's first day: 30 days before today (UTC midnight), so that its 30 days of
// runs lie in the 30-day window the reports count back from now, whatever day the benchmark runs.
std::chrono::sys_days history_start() {
  static const std::chrono::sys_days start =
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(30);
  return start;
}

// "YYYYMMDD" of the history's first day, in the seeded files' names: a registry seeded on another
// day is seeded again rather than read with a window that has moved.
std::string history_tag() {
  const std::chrono::year_month_day ymd{history_start()};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buffer;
}

std::string iso(int day, int second) {
  return corvane::common::iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(
      history_start() + std::chrono::days(day) + std::chrono::seconds(second % 86400)));
}

// The registry file for `nodes` nodes with `checks` checks per run, seeded once. The runs from
// day `full_from` on hold the node's metrics, the earlier ones a run summary only (0: every run;
// kRunsPerNode: none).
fs::path seeded(int nodes, int checks, int full_from) {
  const std::string runs = full_from == 0             ? "-full"
                           : full_from < kRunsPerNode ? "-full" + std::to_string(full_from)
                                                      : "";
  fs::path file = bench_dir() / ("fleet-" + std::to_string(nodes) + "-" + std::to_string(checks) + runs + "-" +
                                 history_tag() + ".db");
  if (fs::exists(file)) return file;
  const fs::path partial = file.string() + ".partial";
  corvane::bench::SqliteHandle guard = corvane::bench::begin_seed(partial);
  sqlite3* db = guard.get();
  Statement node(db,
                 "INSERT INTO nodes (node_id, gpu_type, provider, cluster, status, trust_score, metadata_json, "
                 "latest_metrics_json, last_test, last_fault, total_test_runs, total_faults, total_job_runs, "
                 "created_at, updated_at) VALUES (?, 'NVIDIA H100 80GB HBM3', 'vast', 'train-a', ?, ?, ?, ?, ?, ?, "
                 "30, 3, 7, '2026-11-01T00:00:00+00:00', ?)");
  Statement run(db,
                "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, summary_json, metrics_json, "
                "gpu_type, created_at) VALUES (?, 'quick', ?, ?, ?, ?, ?, 'NVIDIA H100 80GB HBM3', ?)");
  Statement event(db,
                  "INSERT INTO events (node_id, job_id, event_type, severity, summary, details_json, created_at) "
                  "VALUES (?, 'job-1', ?, ?, 'GPU 3 at 84 C', '{\"gpu\": 3}', ?)");
  const char* kNodeStatuses[] = {"ok", "ok", "ok", "ok", "ok", "ok", "suspect", "quarantine"};
  for (int n = 0; n < nodes; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-%05d", n);
    const std::string metrics = corvane::common::dumps(latest_metrics(n, checks));
    const std::string last = iso(29, n % 86400);
    node.text(1, name);
    node.text(2, kNodeStatuses[n % 8]);
    sqlite3_bind_double(node.stmt, 3, 0.5 + (n % 50) / 100.0);
    node.text(4, "{\"rack\": \"r" + std::to_string(n / 40) + "\", \"slot\": " + std::to_string(n % 40) + "}");
    node.text(5, metrics);
    node.text(6, last);
    if (n % 5 == 0) {
      node.text(7, iso(20, n % 86400));
    } else {
      sqlite3_bind_null(node.stmt, 7);
    }
    node.text(8, last);
    node.run(db);
    for (int r = 0; r < kRunsPerNode; ++r) {
      const std::string at = iso(r, n % 86400);
      run.text(1, name);
      run.text(2, (n + r) % 9 == 0 ? "WARN" : "PASS");
      run.text(3, at);
      run.text(4, at);
      run.text(5, "{\"node_id\": \"" + std::string(name) + "\", \"status\": \"PASS\", \"mode\": \"quick\"}");
      run.text(6, r >= full_from ? metrics : std::string("{\"checks\": []}"));
      run.text(7, at);
      run.run(db);
    }
    for (int e = 0; e < kEventsPerNode; ++e) {
      event.text(1, name);
      event.text(2, e == 0 ? "xid" : "thermal");
      event.text(3, e == 2 ? "WARN" : "INFO");
      event.text(4, iso(10 + e * 5, n % 86400));
      event.run(db);
    }
  }
  corvane::bench::finish_seed(std::move(guard), partial, file);
  return file;
}

// ---- Processes -------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, when kept
};

// Starts argv with standard output to a pipe (keep_output) or /dev/null, standard error to /dev/null.
Child start(const std::vector<std::string>& args, bool keep_output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (keep_output) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (keep_output) ::close(fds[1]);
  if (rc != 0) {
    if (keep_output) ::close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  return {pid, keep_output ? fds[0] : -1};
}

// Waits for the child; its exit status and peak resident memory in KiB.
std::pair<int, long> finish(pid_t pid) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
}

// The wall time and peak memory of one run of argv, output discarded.
std::pair<double, long> timed_run(const std::vector<std::string>& args) {
  const auto started = Clock::now();
  const Child child = start(args, false);
  const auto [code, rss] = finish(child.pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (code != 0) throw std::runtime_error(args[0] + " " + args.back() + " exited with " + std::to_string(code));
  return {seconds, rss};
}

using corvane::bench::median;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0.0;
  const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

// ---- Scrapes ---------------------------------------------------------------------------------

// A connection to 127.0.0.1:port that has sent one GET of `target` (closing after the answer).
int send_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send the request");
  }
  return fd;
}

// One GET of `target` on 127.0.0.1:port; the seconds until the last byte (and until the first,
// into `first_byte` when given), and the body size.
std::pair<double, std::size_t> get(int port, const std::string& target, double* first_byte = nullptr) {
  const auto started = Clock::now();
  const int fd = send_get(port, target);
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  bool ok = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (total == 0) {
      ok = std::string_view(buffer.data(), static_cast<std::size_t>(n)).substr(0, 12) == "HTTP/1.1 200";
      if (first_byte != nullptr) *first_byte = std::chrono::duration<double>(Clock::now() - started).count();
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("the answer on port " + std::to_string(port) + " is not 200");
  return {std::chrono::duration<double>(Clock::now() - started).count(), total};
}

// `clients` clients at once, each asking `scrapes` times after one warm-up; every latency.
std::vector<double> scrape_together(int port, const std::string& target, int clients, int scrapes,
                                    const std::function<void()>& before_round = {}) {
  std::vector<double> all;
  for (int round = -1; round < scrapes; ++round) {
    if (before_round) before_round();
    std::vector<std::future<double>> running;
    for (int c = 0; c < clients; ++c) {
      running.push_back(std::async(std::launch::async, [&] { return get(port, target).first; }));
    }
    for (auto& r : running) {
      const double seconds = r.get();
      if (round >= 0) all.push_back(seconds);
    }
  }
  return all;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();  // no loopback port to be had: nothing to measure
  ::close(fd);
  return ntohs(address.sin_port);
}

bool answers(int port) {
  try {
    get(port, "/healthz");
    return true;
  } catch (...) {
    return false;
  }
}

// The nginx program: the one on PATH, else where Debian's package installs it (/usr/sbin, which a
// user's PATH often lacks); empty when there is none.
std::string nginx_program() {
  std::vector<fs::path> candidates;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) candidates.push_back(fs::path(dir) / "nginx");
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) candidates.push_back(fs::path(dir) / "nginx");
  for (const fs::path& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
  }
  return {};
}

// nginx serving `body` as a static file from a temporary directory, stopped by pid; the directory
// is removed on every way out (a constructor that throws included).
struct Nginx {
  fs::path dir;
  int port = 0;
  pid_t pid = -1;

  explicit Nginx(const std::string& body) {
    const std::string nginx = nginx_program();
    if (nginx.empty()) throw std::runtime_error("no nginx on PATH nor in /usr/sbin (apt-get install nginx-light)");
    dir = fs::temp_directory_path() / ("corvane-nginx-" + std::to_string(::getpid()));
    try {
      start_in(nginx, body);
    } catch (...) {
      stop();
      throw;
    }
  }
  void start_in(const std::string& nginx, const std::string& body) {
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "www" / "metrics", std::ios::binary) << body;
    std::ofstream(dir / "www" / "healthz") << "ok\n";
    port = free_port();
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf") << "daemon off;\nworker_processes 4;\npid " << d << "/nginx.pid;\n"
                                      << "error_log " << d << "/error.log;\n"
                                      << "events { worker_connections 256; }\n"
                                      << "http {\n  access_log off;\n  sendfile on;\n  default_type text/plain;\n"
                                      << "  client_body_temp_path " << d << "/tmp/body;\n"
                                      << "  proxy_temp_path " << d << "/tmp/proxy;\n"
                                      << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
                                      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << d
                                      << "/www;\n  }\n}\n";
    pid = start({nginx, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, false).pid;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!answers(port)) {
      if (Clock::now() > deadline) {
        stop();
        throw std::runtime_error("nginx did not start (apt-get install nginx-light)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      finish(pid);
      pid = -1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ~Nginx() { stop(); }
};

// The built program's metrics endpoint on a free loopback port, stopped by pid.
struct MetricsServer {
  pid_t pid = -1;
  int port = 0;

  explicit MetricsServer(const fs::path& registry, const std::string& binary = program()) {
    const Child child = start(
        {binary, "--registry", registry.string(), "metrics", "serve", "--host", "127.0.0.1", "--port", "0"}, true);
    pid = child.pid;
    // "Serving metrics on http://127.0.0.1:PORT/metrics ..."
    std::string seen;
    char c = 0;
    while (seen.find("/metrics") == std::string::npos && ::read(child.out, &c, 1) == 1) seen += c;
    ::close(child.out);
    const auto colon = seen.rfind(':');
    if (colon == std::string::npos) {
      stop();
      throw std::runtime_error("the metrics server did not start: " + seen);
    }
    port = std::stoi(seen.substr(colon + 1));
  }
  // Peak resident memory so far, in bytes.
  long peak_bytes() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return 0;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      finish(pid);
      pid = -1;
    }
  }
  ~MetricsServer() { stop(); }
};

// Removes every node but the seeded fleet's own (gpu-NNNNN) with all its rows: the host that a
// real `test --quick` recorded.
void remove_other_nodes(const fs::path& file) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + file.string());
  }
  const corvane::bench::SqliteHandle db(raw, &sqlite3_close);
  sqlite3_busy_timeout(raw, 10000);
  exec(raw, "BEGIN IMMEDIATE");
  for (const char* table : {"test_runs", "events", "recovery_events", "status_changes", "nodes"}) {
    exec(raw, std::string("DELETE FROM ") + table + " WHERE node_id NOT GLOB 'gpu-[0-9][0-9][0-9][0-9][0-9]'");
  }
  exec(raw, "COMMIT");
}

// One round of BM_MetricsScrape over the registry `file` of `nodes` nodes.
void scrape_round(benchmark::State& state, int nodes, const fs::path& file) {
  constexpr int kClients = 4;
  constexpr int kScrapes = 10;
  {
    std::string body;
    {
      corvane::registry::TrustRegistry registry(file);
      body = corvane::exporter::render_prometheus(registry, Json());
    }
    Nginx nginx(body);
    const std::vector<double> baseline = scrape_together(nginx.port, "/metrics", kClients, kScrapes);
    nginx.stop();

    // The server's first rendering, here in-process: the whole fleet (the scrape below adds the
    // transfer to it).
    double first_render = 0.0;
    {
      corvane::registry::TrustRegistry registry(file);
      const corvane::registry::RegistrySource source(registry);
      const auto started = Clock::now();
      benchmark::DoNotOptimize(corvane::exporter::shared_scrape(source, Json::object()));
      first_render = std::chrono::duration<double>(Clock::now() - started).count();
    }
    MetricsServer server(file);
    // The first scrape renders the whole fleet (its answer begins once the rendering is done).
    double first_byte = 0.0;
    const double first = get(server.port, "/metrics", &first_byte).first;
    const std::vector<double> served = scrape_together(server.port, "/metrics", kClients, kScrapes);
    // A write before every round, as a working cluster writes all day: a test run (one node's
    // checks), a finding (its score and faults) or an operator's status change.
    std::optional<corvane::registry::TrustRegistry> writer(std::in_place, file);
    // A status change that changes the node, whatever an earlier run of this case left it with:
    // the registry is seeded once and kept, and the same nodes are picked in every run, so a
    // fixed status would soon be the one the node already has (a commit that changes nothing,
    // which no scrape has to render).
    const auto change_status = [&](const char* node) {
      const auto now = writer->get_node(node, 0);
      const bool ok = now && now->node.status == "ok";
      writer->set_node_status(node, ok ? "suspect" : "ok", 0.6, "bench");
    };
    int written = 0;
    const std::vector<double> after_write = scrape_together(server.port, "/metrics", kClients, kScrapes, [&] {
      char node[32];
      std::snprintf(node, sizeof node, "gpu-%05d", (written * 7919) % nodes);
      switch (written++ % 3) {
        case 0:
          writer->record_test_run({.node_id = node,
                                   .mode = "quick",
                                   .status = "PASS",
                                   .started_at = "2026-12-01T10:00:00+00:00",
                                   .finished_at = "2026-12-01T10:05:00+00:00",
                                   .metrics = latest_metrics(written, 30),
                                   .gpu_type = "NVIDIA H100 80GB HBM3"});
          break;
        case 1:
          writer->record_event({.node_id = node, .event_type = "thermal", .severity = "WARN", .summary = "hot"});
          break;
        default:
          change_status(node);
      }
    });
    // An operator's status change alone before every round (no test run or finding between).
    int changed = 0;
    const std::vector<double> after_status = scrape_together(server.port, "/metrics", kClients, kScrapes, [&] {
      char node[32];
      std::snprintf(node, sizeof node, "gpu-%05d", (changed * 104729) % nodes);
      ++changed;
      change_status(node);
    });
    // The same two writes from real short-lived processes, as operators and node runs make them:
    // each opens the file, commits and closes it again, and no other process holds the file open
    // meanwhile, as on a head node whose registry only such commands write. Then each one's close
    // removes the write-ahead log (it is the last connection), and the server finds the file
    // changed with no log beside it. So the writer above is closed, and the server started again
    // once a last writer's close has removed the log the two had kept (a server that opens the
    // file while a log is there keeps the log in place for as long as it runs). A test run is
    // `test --quick` of this host (a node of its own, removed again afterwards so that the seeded
    // fleet stays as seeded).
    writer.reset();
    long peak = server.peak_bytes();
    server.stop();
    { corvane::registry::TrustRegistry last(file); }
    if (fs::exists(file.string() + "-wal"))
      throw std::runtime_error("the write-ahead log stayed after the last writer");
    MetricsServer alone(file);
    get(alone.port, "/metrics");  // its first rendering, of the whole fleet
    const std::string binary = program();
    int real_changed = 0;
    const std::vector<double> after_real_status = scrape_together(alone.port, "/metrics", kClients, kScrapes, [&] {
      char node[32];
      std::snprintf(node, sizeof node, "gpu-%05d", (real_changed * 15485863 + 11) % nodes);
      ++real_changed;
      const auto now =
          corvane::registry::TrustRegistry(file, corvane::registry::RegistryAccess::read_only).get_node(node, 0);
      const bool ok = now && now->node.status == "ok";
      timed_run({binary, "--registry", file.string(), "node", node, "--set-status", ok ? "suspect" : "ok", "--reason",
                 "bench"});
    });
    const std::vector<double> after_real_test = scrape_together(alone.port, "/metrics", kClients, kScrapes, [&] {
      // Exit status 1 when a check FAILs on this host: the run is recorded either way.
      const Child child = start({binary, "--registry", file.string(), "test", "--quick"}, false);
      finish(child.pid);
    });
    peak = std::max(peak, alone.peak_bytes());
    alone.stop();
    remove_other_nodes(file);

    state.SetIterationTime(percentile(after_write, 0.99));
    state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
    state.counters["nginx_p50_ms"] = percentile(baseline, 0.5) * 1e3;
    state.counters["nginx_p99_ms"] = percentile(baseline, 0.99) * 1e3;
    state.counters["p50_ms"] = percentile(served, 0.5) * 1e3;
    state.counters["p99_ms"] = percentile(served, 0.99) * 1e3;
    state.counters["p50_ratio"] = percentile(served, 0.5) / percentile(baseline, 0.5);
    state.counters["p99_ratio"] = percentile(served, 0.99) / percentile(baseline, 0.99);
    state.counters["written_p50_ms"] = percentile(after_write, 0.5) * 1e3;
    state.counters["written_p99_ms"] = percentile(after_write, 0.99) * 1e3;
    state.counters["written_p99_ratio"] = percentile(after_write, 0.99) / percentile(baseline, 0.99);
    state.counters["status_p50_ms"] = percentile(after_status, 0.5) * 1e3;
    state.counters["status_p99_ms"] = percentile(after_status, 0.99) * 1e3;
    state.counters["status_p99_ratio"] = percentile(after_status, 0.99) / percentile(baseline, 0.99);
    state.counters["real_status_p99_ms"] = percentile(after_real_status, 0.99) * 1e3;
    state.counters["real_status_p99_ratio"] = percentile(after_real_status, 0.99) / percentile(baseline, 0.99);
    state.counters["real_test_p99_ms"] = percentile(after_real_test, 0.99) * 1e3;
    state.counters["real_test_p99_ratio"] = percentile(after_real_test, 0.99) / percentile(baseline, 0.99);
    state.counters["first_scrape_ms"] = first * 1e3;
    state.counters["first_render_ms"] = first_render * 1e3;
    state.counters["first_byte_ms"] = first_byte * 1e3;
    state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
    state.counters["memory_ratio"] = static_cast<double>(peak) / static_cast<double>(body.size());
  }
}

void BM_MetricsScrape(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const fs::path file = seeded(nodes, 30, nodes <= 1000 ? 0 : kRunsPerNode);
  remove_other_nodes(file);  // left by a run that was stopped half-way
  for (auto _ : state) {
    // A party that cannot start (no nginx, say) skips the case: the processes and the temporary
    // directory of the round are gone by then (their destructors ran).
    try {
      scrape_round(state, nodes, file);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}
BENCHMARK(BM_MetricsScrape)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// BM_NodeParts: the node families' part of one node made from its row and stored latest metrics
// (30 checks, as seeded above), in-process on one thread: the check pass read from the text, the
// samples written and kept, the metrics' fingerprint taken; 2,000 nodes a round into a fresh
// scratch, as a first rendering makes them. Rates: nodes (items) and stored text read (bytes) a
// second.
void BM_NodeParts(benchmark::State& state) {
  constexpr int kNodes = 2000;
  struct Rows {
    std::vector<corvane::registry::NodeRecord> nodes;
    std::vector<std::string> texts;
    std::size_t text_bytes = 0;
  };
  // Made once (the case is called more than once to settle its iterations).
  static const Rows made = [] {
    Rows r;
    r.nodes.resize(kNodes);
    r.texts.resize(kNodes);
    for (int n = 0; n < kNodes; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "gpu-%05d", n);
      corvane::registry::NodeRecord& node = r.nodes[static_cast<std::size_t>(n)];
      node.node_id = name;
      node.gpu_type = "NVIDIA H100 80GB HBM3";
      node.provider = "vast";
      node.trust_score = 0.5 + (n % 50) / 100.0;
      node.total_test_runs = 30;
      node.total_faults = 3;
      node.total_job_runs = 7;
      r.texts[static_cast<std::size_t>(n)] = corvane::common::dumps(latest_metrics(n, 30));
      r.text_bytes += r.texts[static_cast<std::size_t>(n)].size();
    }
    return r;
  }();
  const auto& rows = made.nodes;
  const auto& texts = made.texts;
  const std::size_t text_bytes = made.text_bytes;
  const corvane::exporter::detail::ConfigLabels labels{"slurm", "train-a"};
  for (auto _ : state) {
    std::vector<corvane::exporter::detail::NodePart> parts(kNodes);
    corvane::exporter::detail::PartScratch scratch;
    for (std::size_t n = 0; n < kNodes; ++n)
      corvane::exporter::detail::make_part(parts[n], scratch, rows[n], texts[n], labels);
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNodes);
}
BENCHMARK(BM_NodeParts)->Unit(benchmark::kMillisecond);

// BM_FirstByte/N: the time to the first byte of a fresh server's first scrape (its first rendering
// of the whole fleet) and its peak resident memory after that scrape, for this build and, when
// CORVANE_BENCH_PROGRAM names one, that build: 7 rounds, the two started in turn (which goes first
// alternating from round to round), one server at a time. Counters: first_byte_ms (the median),
// first_byte_min_ms, first_byte_max_ms, peak_mb (the median), and the same of the other build
// (other_...) with their ratio (first_byte_ratio, this build's median over the other's).
void BM_FirstByte(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const fs::path file = seeded(nodes, 30, nodes <= 1000 ? 0 : kRunsPerNode);
  const std::string& mine = corvane::testing_support::corvane_program();
  const char* const other_env = std::getenv("CORVANE_BENCH_PROGRAM");
  const std::string other = other_env != nullptr ? other_env : "";
  constexpr int kRounds = 7;
  for (auto _ : state) {
    std::vector<double> first_bytes[2], peaks[2];
    const auto measure = [&](int which) {
      MetricsServer server(file, which == 0 ? mine : other);
      double first_byte = 0.0;
      get(server.port, "/metrics", &first_byte);
      first_bytes[which].push_back(first_byte);
      peaks[which].push_back(static_cast<double>(server.peak_bytes()));
    };
    for (int round = 0; round < kRounds; ++round) {
      const int first = other.empty() ? 0 : round % 2;
      measure(first);
      if (!other.empty()) measure(1 - first);
    }
    state.SetIterationTime(median(first_bytes[0]));
    const char* const names[2] = {"", "other_"};
    for (int which = 0; which < (other.empty() ? 1 : 2); ++which) {
      const std::string name = names[which];
      const auto [low, high] = std::minmax_element(first_bytes[which].begin(), first_bytes[which].end());
      state.counters[name + "first_byte_ms"] = median(first_bytes[which]) * 1e3;
      state.counters[name + "first_byte_min_ms"] = *low * 1e3;
      state.counters[name + "first_byte_max_ms"] = *high * 1e3;
      state.counters[name + "peak_mb"] = median(peaks[which]) / 1e6;
    }
    if (!other.empty()) state.counters["first_byte_ratio"] = median(first_bytes[0]) / median(first_bytes[1]);
  }
}
BENCHMARK(BM_FirstByte)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The exposition and the reading commands against another build ---------------------------

// BM_ExpositionDifferential: random registries (a few hundred to a few thousand nodes, odd ids
// and values among them, stored texts that do not read, events and recoveries) read by this
// build and the one CORVANE_BENCH_PROGRAM names (skipped without one): the metrics endpoint of
// each serving the same file, scraped after every one of two series of random writes (the
// registry's own, and by hand with a checkpoint after each, which has the servers open the file
// anew; the first series while a writer holds the file open, the second from writers that each
// close it again, removing its write-ahead log), and the reading commands before and after the
// writes. Every
// answer must be byte for byte the other build's (a report's generated_at line aside); the case
// fails naming the first that is not. Counters: compared, differing.

// The whole answer to one GET of `target`: its status line and its body.
std::pair<std::string, std::string> answer(int port, const std::string& target) {
  const int fd = send_get(port, target);
  std::string all;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = all.find("\r\n\r\n");
  const auto line_end = all.find("\r\n");
  if (head_end == std::string::npos) return {all, ""};
  return {all.substr(0, line_end), all.substr(head_end + 4)};
}

// A command's standard output and exit status, its generated_at lines left out.
std::string command_output(const std::vector<std::string>& args) {
  const Child child = start(args, true);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(child.out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.out);
  const int code = finish(child.pid).first;
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + at, end - at);
    if (line.find("\"generated_at\"") == std::string_view::npos) kept.append(line);
    at = end;
  }
  return "exit " + std::to_string(code) + "\n" + kept;
}

// A random registry of `nodes` nodes in `file`, written directly.
void seed_random(const fs::path& file, int nodes, std::mt19937& rng) {
  corvane::bench::SqliteHandle guard = corvane::bench::begin_seed(file.string() + ".partial");
  sqlite3* db = guard.get();
  Statement node(db,
                 "INSERT INTO nodes (node_id, gpu_type, provider, cluster, status, trust_score, latest_metrics_json, "
                 "total_test_runs, total_faults, total_job_runs, created_at, updated_at) "
                 "VALUES (?, ?, ?, 'train-a', ?, ?, ?, ?, ?, ?, 'now', 'now')");
  Statement event(
      db, "INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES (?, ?, ?, 's', 'now')");
  const char* kGpus[] = {"NVIDIA H100 80GB HBM3", "A100", "", "H100 \"sxm\""};
  const char* kProviders[] = {"vast", "lambda", "", "on\\prem"};
  const char* kStatuses[] = {"ok", "ok", "suspect", "quarantine", "rma-pending", "odd"};
  const char* kTypes[] = {"xid", "thermal", "ecc"};
  const char* kSeverities[] = {"INFO", "WARN", "CRITICAL"};
  for (int n = 0; n < nodes; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-%05d", static_cast<int>(rng() % 100000));
    std::string id = name;
    if (rng() % 97 == 0) id += "\"q\\\n";  // label text to escape
    node.text(1, id);
    node.text(2, kGpus[rng() % 4]);
    node.text(3, kProviders[rng() % 4]);
    node.text(4, kStatuses[rng() % 6]);
    sqlite3_bind_double(node.stmt, 5, rng() % 50 == 0 ? -0.0 : static_cast<double>(rng() % 1000) / 999.0);
    const unsigned kind = rng() % 20;
    node.text(6, kind == 0   ? std::string("{}")
                 : kind == 1 ? std::string("{\"checks\": [")  // does not read
                             : corvane::common::dumps(
                                   latest_metrics(static_cast<int>(rng() % 1000), static_cast<int>(rng() % 12))));
    for (int c = 7; c <= 9; ++c) sqlite3_bind_int64(node.stmt, c, static_cast<sqlite3_int64>(rng() % 40));
    if (sqlite3_step(node.stmt) != SQLITE_DONE && sqlite3_errcode(db) != SQLITE_CONSTRAINT) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    sqlite3_reset(node.stmt);
    for (unsigned e = rng() % 5; e > 0; --e) {
      event.text(1, id);
      event.text(2, kTypes[rng() % 3]);
      event.text(3, kSeverities[rng() % 3]);
      event.run(db);
    }
  }
  corvane::bench::finish_seed(std::move(guard), file.string() + ".partial", file);
}

void BM_ExpositionDifferential(benchmark::State& state) {
  const char* const other = std::getenv("CORVANE_BENCH_PROGRAM");
  if (other == nullptr || *other == '\0') {
    state.SkipWithError("CORVANE_BENCH_PROGRAM names no build to compare with");
    return;
  }
  const std::string& mine = corvane::testing_support::corvane_program();
  const std::vector<std::vector<std::string>> commands = {{"nodes"},        {"nodes", "--json"},
                                                          {"report"},       {"report", "--format", "json"},
                                                          {"exclude-list"}, {"intelligence", "--days", "30", "--json"}};
  constexpr int kWrites = 14;
  for (auto _ : state) {
    int compared = 0, differing = 0;
    std::string first_difference;
    const auto compare = [&](const std::string& what, const std::string& a, const std::string& b) {
      ++compared;
      if (a == b) return;
      ++differing;
      if (first_difference.empty()) first_difference = what;
    };
    const fs::path dir = fs::temp_directory_path() / ("corvane-differential-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const unsigned seed : {1U, 2U, 3U, 4U}) {
      std::mt19937 rng(seed);
      const fs::path file = dir / ("registry-" + std::to_string(seed) + ".db");
      seed_random(file, seed % 2 == 0 ? 2600 + static_cast<int>(rng() % 3000) : 100 + static_cast<int>(rng() % 900),
                  rng);
      const auto commands_agree = [&](const std::string& when) {
        for (const auto& command : commands) {
          std::vector<std::string> a{mine, "--registry", file.string()}, b{other, "--registry", file.string()};
          a.insert(a.end(), command.begin(), command.end());
          b.insert(b.end(), command.begin(), command.end());
          compare("seed " + std::to_string(seed) + " " + when + ": " + command[0], command_output(a),
                  command_output(b));
        }
      };
      commands_agree("before the writes");
      std::optional<corvane::registry::TrustRegistry> writer;
      const auto some_node = [&] {
        char name[32];
        std::snprintf(name, sizeof name, "gpu-%05d", static_cast<int>(rng() % 100000));
        return std::string(name);
      };
      const auto sql = [&](const std::string& statement) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        // Each write by hand is copied into the file at once (a checkpoint): the servers open it anew.
        sqlite3_exec(db, (statement + "; PRAGMA wal_checkpoint(TRUNCATE)").c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
      };
      // The registry's own writes, and an operator's hand.
      const std::vector<std::function<void()>> writes = {
          [&] {
            writer->record_test_run({.node_id = some_node(),
                                     .mode = "quick",
                                     .status = rng() % 2 == 0 ? "PASS" : "FAIL",
                                     .started_at = "2026-12-01T10:00:00+00:00",
                                     .finished_at = "2026-12-01T10:05:00+00:00",
                                     .metrics = latest_metrics(static_cast<int>(rng() % 1000), 30),
                                     .gpu_type = "H100"});
          },
          [&] {
            writer->record_event(
                {.node_id = some_node(), .event_type = "thermal", .severity = "WARN", .summary = "hot"});
          },
          [&] {
            const std::string id = some_node();
            writer->ensure_node(id);
            writer->set_node_status(id, rng() % 2 == 0 ? "suspect" : "ok", 0.6, "differential");
          },
          [&] {
            writer->record_recovery_event({.node_id = some_node(),
                                           .mode = rng() % 2 == 0 ? "simulated" : "drain",
                                           .status = "completed",
                                           .summary = "s",
                                           .downtime_seconds = static_cast<double>(rng() % 100) / 4.0});
          },
          [&] { sql("DELETE FROM events WHERE id = (SELECT MAX(id) FROM events)"); },
          [&] { sql("UPDATE events SET severity = 'INFO' WHERE id = (SELECT MIN(id) FROM events)"); },
          [&] { sql("DELETE FROM nodes WHERE node_id = (SELECT MIN(node_id) FROM nodes)"); },
          [&] {
            sql("UPDATE nodes SET latest_metrics_json = replace(latest_metrics_json, 'PASS', 'FAIL') WHERE node_id = "
                "(SELECT MAX(node_id) FROM nodes WHERE latest_metrics_json LIKE '%PASS%')");
          },
          [&] {
            sql("INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('" + some_node() +
                "', 'xid', x'5741524e', 's', 'now')");
          },
      };
      // Two series of writes: one while a writer holds the file open (the servers read it
      // through its write-ahead log), and one from writers that each open the file, write and
      // close it while nothing else has it open, so that each close removes the log and the
      // servers find the file changed with no log beside it (started afresh for it once the log
      // the first series kept is gone).
      for (const bool held_open : {true, false}) {
        if (!held_open) {
          const corvane::registry::TrustRegistry last(file);  // the last one open: the log goes with it
        }
        MetricsServer ours(file, mine), theirs(file, other);
        if (held_open) writer.emplace(file);
        for (int step = 0; step <= kWrites; ++step) {
          if (step > 0) {
            if (!held_open) writer.emplace(file);
            try {
              writes[rng() % writes.size()]();
            } catch (const std::exception&) {
              // A write the registry refuses (a node it does not know) writes nothing.
            }
            if (!held_open) writer.reset();
          }
          const auto a = answer(ours.port, "/metrics");
          const auto b = answer(theirs.port, "/metrics");
          compare("seed " + std::to_string(seed) + (held_open ? "" : ", writers closing,") + " scrape after write " +
                      std::to_string(step),
                  a.first + "\n" + a.second, b.first + "\n" + b.second);
        }
        ours.stop();
        theirs.stop();
        writer.reset();
      }
      commands_agree("after the writes");
    }
    fs::remove_all(dir);
    state.counters["compared"] = compared;
    state.counters["differing"] = differing;
    if (differing > 0) state.SkipWithError(("differs from CORVANE_BENCH_PROGRAM's: " + first_difference).c_str());
  }
}
BENCHMARK(BM_ExpositionDifferential)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Listings --------------------------------------------------------------------------------

struct Listing {
  const char* name;
  std::vector<std::string> args;  // after --registry FILE
  std::vector<std::string> sql;   // what the sqlite3 shell runs for the same columns
};

const std::string kNodeRowSql =
    "SELECT node_id, status, trust_score, last_test, last_fault, total_test_runs, total_faults, total_job_runs "
    "FROM nodes ORDER BY node_id";

// The start of intelligence's default window (30 days back), as it compares times.
std::string window_start() { return corvane::common::iso_utc(corvane::common::now_us() - std::chrono::hours(24 * 30)); }

const std::vector<Listing>& listings() {
  static const std::string since = window_start();
  static const std::vector<Listing> all = {
      {"nodes", {"nodes"}, {kNodeRowSql}},
      {"nodes_json",
       {"nodes", "--json"},
       {"SELECT node_id, status, trust_score, gpu_type, provider, cluster, last_test, last_fault, total_test_runs, "
        "total_faults, total_job_runs, metadata_json, latest_metrics_json FROM nodes ORDER BY node_id"}},
      {"report",
       {"report"},
       {kNodeRowSql, "SELECT COUNT(*) FROM recovery_events", "SELECT COUNT(*) FROM optimizer_runs"}},
      {"report_json",
       {"report", "--format", "json"},
       {kNodeRowSql, "SELECT COUNT(*), SUM(status = 'ok'), AVG(trust_score) FROM nodes",
        "SELECT * FROM jobs ORDER BY started_at DESC LIMIT 1",
        "SELECT * FROM recovery_events ORDER BY created_at DESC LIMIT 100",
        "SELECT * FROM optimizer_runs ORDER BY created_at DESC LIMIT 100"}},
      {"exclude_list", {"exclude-list"}, {"SELECT node_id, status, trust_score FROM nodes ORDER BY node_id"}},
      {"intelligence",
       {"intelligence", "--days", "30", "--json"},
       {"SELECT * FROM nodes ORDER BY node_id",
        "SELECT * FROM events WHERE created_at >= '" + since + "' ORDER BY created_at DESC",
        "SELECT * FROM test_runs WHERE finished_at >= '" + since + "' ORDER BY finished_at DESC",
        "SELECT * FROM recovery_events WHERE created_at >= '" + since + "' ORDER BY created_at DESC"}},
  };
  return all;
}

void BM_FleetListing(benchmark::State& state) {
  const Listing& listing = listings().at(static_cast<std::size_t>(state.range(0)));
  const int nodes = static_cast<int>(state.range(1));
  const int checks = static_cast<int>(state.range(2));
  const int full_from = static_cast<int>(state.range(3));
  const fs::path file = seeded(nodes, checks, full_from);
  state.SetLabel(std::string(listing.name) + " " + std::to_string(nodes) + " nodes, " + std::to_string(checks) +
                 " checks per run");
  std::vector<std::string> command = {program(), "--registry", file.string()};
  command.insert(command.end(), listing.args.begin(), listing.args.end());
  std::vector<std::string> shell = {"sqlite3", "-batch", "-readonly", file.string()};
  shell.insert(shell.end(), listing.sql.begin(), listing.sql.end());
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    long rss = 0;
    for (int i = 0; i < 5; ++i) {
      const auto [seconds, peak] = timed_run(command);
      ours.push_back(seconds);
      rss = std::max(rss, peak);
      theirs.push_back(timed_run(shell).first);
    }
    state.SetIterationTime(median(ours));
    state.counters["ms"] = median(ours) * 1e3;
    state.counters["sqlite3_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["max_rss_mb"] = static_cast<double>(rss) / 1024.0;
  }
}

void listing_args(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(listings().size()); ++i) {
    if (std::string(listings()[static_cast<std::size_t>(i)].name) == "intelligence") {
      b->Args({i, 1000, 30, 0});
      b->Args({i, 50000, 30, kWindowFullFrom});
      continue;
    }
    b->Args({i, 10000, 30, kRunsPerNode});
    b->Args({i, 10000, 1, kRunsPerNode});
  }
}
BENCHMARK(BM_FleetListing)->Apply(listing_args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fleet_scale_bench
