// The scrapes of a registry render only the nodes whose rows changed since the last rendering;
// their text must be a full rendering's at every step, whatever is written in between.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cores.hpp"
#include "common/process_identity.hpp"
#include "exporter/shared_rendering.hpp"
#include "exporter_fixture.hpp"

namespace corvane::exporter::incremental_render_test {
namespace {

// What a scrape or a render gives: the text, or the error's kind and message.
template <typename F>
std::string outcome(F&& render) {
  try {
    return render();
  } catch (const RenderError& e) {
    return std::string("RenderError: ") + e.what();
  } catch (const registry::RegistryError& e) {
    return std::string("RegistryError: ") + e.what();
  }
}

Json random_checks(std::mt19937& rng) {
  static const char* const kStatuses[] = {"PASS", "WARN", "FAIL", "SKIP", "pass", "odd"};
  static const char* const kMetrics[] = {"bandwidth_gb_s", "matmul_tflops_min", "disk_read_mb_s", "temperature_c"};
  Json checks = Json::array();
  const int count = static_cast<int>(rng() % 4);
  for (int c = 0; c < count; ++c) {
    Json metrics = Json::object();
    for (const char* metric : kMetrics) {
      if (rng() % 2 == 0) metrics[metric] = static_cast<double>(rng() % 1000) / 8.0;
    }
    checks.push_back({{"name", "check_" + std::to_string(rng() % 5)},
                      {"stage", rng() % 3 == 0 ? "gpu" : "host"},
                      {"status", kStatuses[rng() % 6]},
                      {"details", {{"metrics", metrics}}}});
  }
  return checks;
}

TEST(IncrementalRender, RandomWritesGiveAFullRenderingsTextAtEveryStep) {
  const Json configs[] = {Json{{"cluster", {{"scheduler", "slurm"}, {"name", "train-a"}}}}, Json(),
                          Json{{"cluster", {{"name", "train \"b\""}}}}};
  for (const unsigned seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    RegistryFile r;
    const RegistrySource source(r.reg);
    const auto node = [&] { return "gpu-" + std::to_string(rng() % 40); };
    std::string broken;  // a node whose value of the wrong kind is mended at the next step
    // Each write, as the registry's own writers and an operator's hand make them.
    const std::vector<std::function<void()>> writes = {
        [&] {
          static const char* const kRun[] = {"PASS", "WARN", "FAIL", "SKIP"};
          r.run(node(), kRun[rng() % 4], random_checks(rng), rng() % 2 == 0 ? "quick" : "full");
        },
        [&] {
          static const char* const kSeverity[] = {"INFO", "WARN", "CRITICAL"};
          r.reg.record_event({.node_id = node(),
                              .event_type = rng() % 2 == 0 ? "xid" : "thermal",
                              .severity = kSeverity[rng() % 3],
                              .summary = "s"});
        },
        [&] {
          static const char* const kStatus[] = {"ok", "suspect", "quarantine", "rma-pending"};
          const std::string id = node();
          r.reg.ensure_node(id);
          r.reg.set_node_status(id, kStatus[rng() % 4], static_cast<double>(rng() % 100) / 100.0, "operator");
        },
        [&] {
          r.reg.ensure_node(node(), {.gpu_type = rng() % 2 == 0 ? "H100" : "A100",
                                     .provider = std::string(rng() % 2 == 0 ? "vast" : "lambda")});
        },
        [&] { r.recovery(rng() % 2 == 0 ? "completed" : "failed", static_cast<double>(rng() % 50) / 4.0); },
        [&] {
          const std::string id = node();
          r.reg.start_job("job-" + id, "train", Json::object());
          r.reg.finish_job("job-" + id, "completed", {id});
        },
        // By hand: a node removed, a stored text changed without changing its length, a value of
        // the wrong kind (which fails every render until it is mended).
        [&] { r.sql("DELETE FROM nodes WHERE node_id = '" + node() + "'"); },
        // Events removed by hand (the newest, whose id the next one takes again), and one whose
        // severity is not text (a blob, or empty).
        [&] { r.sql("DELETE FROM events WHERE id = (SELECT MAX(id) FROM events)"); },
        [&] { r.sql("DELETE FROM events WHERE node_id = '" + node() + "'"); },
        [&] {
          r.sql("INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('" + node() +
                "', 'xid', " + (rng() % 2 == 0 ? "x'5741524e'" : "''") + ", 's', 'now')");
        },
        [&] {
          r.sql(
              "UPDATE nodes SET latest_metrics_json = replace(latest_metrics_json, 'PASS', 'FAIL') WHERE node_id = '" +
              node() + "'");
        },
        [&] {
          broken = node();
          r.sql("UPDATE nodes SET latest_metrics_json = '{\"checks\": [7]}' WHERE node_id = '" + broken + "'");
        },
        [&] { r.sql("UPDATE nodes SET trust_score = -0.0 WHERE node_id = '" + node() + "'"); },
    };
    int rendered = 0;  // steps that gave a text, not an error
    for (int step = 0; step < 160; ++step) {
      if (!broken.empty()) {
        r.sql("UPDATE nodes SET latest_metrics_json = '{}' WHERE node_id = '" + std::exchange(broken, "") + "'");
      }
      const size_t pick = rng() % writes.size();
      writes[pick]();
      const Json& config = configs[step / 60];
      const std::string scraped = outcome([&] { return render_scrape(source, config); });
      ASSERT_EQ(scraped, outcome([&] { return render_prometheus(source, config); }))
          << "step " << step << ", write " << pick;
      rendered += scraped.rfind("# HELP", 0) == 0 ? 1 : 0;
      // A second scrape without a write in between gives the same text.
      if (step % 7 == 0) {
        ASSERT_EQ(outcome([&] { return render_scrape(source, config); }), scraped);
      }
    }
    EXPECT_GT(rendered, 120);
  }
}

// An events table of another layout, whose node ids compare without regard to case: its events
// are counted as the findings statement groups them, at the first scrape and after a write.
TEST(IncrementalRender, EventsOfATableWithACollationOfItsOwnAreGroupedAsTheStatementGroupsThem) {
  RegistryFile r;
  r.sql("DROP TABLE events");
  r.sql(
      "CREATE TABLE events (id INTEGER PRIMARY KEY, node_id TEXT NOT NULL COLLATE NOCASE, job_id TEXT, "
      "event_type TEXT NOT NULL, severity TEXT NOT NULL, summary TEXT NOT NULL, details_json TEXT NOT NULL DEFAULT "
      "'{}', created_at TEXT NOT NULL)");
  r.sql(
      "INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('gpu-a', 'xid', 'WARN', 's', "
      "'now'), ('GPU-A', 'xid', 'WARN', 's', 'now'), ('gpu-b', 'xid', 'WARN', 's', 'now')");
  const RegistrySource source(r.reg);
  EXPECT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  r.sql(
      "INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('Gpu-B', 'xid', 'WARN', "
      "'s', 'now')");
  const std::string scraped = render_scrape(source, Json());
  EXPECT_EQ(scraped, render_prometheus(source, Json()));
  EXPECT_NE(scraped.find("node_id=\"gpu-b\",event_type=\"xid\",severity=\"WARN\"} 2"), std::string::npos) << scraped;
}

// Nodes gpu-0000, gpu-0001, ... with one check each in their latest metrics.
void seed_nodes(RegistryFile& r, int count) {
  r.sql(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )" + std::to_string(count - 1) +
        R"()
           INSERT INTO nodes (node_id, gpu_type, status, trust_score, latest_metrics_json, created_at, updated_at)
           SELECT printf('gpu-%04d', i), 'H100', 'ok', 0.5 + (i % 50) / 100.0,
                  '{"checks": [{"name": "matmul", "status": "PASS", "details": {"metrics": {"matmul_tflops_min": ' ||
                  i || '}}}]}', 'now', 'now' FROM n)");
}

// A first rendering of many nodes is made on several threads: the same text, and the first
// node's error in row order when several nodes hold values of the wrong kind.
TEST(IncrementalRender, ManyChangedNodesGiveTheTextAndTheFirstErrorInRowOrder) {
  RegistryFile r;
  seed_nodes(r, 1500);
  const RegistrySource source(r.reg);
  const Json config = {{"cluster", {{"name", "train-a"}}}};
  const auto same = [&] {
    EXPECT_EQ(outcome([&] { return render_scrape(source, config); }),
              outcome([&] { return render_prometheus(source, config); }));
  };
  same();
  r.sql("UPDATE nodes SET latest_metrics_json = '[1]' WHERE node_id IN ('gpu-1400', 'gpu-0700', 'gpu-1499')");
  const std::string failed = outcome([&] { return render_scrape(source, config); });
  EXPECT_NE(failed.find("'gpu-0700'"), std::string::npos) << failed;
  same();
  r.sql("UPDATE nodes SET latest_metrics_json = '{}', trust_score = 0.25 WHERE node_id >= 'gpu-0700'");
  same();
  r.sql("UPDATE nodes SET status = 'suspect' WHERE node_id = 'gpu-0003'");
  same();
}

// A registry with many kept parts has its rows read in ranges of ids at once, each range matched
// against the kept parts of its ids: the text is a full rendering's after changes inside a range,
// at its edges, before the first and after the last id, and in several ranges at once.
// File without the node change log (no writer of this build opened it since): every rendering
// reads every row, in ranges. With the log, the same writes read only the rows it names.
TEST(IncrementalRender, RowsReadInRangesGiveAFullRenderingsText) {
  if (common::usable_cores() < 2) GTEST_SKIP() << "one core: the rows are read in one walk";
  for (const bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "with the change log" : "without the change log");
    RegistryFile r;
    seed_nodes(r, 2600);
    if (!logged) {
      r.sql(
          "DROP TRIGGER node_changes_insert; DROP TRIGGER node_changes_update; DROP TRIGGER node_changes_delete; "
          "DROP TABLE node_changes");
    }
    // As the endpoint reads a registry: rows that cannot be read are left out.
    const RegistrySource source(r.reg, true);
    const Json config = {{"cluster", {{"scheduler", "slurm"}, {"name", "train-a"}}}};
    // The ranges begin at gpu-0650, gpu-1300 and gpu-1950 (gpu-1300 alone on two cores).
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"an operator's status change", [&] { r.reg.set_node_status("gpu-1300", "quarantine", 0.2, "fan"); }},
        {"a test run on a range's first node",
         [&] {
           r.run("gpu-0650", "FAIL", Json::array({{{"name", "matmul"}}}));
         }},
        {"a test run on a range's last node",
         [&] {
           r.run("gpu-1299", "WARN", Json::array({{{"name", "nccl"}}}));
         }},
        {"nodes added before the first id, between two and after the last",
         [&] {
           r.reg.ensure_node("a-first");
           r.reg.ensure_node("gpu-1299a");
           r.reg.ensure_node("zz-last");
         }},
        {"a range's first node removed", [&] { r.sql("DELETE FROM nodes WHERE node_id IN ('gpu-1950', 'gpu-0650')"); }},
        {"a stored text changed in place",
         [&] {
           r.sql(
               "UPDATE nodes SET latest_metrics_json = replace(latest_metrics_json, 'PASS', 'FAIL') "
               "WHERE node_id = 'gpu-2000'");
         }},
        {"values of the wrong kind in two ranges (the first in row order named)",
         [&] { r.sql("UPDATE nodes SET latest_metrics_json = '[1]' WHERE node_id IN ('gpu-2100', 'gpu-0100')"); }},
        {"mended", [&] { r.sql("UPDATE nodes SET latest_metrics_json = '{}' WHERE latest_metrics_json = '[1]'"); }},
        {"many nodes in several ranges",
         [&] { r.sql("UPDATE nodes SET trust_score = 0.25 WHERE node_id >= 'gpu-1000'"); }},
        {"a row that cannot be read",
         [&] { r.sql("UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-0300'"); }},
        {"an event", [&] { r.reg.record_event({.node_id = "gpu-0001", .event_type = "xid", .severity = "WARN"}); }},
        {"read again", [&] { r.sql("UPDATE nodes SET trust_score = 0.5 WHERE node_id = 'gpu-0300'"); }},
    };
    ASSERT_EQ(render_scrape(source, config), render_prometheus(source, config));
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      write();
      const std::string scraped = outcome([&] { return render_scrape(source, config); });
      EXPECT_EQ(scraped, outcome([&] { return render_prometheus(source, config); }));
      if (std::string_view(what).find("wrong kind") != std::string_view::npos) {
        EXPECT_NE(scraped.find("'gpu-0100'"), std::string::npos) << scraped.substr(0, 200);
      }
      if (std::string_view(what) == "a row that cannot be read") {
        EXPECT_EQ(source.left_out(), 1U);
      }
      // Again with nothing changed in between.
      EXPECT_EQ(outcome([&] { return render_scrape(source, config); }), scraped);
    }
    if (!logged) {
      EXPECT_GE(source.kept<detail::SharedRendering>().split_readings, 8U);
    }
  }
}

