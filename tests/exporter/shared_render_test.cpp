// The registry's rows rendered in one walk (each node's stored latest metrics decoded once), and
// scrapes sharing a rendering while nothing is committed to the registry file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exporter_fixture.hpp"
#include "support/process.hpp"

namespace corvane::exporter::shared_render_test {
namespace {

using namespace std::chrono_literals;

// The registry's rows through list_nodes only, as any other source hands them over.
struct ListedOnly : MetricsSource {
  // Held by reference, so the wrapped source must outlive this object. visit_nodes is deliberately
  // not forwarded: forwarding it would make both sides of the comparison take the same path.
  const RegistrySource& inner;
  explicit ListedOnly(const RegistrySource& source) : inner(source) {}
  Json list_nodes() const override { return inner.list_nodes(); }
  Json fleet_summary() const override { return inner.fleet_summary(); }
  registry::Connection connect() const override { return inner.connect(); }
};

// What a render gives: the text, or the error's kind and message.
std::string outcome(const MetricsSource& source, const Json& config) {
  // The kind is put before the message, so two errors with equal text but different types do not
  // compare equal. Other exceptions are not caught and fail the test.
  try {
    return render_prometheus(source, config);
  } catch (const RenderError& e) {
    return std::string("RenderError: ") + e.what();
  } catch (const registry::RegistryError& e) {
    return std::string("RegistryError: ") + e.what();
  }
}

// Writes the row with plain SQL, so metrics that are not valid JSON can be stored too. The last
// argument is an SQL expression with its own quotes, so '{}' is text and 0 a number. The id is
// pasted between quotes and must not contain a single quote.
void insert_node(RegistryFile& r, const std::string& id, const std::string& latest_metrics_sql) {
  r.sql(
      "INSERT INTO nodes (node_id, gpu_type, provider, status, trust_score, latest_metrics_json, total_test_runs, "
      "total_faults, total_job_runs, created_at, updated_at) VALUES ('" +
      id + "', 'H100', 'vast', 'suspect', 0.65, " + latest_metrics_sql +
      ", 12, 3, 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
}

TEST(StreamedRender, GivesTheTextAndTheErrorsOfTheListedRows) {
  // The quotes inside the cluster name make the render escape a label value.
  const Json config = {{"cluster", {{"scheduler", "slurm"}, {"name", "train \"a\""}}}};
  // The strings are raw, so \" and \n reach the JSON parser as escapes. The checks mix a null
  // stage, a numeric status, an empty name, details that are a list, NaN, a boolean and a repeated
  // key.
  const std::string checks =
      R"('{"checks": [{"name": "q\"uote\\back\nline", "stage": null, "status": "warn", "details": {"metrics": )"
      R"({"bandwidth_gb_s": 12.5, "matmul_tflops_min": NaN, "disk_read_mb_s": true, "temperature_c": 41}}},)"
      R"( {"name": "", "status": 3, "details": []}, {"stage": "gpu", "details": {"metrics": )"
      R"({"memory_bandwidth_gb_s": 1e300, "memory_bandwidth_gb_s": -0.0}}}], "min_percentile": 1}')";
  struct Case {
    // More than a label: the loop below picks the configuration and the expected kind of outcome
    // by words in this name, so renaming a case can change what it tests.
    std::string name;
    std::vector<std::pair<std::string, std::string>> nodes;  // id, latest_metrics_json as SQL
    std::string after;                                       // more SQL, or ""
  };
  // In the first case an empty list in n4 and a plain 0 in n5 must still give metrics. The cases
  // from the third on must end in an error, and those with two faults pin down which one is
  // reported.
  const std::vector<Case> cases = {
      {"every kind of check",
       {{"n1", checks}, {"n\\2", "'{}'"}, {"n3", "'not json'"}, {"n4", "'[]'"}, {"n5", "0"}},
       ""},
      {"recovery and events as well",
       {{"n1", checks}},
       "INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('n1', 'xid', 'WARN', 's', "
       "'2026-01-01T00:00:00+00:00'); INSERT INTO recovery_events (node_id, mode, status, summary, downtime_seconds, "
       "created_at) VALUES ('n1', 'simulated', 'completed', 's', 12.5, '2026-01-01T00:00:00+00:00')"},
      {"latest metrics a list", {{"n1", checks}, {"n2", "'[1]'"}, {"n3", R"('{"checks": {"a": 1}}')"}}, ""},
      {"a check not a map, after a bad node", {{"n1", R"('{"checks": ["x"]}')"}, {"n2", "'[1]'"}}, ""},
      {"a score that does not read wins over a check",
       {{"n1", "'[1]'"}, {"n2", checks}},
       "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'n2'"},
      {"a bad configuration wins over a check", {{"n1", "'[1]'"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFile r;
    for (const auto& [id, metrics] : c.nodes) insert_node(r, id, metrics);
    if (!c.after.empty()) r.sql(c.after);
    const RegistrySource source(r.reg);
    const ListedOnly listed(source);
    // A cluster given as a string and not a map is the bad configuration that its case needs.
    const Json cfg = c.name.find("configuration") != std::string::npos ? Json{{"cluster", "slurm"}} : config;
    const std::string streamed = outcome(source, cfg);
    // Compares text with text or error with error, so a fault must surface the same way on both
    // paths, including which of several comes first.
    EXPECT_EQ(streamed, outcome(listed, cfg));
    // Equality alone would also hold if both paths failed where they should render. This pins the
    // first two cases to real metrics and the others to an error.
    if (c.name.rfind("every", 0) == 0 || c.name.rfind("recovery", 0) == 0) {
      EXPECT_TRUE(has_family(streamed, "corvane_check_metric")) << streamed;
    } else {
      EXPECT_TRUE(streamed.rfind("RenderError: ", 0) == 0 || streamed.rfind("RegistryError: ", 0) == 0) << streamed;
    }
  }
}

// render_scrape's text is render_prometheus's at every step, whoever commits in between: the
// registry object the source reads, another one on the same file, or another process.
TEST(SharedRender, EachScrapeSeesEveryCommitBeforeIt) {
  RegistryFile r;
  const Json config = {{"cluster", {{"name", "train-a"}}}};
  r.run("n1", "PASS", Json::array({Json{{"name", "matmul"}, {"status", "PASS"}}}));
  const RegistrySource source(r.reg);
  // A second object on the same file, so its commits do not pass through the registry object that
  // the source reads.
  registry::TrustRegistry other(r.file);

  const std::string first = render_scrape(source, config);
  EXPECT_EQ(first, render_prometheus(source, config));
  // With no commit in between, a repeated scrape must give the identical text.
  EXPECT_EQ(render_scrape(source, config), first);

  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"the same registry object",
       [&] { r.reg.record_event({.node_id = "n1", .event_type = "xid", .severity = "WARN"}); }},
      {"another registry object",
       [&] { other.record_event({.node_id = "n2", .event_type = "ecc", .severity = "CRITICAL"}); }},
      {"another process",
       [&] {
         // The sqlite3 program changes the file from outside, so no registry object in this
         // process takes part in the write.
         const auto result = testing_support::run_capture(
             {"sqlite3", r.file.string(), "UPDATE nodes SET trust_score = 0.125 WHERE node_id = 'n1'"});
         // ASSERT returns only from this lambda; the loop goes on, and the comparison with the
         // earlier text then fails as well.
         ASSERT_EQ(result.exit_code, 0) << result.err;
       }},
  };
  std::string before = first;
  for (const auto& [who, write] : writes) {
    SCOPED_TRACE(who);
    write();
    const std::string after = render_scrape(source, config);
    // Shows that the kept text was dropped after the write; the next line shows that its
    // replacement is complete.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, render_prometheus(source, config));
    // Moving the reference forward makes each write prove its own effect and not that of an
    // earlier one.
    before = after;
  }
  EXPECT_NE(before.find("corvane_node_trust_score{node_id=\"n1\""), std::string::npos);
  // `before` now holds the text after the last write, the one made by sqlite3. Its score 0.125 is
  // exact in binary, so it prints without rounding digits.
  EXPECT_NE(before.find("} 0.125\n"), std::string::npos);
  // Another configuration is rendered for itself.
  const Json other_config = {{"cluster", {{"name", "train-b"}}}};
  // The registry has not changed since the last scrape, so only the differing configuration can
  // keep the earlier text from being reused.
  EXPECT_EQ(render_scrape(source, other_config), render_prometheus(source, other_config));
}

// A source that counts its walks over the rows and takes its time over each.
struct SlowSource : RegistrySource {
  using RegistrySource::RegistrySource;
  // Mutable because visit_nodes is const, atomic because scrapes may call it from several threads.
  mutable std::atomic<int> walks{0};
  bool visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const override {
    ++walks;
    // The delay holds the first rendering open long enough for the other scrapes to arrive during
    // it.
    std::this_thread::sleep_for(100ms);
    return RegistrySource::visit_nodes(visit);
  }
};

TEST(SharedRender, ScrapesArrivingTogetherShareOneRendering) {
  RegistryFile r;
  r.run("n1", "PASS", Json::array({Json{{"name", "matmul"}, {"status", "PASS"}}}));
  const SlowSource source(r.reg);
  auto scrape_together = [&] {
    std::vector<std::future<std::string>> scrapes;
    for (int i = 0; i < 6; ++i) {
      // Each scrape needs its own thread from the start; a deferred one would run only at get(),
      // and the scrapes would not overlap.
      scrapes.push_back(std::async(std::launch::async, [&] { return render_scrape(source, Json()); }));
    }
    std::vector<std::string> texts;
    for (auto& s : scrapes) texts.push_back(s.get());
    return texts;
  };
  const auto texts = scrape_together();
  // Six scrapes, one walk over the rows: the others took the rendering of the first.
  EXPECT_EQ(source.walks, 1);
  for (const auto& text : texts) EXPECT_EQ(text, texts.front());

  r.run("n2", "FAIL", Json::array({Json{{"name", "matmul"}, {"status", "FAIL"}}}));
  const auto later = scrape_together();
  // The counter is never reset, so 2 means that the commit caused exactly one more walk for the
  // second six.
  EXPECT_EQ(source.walks, 2);
  for (const auto& text : later) EXPECT_EQ(text, later.front());
  EXPECT_NE(later.front(), texts.front());
  EXPECT_EQ(later.front(), render_prometheus(RegistrySource(r.reg), Json()));
}

// A rendering whose aggregates met database trouble is not kept for later scrapes.
TEST(SharedRender, IncompleteRenderingIsNotShared) {
  RegistryFile r;
  r.reg.record_event({.node_id = "n1", .event_type = "xid", .severity = "WARN"});
  struct Broken : RegistrySource {
    using RegistrySource::RegistrySource;
    // Mutable so that the test can repair the source although it is declared const.
    mutable std::atomic<bool> broken{true};
    registry::Connection connect() const override {
      // Despite this error render_scrape still returns a text, one that lacks the events family.
      if (broken) throw registry::RegistryError("database is locked");
      return RegistrySource::connect();
    }
  };
  const Broken source(r.reg);
  EXPECT_FALSE(has_family(render_scrape(source, Json()), "corvane_monitoring_events_total"));
  // Nothing is committed between the two scrapes, so if the first text had been kept, the second
  // scrape would return it and still lack the family.
  source.broken = false;
  EXPECT_TRUE(has_family(render_scrape(source, Json()), "corvane_monitoring_events_total"));
}

}  // namespace
}  // namespace corvane::exporter::shared_render_test
