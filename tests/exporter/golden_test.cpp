// The exposition of a small fixture registry, scraped from the built program's `metrics serve`
// with curl, against the checked-in text in golden/exposition.prom: any change to what the
// endpoint answers shows as a diff there. CORVANE_UPDATE_GOLDEN=1 rewrites the file instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "exporter_fixture.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::exporter::golden_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every family of the exposition: nodes in each status, checks with exported and unexported
// metrics, a label value that needs escaping, jobs, events of several kinds and recovery events
// of every status, live and simulated.
void fill_fixture(RegistryFile& r) {
  const Json matmul = {{"name", "matmul"},
                       {"stage", "gpu"},
                       {"status", "PASS"},
                       {"details", {{"metrics", {{"matmul_tflops_min", 702.5}, {"temperature_c", 41}}}}}};
  const Json bandwidth = {{"name", "bandwidth"},
                          {"stage", "interconnect"},
                          {"status", "WARN"},
                          {"details", {{"metrics", {{"bandwidth_gb_s", 388.25}, {"p2p_bandwidth_gb_s", 41}}}}}};
  const Json disk = {{"name", "disk \"scratch\""},
                     {"stage", "host"},
                     {"status", "FAIL"},
                     {"details", {{"metrics", {{"disk_write_mb_s", 0.000125}}}}}};
  r.reg.ensure_node("gpu-a01", {.gpu_type = "NVIDIA H100 80GB HBM3", .provider = std::string("vast")});
  r.run("gpu-a01", "PASS", Json::array({matmul, bandwidth}), "full");
  r.run("gpu-a02", "FAIL", Json::array({matmul, disk}));
  r.run("gpu-a02", "FAIL", Json::array({matmul, disk}));
  r.run("gpu-b01", "WARN", Json::array({bandwidth, Json{{"name", "ecc"}, {"status", "skip"}}}));
  r.reg.record_event({.node_id = "gpu-b01", .event_type = "xid", .severity = "CRITICAL", .summary = "xid 79"});
  r.reg.record_event({.node_id = "gpu-b01", .event_type = "thermal", .severity = "WARN", .summary = "GPU 3 at 88 C"});
  r.reg.record_event({.node_id = "gpu-a01", .event_type = "thermal", .severity = "INFO", .summary = "GPU 1 at 80 C"});
  r.reg.record_event({.node_id = "gpu-a01", .event_type = "thermal", .severity = "INFO", .summary = "GPU 1 at 81 C"});
  r.reg.ensure_node("gpu-b02", {.gpu_type = "NVIDIA A100-SXM4-80GB"});
  r.reg.set_node_status("gpu-b02", "rma-pending", 0.1, "DIMM replaced");
  r.reg.start_job("job-7", "torchrun train.py", Json::object());
  r.reg.finish_job("job-7", "completed", {"gpu-a01", "gpu-a02"});
  const Json live_log = {{"simulate", false}, {"action_log", {"drain exit=0", "restart exit=0"}}};
  r.reg.record_recovery_event({.job_id = "job-7",
                               .node_id = "gpu-b01",
                               .mode = "auto",
                               .status = "completed",
                               .summary = "Recovered job-7 by isolating gpu-b01",
                               .details = live_log,
                               .downtime_seconds = 13.2});
  const Json simulated_log = {{"simulate", true}, {"action_log", {"recovery executed in simulated mode"}}};
  r.reg.record_recovery_event(
      {.job_id = "job-8",
       .node_id = "gpu-a02",
       .mode = "confirm",
       .status = "completed",
       .summary = "Simulated: recovered job-8 by isolating gpu-a02 (nothing drained or restarted)",
       .details = simulated_log,
       .downtime_seconds = 3.2});
  r.reg.record_recovery_event({.job_id = "job-9",
                               .node_id = "gpu-a02",
                               .mode = "auto",
                               .status = "failed",
                               .summary = "Recovery of job-9 on gpu-a02 failed (drain exit=1; nothing restarted)",
                               .downtime_seconds = 4.5});
  r.reg.record_recovery_event({.job_id = "job-10",
                               .node_id = "gpu-b01",
                               .mode = "manual",
                               .status = "planned",
                               .summary = "Prepared recovery plan for gpu-b01"});
}

TEST(GoldenExposition, TheServedTextIsTheCheckedInOne) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
  RegistryFile r;
  fill_fixture(r);
  const fs::path config = r.dir.write("corvane.yaml", "cluster:\n  name: train-a\n  scheduler: slurm\n");
  const fs::path scraped = r.dir.path() / "scraped.prom";
  // The endpoint on a port it picks itself, read from its first line; stopped by its pid.
  const std::string script = R"SH(
set -u
"$1" --config "$2" --registry "$3" metrics serve --port 0 > "$4.out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid' EXIT
port=""
for _ in $(seq 200); do
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$4.out")
  [ -n "$port" ] && curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
  sleep 0.05
done
curl -s -o "$4" -w 'STATUS %{http_code}\n' "http://127.0.0.1:$port/metrics"
)SH";
  const auto result =
      testing_support::run_capture({"/bin/bash", "-c", script, "golden", testing_support::corvane_program(),
                                    config.string(), r.file.string(), scraped.string()},
                                   {.timeout = 60s});
  ASSERT_NE(result.out.find("STATUS 200"), std::string::npos) << result.out << result.err;
  const std::string text = testing_support::read_file(scraped);

  const fs::path golden = fs::path(testing_support::source_dir()) / "tests" / "exporter" / "golden" / "exposition.prom";
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    testing_support::write_file(golden, text);
  }
  EXPECT_EQ(text, testing_support::read_file(golden)) << "golden file " << golden;
  // The renderer in this process gives the same text as the program.
  EXPECT_EQ(render_prometheus(r.reg, Json{{"cluster", {{"name", "train-a"}, {"scheduler", "slurm"}}}}), text);
}

// Every family the endpoint serves (the golden text holds them all, see fill_fixture) is in the
// operator's reference, docs/metrics.md, by its name, and every family of the reference's table
// is served: an alert written from the table finds its series.
TEST(GoldenExposition, EveryServedFamilyIsDocumented) {
  const fs::path source(testing_support::source_dir());
  const std::string golden = testing_support::read_file(source / "tests" / "exporter" / "golden" / "exposition.prom");
  const std::string docs = testing_support::read_file(source / "docs" / "metrics.md");
  std::size_t families = 0;
  for (std::size_t at = golden.find("# TYPE "); at != std::string::npos; at = golden.find("# TYPE ", at + 1)) {
    const std::size_t name_at = at + 7;
    const std::string name = golden.substr(name_at, golden.find(' ', name_at) - name_at);
    ++families;
    EXPECT_NE(docs.find("`" + name + "`"), std::string::npos) << name << " is served but not in docs/metrics.md";
  }
  EXPECT_GT(families, 10u);

  std::size_t listed = 0;
  for (const std::string& row : common::splitlines(docs)) {
    if (!row.starts_with("| `corvane_")) continue;
    const std::string first = row.substr(0, row.find(" |", 2));
    for (std::size_t at = first.find('`'), end = 0; at != std::string::npos; at = first.find('`', end + 1)) {
      end = first.find('`', at + 1);
      if (end == std::string::npos) break;
      const std::string name = first.substr(at + 1, end - at - 1);
      ++listed;
      EXPECT_NE(golden.find("# TYPE " + name + " "), std::string::npos)
          << name << " is in docs/metrics.md's table but not served";
    }
  }
  EXPECT_GT(listed, 10u);
}

}  // namespace
}  // namespace corvane::exporter::golden_test