// A first rendering of many nodes reads its rows in ranges at once too, split at ids read from
// the registry: the text is a full rendering's, a row that cannot be read is left out, and of
// values of the wrong kind in several ranges the first in row order is named.
TEST(IncrementalRender, FirstRenderingReadInRangesGivesAFullRenderingsText) {
  if (common::usable_cores() < 2) GTEST_SKIP() << "one core: the rows are read in one walk";
  const Json config = {{"cluster", {{"name", "train-a"}}}};
  {
    RegistryFile r;
    seed_nodes(r, 2600);
    r.reg.record_event({.node_id = "gpu-0001", .event_type = "xid", .severity = "WARN"});
    r.sql("UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-2000'");
    const RegistrySource source(r.reg, true);
    const std::string scraped = render_scrape(source, config);
    EXPECT_EQ(source.kept<detail::SharedRendering>().split_readings, 1U);
    EXPECT_EQ(source.left_out(), 1U);
    EXPECT_EQ(scraped, render_prometheus(source, config));
    EXPECT_EQ(scraped.find("gpu-2000"), std::string::npos);
  }
  RegistryFile r;
  seed_nodes(r, 2600);
  r.sql("UPDATE nodes SET latest_metrics_json = '[1]' WHERE node_id IN ('gpu-2500', 'gpu-1400', 'gpu-0700')");
  const RegistrySource source(r.reg);
  const std::string failed = outcome([&] { return render_scrape(source, config); });
  EXPECT_EQ(source.kept<detail::SharedRendering>().split_readings, 1U);
  EXPECT_NE(failed.find("'gpu-0700'"), std::string::npos) << failed;
  EXPECT_EQ(failed, outcome([&] { return render_prometheus(source, config); }));
}

// A stored text of many checks, tens of kilobytes: most of it lies on the row's overflow pages.
std::string long_checks_text(int checks) {
  std::string text = R"({"checks": [)";
  for (int c = 0; c < checks; ++c) {
    char check[32];
    std::snprintf(check, sizeof check, "check_%02d", c);
    if (c > 0) text += ", ";
    text += R"({"name": ")" + std::string(check) + R"(", "status": "PASS", "stage": "gpu", "details": {"metrics": )" +
            R"({"matmul_tflops_min": )" + std::to_string(100 + c) + R"(}}, "summary": ")" + std::string(400, 's') +
            R"("})";
  }
  return text + "]}";
}

// A hand edit that keeps a stored text's length (and every other column) shows in the next scrape,
// wherever in the text it falls (on the row's own page or on any of its overflow pages), whether
// the change is still in the write-ahead log or copied into the file, and with the rows read in
// one walk or in ranges at once.
TEST(IncrementalRender, HandEditsOfTheSameLengthShowWhereverTheyFallInALongText) {
  for (const int nodes : {40, 2600}) {
    SCOPED_TRACE(std::to_string(nodes) + " nodes");
    RegistryFile r;
    seed_nodes(r, nodes);
    const std::string last = nodes == 40 ? "gpu-0039" : "gpu-2599";
    const std::string text = long_checks_text(60);
    ASSERT_GT(text.size(), size_t{7} * 4096);
    r.sql("UPDATE nodes SET latest_metrics_json = '" + text + "' WHERE node_id IN ('gpu-0000', 'gpu-0020', '" + last +
          "')");
    const RegistrySource source(r.reg, true);
    const Json config = {{"cluster", {{"name", "train-a"}}}};
    std::string before = render_scrape(source, config);
    ASSERT_EQ(before, render_prometheus(source, config));
    struct Edit {
      const char* node;
      const char* from;
      const char* to;
      bool checkpoint;
    };
    const std::vector<Edit> edits = {
        {"gpu-0000", R"("check_00", "status": "PASS")", R"("check_00", "status": "FAIL")", false},
        {"gpu-0020", R"("check_30", "status": "PASS")", R"("check_30", "status": "WARN")", false},
        {"last", R"("check_59", "status": "PASS")", R"("check_59", "status": "SKIP")", false},
        {"gpu-0020", R"("matmul_tflops_min": 145})", R"("matmul_tflops_min": 154})", true},
        {"last", R"("check_59", "status": "SKIP")", R"("check_59", "status": "PASS")", true},
        {"gpu-0000", R"("matmul_tflops_min": 100})", R"("matmul_tflops_min": 999})", true},
    };
    for (const Edit& edit : edits) {
      const std::string node = std::string_view(edit.node) == "last" ? last : edit.node;
      SCOPED_TRACE(node + ": " + edit.from + (edit.checkpoint ? ", checkpointed" : ""));
      r.sql("UPDATE nodes SET latest_metrics_json = replace(latest_metrics_json, '" + std::string(edit.from) + "', '" +
            edit.to + "') WHERE node_id = '" + node + "'" +
            (edit.checkpoint ? "; PRAGMA wal_checkpoint(TRUNCATE)" : ""));
      const std::string scraped = render_scrape(source, config);
      EXPECT_EQ(scraped, render_prometheus(source, config));
      EXPECT_NE(scraped, before) << "the edit does not show";
      before = scraped;
    }
  }
}

// After a rendering, the next reads only the rows of the node ids the file's change log names
// (every writer's change is logged by the file's own triggers): a row changed past the log (its
// trigger dropped for the test) keeps the part made before, while the logged change shows; a
// rendering of every row (a configuration of its own) brings it in again.
TEST(IncrementalRender, OnlyTheRowsTheChangeLogNamesAreReadAgain) {
  RegistryFile r;
  seed_nodes(r, 40);
  const RegistrySource source(r.reg);
  const Json config = {{"cluster", {{"name", "train-a"}}}};
  ASSERT_EQ(render_scrape(source, config), render_prometheus(source, config));
  r.sql("DROP TRIGGER node_changes_update; UPDATE nodes SET provider = 'unlogged' WHERE node_id = 'gpu-0007'");
  { registry::TrustRegistry again(r.file); }  // a writer's opening puts the trigger back
  r.reg.set_node_status("gpu-0030", "suspect", 0.25, "operator");
  const std::string scraped = render_scrape(source, config);
  EXPECT_NE(scraped.find(R"(node_id="gpu-0030",status="suspect")"), std::string::npos);
  EXPECT_EQ(scraped.find("unlogged"), std::string::npos);
  EXPECT_NE(render_prometheus(source, config).find("unlogged"), std::string::npos);
  const Json other = {{"cluster", {{"name", "train-b"}}}};
  EXPECT_EQ(render_scrape(source, other), render_prometheus(source, other));
  // Rows added, removed and renamed by hand, each followed by a scrape.
  for (const char* edit : {"INSERT INTO nodes (node_id, created_at, updated_at) VALUES ('gpu-0007b', 'now', 'now')",
                           "DELETE FROM nodes WHERE node_id = 'gpu-0012'",
                           "UPDATE nodes SET node_id = 'gpu-0099' WHERE node_id = 'gpu-0001'",
                           "UPDATE nodes SET node_id = 'gpu-0001' WHERE node_id = 'gpu-0099'",
                           "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-0003'",
                           "UPDATE nodes SET trust_score = 0.5 WHERE node_id = 'gpu-0003'"}) {
    SCOPED_TRACE(edit);
    r.sql(edit);
    EXPECT_EQ(outcome([&] { return render_scrape(source, other); }),
              outcome([&] { return render_prometheus(source, other); }));
  }
}

// While the file's event edit count stands, a rendering counts only the events added since the
// last: an event edited past the count (its trigger dropped for the test) keeps the count made
// before, while an event added shows; a counted edit has every event counted again.
TEST(IncrementalRender, OnlyTheEventsAddedAreCountedWhileTheEditCountStands) {
  RegistryFile r;
  seed_nodes(r, 20);
  for (int e = 0; e < 6; ++e) {
    r.reg.record_event({.node_id = "gpu-000" + std::to_string(e), .event_type = "xid", .severity = "WARN"});
  }
  const RegistrySource source(r.reg);
  ASSERT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  r.sql("DROP TRIGGER event_edits_update; UPDATE events SET severity = 'INFO' WHERE id = 2");
  { registry::TrustRegistry again(r.file); }  // a writer's opening puts the trigger back
  r.reg.record_event({.node_id = "gpu-0009", .event_type = "ecc", .severity = "CRITICAL"});
  const std::string scraped = render_scrape(source, Json());
  EXPECT_NE(scraped.find(R"(node_id="gpu-0009",event_type="ecc",severity="CRITICAL")"), std::string::npos);
  EXPECT_EQ(scraped.find(R"(node_id="gpu-0001",event_type="xid",severity="INFO")"), std::string::npos);
  ASSERT_NE(render_prometheus(source, Json()).find(R"(node_id="gpu-0001",event_type="xid",severity="INFO")"),
            std::string::npos);
  r.sql("UPDATE events SET severity = 'WARN' WHERE id = 3");
  EXPECT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
}

// The fleet summary is counted from a copy of what it reads of the node rows, brought up to
// date with the rows the change log names: a status changed past the log (its trigger dropped
// for the test) is not counted, while the logged change is, and the average is a full
// rendering's. Rows added or removed past the log show in the count and the ids at their row
// numbers, and the summary is read from the file then.
TEST(IncrementalRender, TheFleetSummaryIsCountedFromACopyOfTheLoggedRows) {
  RegistryFile r;
  seed_nodes(r, 40);
  r.sql("UPDATE nodes SET trust_score = 0.1 + (rowid % 7) / 3.0");
  const RegistrySource source(r.reg);
  ASSERT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  const auto gauge = [](const std::string& text, const std::string& name) {
    const auto samples = samples_of(text, name);
    return samples.size() == 1 ? samples[0] : "(none)";
  };
  r.sql("DROP TRIGGER node_changes_update; UPDATE nodes SET status = 'quarantine' WHERE node_id = 'gpu-0007'");
  { registry::TrustRegistry again(r.file); }  // a writer's opening puts the trigger back
  r.reg.set_node_status("gpu-0030", "suspect", 0.37, "operator");
  const std::string scraped = render_scrape(source, Json());
  const std::string fresh = render_prometheus(source, Json());
  EXPECT_EQ(gauge(scraped, "corvane_fleet_suspect_nodes"), gauge(fresh, "corvane_fleet_suspect_nodes"));
  EXPECT_EQ(gauge(scraped, "corvane_fleet_average_trust_score"), gauge(fresh, "corvane_fleet_average_trust_score"));
  EXPECT_NE(gauge(scraped, "corvane_fleet_quarantine_nodes"), gauge(fresh, "corvane_fleet_quarantine_nodes"));
  r.sql("UPDATE nodes SET status = 'ok' WHERE node_id = 'gpu-0007'");
  ASSERT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  for (const char* edit :
       {"DROP TRIGGER node_changes_delete; DELETE FROM nodes WHERE node_id = 'gpu-0012'",
        "DROP TRIGGER node_changes_insert; INSERT INTO nodes (node_id, status, created_at, updated_at) "
        "VALUES ('gpu-0050', 'suspect', 'now', 'now')",
        "DROP TRIGGER node_changes_update; UPDATE nodes SET node_id = 'gpu-0099' WHERE node_id = 'gpu-0001'"}) {
    SCOPED_TRACE(edit);
    r.sql(edit);
    const std::string after = render_scrape(source, Json());
    for (const char* name :
         {"corvane_fleet_total_nodes", "corvane_fleet_suspect_nodes", "corvane_fleet_average_trust_score"}) {
      EXPECT_EQ(gauge(after, name), gauge(render_prometheus(source, Json()), name)) << name;
    }
    { registry::TrustRegistry again(r.file); }
  }
}

// The copy's counts follow every kind of logged change, one rendering after another: each fleet
// gauge is a full rendering's after rows come, go, change status (to and from each one counted)
// and change score (to a whole number too), one at a time and several in one commit.
TEST(IncrementalRender, TheCopiedFleetCountsFollowEveryLoggedKindOfChange) {
  RegistryFile r;
  seed_nodes(r, 60);
  r.sql(
      "UPDATE nodes SET trust_score = 0.05 + (rowid % 11) / 7.0, "
      "status = CASE rowid % 5 WHEN 0 THEN 'suspect' WHEN 1 THEN 'quarantine' WHEN 2 THEN 'rma-pending' "
      "ELSE 'ok' END");
  const RegistrySource source(r.reg);
  ASSERT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  const std::string two_rows =
      "INSERT INTO nodes (node_id, status, trust_score, created_at, updated_at) VALUES ('gpu-0100', 'rma-pending', "
      "0.3, 'now', 'now'), ('gpu-0000a', 'quarantine', 0.9, 'now', 'now')";
  const char* const writes[] = {
      "UPDATE nodes SET status = 'suspect' WHERE node_id = 'gpu-0003'",
      "UPDATE nodes SET status = 'ok' WHERE status = 'quarantine'",
      "DELETE FROM nodes WHERE node_id IN ('gpu-0010', 'gpu-0011', 'gpu-0012')",
      two_rows.c_str(),
      "UPDATE nodes SET trust_score = 1 WHERE node_id = 'gpu-0020'",
      "UPDATE nodes SET status = 'retired' WHERE node_id IN ('gpu-0001', 'gpu-0002')",
      "UPDATE nodes SET node_id = 'gpu-0200' WHERE node_id = 'gpu-0005'",
      "DELETE FROM nodes WHERE status = 'suspect'",
      "UPDATE nodes SET trust_score = 0.625",
  };
  for (const char* write : writes) {
    SCOPED_TRACE(write);
    r.sql(write);
    const std::string scraped = render_scrape(source, Json());
    const std::string fresh = render_prometheus(source, Json());
    for (const char* name :
         {"corvane_fleet_total_nodes", "corvane_fleet_ok_nodes", "corvane_fleet_suspect_nodes",
          "corvane_fleet_quarantine_nodes", "corvane_fleet_rma_nodes", "corvane_fleet_average_trust_score"}) {
      EXPECT_EQ(samples_of(scraped, name), samples_of(fresh, name)) << name;
    }
    EXPECT_EQ(scraped, fresh);
  }
}

// The findings of nodes new to them go in their place among the others', those of nodes that had
// some are written again where they were: one node's, several side by side (at the start, in the
// middle, at the end), in one commit with others', each text a full rendering's.
TEST(IncrementalRender, NewFindingsOfAnyNodeGoWhereAFullRenderingPutsThem) {
  RegistryFile r;
  seed_nodes(r, 30);
  const RegistrySource source(r.reg);
  const auto event = [](const char* node, const char* type) {
    return std::string("INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('") + node +
           "', '" + type + "', 'WARN', '', 'now');";
  };
  r.sql(event("gpu-0010", "xid") + event("gpu-0020", "thermal"));
  ASSERT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  const std::vector<std::string> writes = {
      event("gpu-0015", "xid"),
      event("gpu-0010", "ecc"),
      event("gpu-0011", "xid") + event("gpu-0012", "xid") + event("gpu-0013", "ecc") + event("gpu-0020", "xid"),
      event("gpu-0000", "xid") + event("gpu-0001", "xid") + event("gpu-0029", "thermal") + event("gpu-0028", "xid"),
      event("gpu-0014", "thermal") + event("gpu-0016", "thermal") + event("gpu-0010", "xid"),
  };
  for (const std::string& write : writes) {
    SCOPED_TRACE(write);
    r.sql("BEGIN; " + write + " COMMIT;");
    EXPECT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  }
}

// A job whose supervisor ends is shown as ended by every reader, one more job run for its node,
// with nothing written or logged: the scrape after it shows that count as a full rendering does,
// every commit after it is scraped, and so is the writer's closing of the job.
TEST(IncrementalRender, AJobShownAsEndedWhenItsSupervisorIsGoneCountsInTheNextScrape) {
  RegistryFile r;
  seed_nodes(r, 40);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    char byte;
    ::close(gate[1]);
    [[maybe_unused]] const auto n = ::read(gate[0], &byte, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  const auto identity = common::process_identity(supervisor);
  ASSERT_TRUE(identity);
  r.reg.start_job("train-1", "python train.py",
                  Json{{"node_id", "gpu-0007"}, {"supervisor", common::identity_to_json(*identity)}});
  const RegistrySource source(r.reg, true);
  ASSERT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(supervisor, &status, 0), supervisor);
  const auto job_runs = [](const std::string& text) {
    for (const std::string& sample : samples_of(text, "corvane_node_job_runs_total")) {
      if (sample.find("\"gpu-0007\"") != std::string::npos) return sample;
    }
    return std::string("(none)");
  };
  std::string scraped = render_scrape(source, Json());
  EXPECT_EQ(job_runs(scraped), "corvane_node_job_runs_total{node_id=\"gpu-0007\"} 1");
  EXPECT_EQ(scraped, render_prometheus(source, Json()));
  // Every commit while the job is shown so is scraped too, each after the one before.
  for (const char* node : {"gpu-0001", "gpu-0002", "gpu-0003", "gpu-0004"}) {
    SCOPED_TRACE(node);
    r.reg.set_node_status(node, "suspect", 0.4, "operator");
    EXPECT_EQ(render_scrape(source, Json()), render_prometheus(source, Json()));
  }
  EXPECT_EQ(r.reg.close_abandoned_jobs(), 1u);
  scraped = render_scrape(source, Json());
  EXPECT_EQ(job_runs(scraped), "corvane_node_job_runs_total{node_id=\"gpu-0007\"} 1");
  EXPECT_EQ(scraped, render_prometheus(source, Json()));
}

// Texts that grow a little from one rendering to the next are written into the room of a text
// before them, once no scrape holds it: the room a text takes is enough for the next few larger
// ones (fresh room for a large text costs a page fault a page, and room grown in place doubles).
TEST(IncrementalRender, TextsThatGrowALittleAreWrittenIntoTheRoomOfAnEarlierOne) {
  RegistryFile r;
  seed_nodes(r, 300);
  const RegistrySource source(r.reg);
  const auto grown = [&](int n) {
    r.reg.record_event({.node_id = "gpu-0" + std::to_string(100 + n), .event_type = "xid", .severity = "WARN"});
    const auto text = shared_scrape(source, Json());
    EXPECT_EQ(*text, render_prometheus(source, Json()));
    return std::pair(text->size(), text->capacity());
  };
  // The first two take fresh room (the text before is still the one scrapes are given).
  const auto [first_size, first_room] = grown(0);
  const auto [second_size, second_room] = grown(1);
  EXPECT_GT(second_size, first_size);
  for (int n = 2; n < 8; ++n) {
    SCOPED_TRACE("rendering " + std::to_string(n + 1));
    const auto [size, room] = grown(n);
    EXPECT_EQ(room, n % 2 == 0 ? first_room : second_room) << "size " << size;
  }
}

// A first rendering whose samples fill many chunks of scratch (which then become its text's
// pages): its text is a full rendering's, and so are the renderings after writes that keep most
// of its parts (whose samples are read from that text) and after one that changes them all.
TEST(IncrementalRender, AFirstRenderingOfManyChecksGivesAFullRenderingsTextAndKeepsItsParts) {
  RegistryFile r;
  r.sql(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999),
                          c(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM c WHERE j < 23)
           INSERT INTO nodes (node_id, gpu_type, status, trust_score, latest_metrics_json, created_at, updated_at)
           SELECT printf('gpu-%04d', i), 'H100', 'ok', 0.5 + (i % 50) / 100.0,
                  (SELECT '{"checks": [' || group_concat('{"name": "check_' || j || '", "stage": "gpu", "status": "' ||
                          CASE (i + j) % 3 WHEN 0 THEN 'PASS' WHEN 1 THEN 'warn' ELSE 'FAIL' END ||
                          '", "details": {"metrics": {"bandwidth_gb_s": ' || (i * 24 + j) || '.25, "temperature_c": 60}}}',
                          ', ') || ']}' FROM c),
                  'now', 'now' FROM n)");
  const RegistrySource source(r.reg);
  const Json config = {{"cluster", {{"name", "train-a"}}}};
  const std::string first = render_scrape(source, config);
  ASSERT_GT(first.size(), size_t{8} << 20);
  EXPECT_EQ(first, render_prometheus(source, config));
  const std::pair<const char*, const char*> writes[] = {
      {"one node's status", "UPDATE nodes SET status = 'suspect' WHERE node_id = 'gpu-1500'"},
      {"the first and the last node's checks",
       "UPDATE nodes SET latest_metrics_json = '{\"checks\": [{\"name\": \"x\"}]}' "
       "WHERE node_id IN ('gpu-0000', 'gpu-2999')"},
      {"every node's score", "UPDATE nodes SET trust_score = 0.25"},
  };
  for (const auto& [what, sql] : writes) {
    SCOPED_TRACE(what);
    r.sql(sql);
    const std::string scraped = render_scrape(source, config);
    EXPECT_EQ(scraped, render_prometheus(source, config));
    EXPECT_EQ(render_scrape(source, config), scraped);  // nothing changed in between
  }
}

}  // namespace
}  // namespace corvane::exporter::incremental_render_test
