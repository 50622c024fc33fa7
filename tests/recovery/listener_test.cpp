// Status listeners built from the `notify` section, their composition, and the hook that
// attaches them to a real trust registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/config.hpp"
#include "recovery/notify.hpp"
#include "registry/registry.hpp"
#include "support/http_server.hpp"
#include "support/tempdir.hpp"

namespace listener_test {

namespace {

using corvane::common::Json;
using corvane::common::parse_json;
using corvane::recovery::attach_configured_listeners;
using corvane::recovery::compose_listeners;
using corvane::recovery::make_webhook_listener;
using corvane::recovery::NodeLookup;
using corvane::recovery::read_webhook_settings;
using corvane::recovery::WebhookListenerOptions;
using corvane::recovery::WebhookResult;
using corvane::registry::StatusListener;
using corvane::testing_support::HttpServer;
using corvane::testing_support::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;

struct Post {
  std::string url;
  Json payload;
};

// A poster and a node lookup that record what the listener asks of them.
struct Recorder {
  std::vector<Post> posts;
  std::vector<std::string> lookups;
  std::optional<Json> record = Json::object();
  WebhookResult answer{.url = "", .status = 200, .error = std::nullopt};
  std::ostringstream err;

  StatusListener make(const Json& config) {
    auto listener =
        make_webhook_listener(config, NodeLookup([this](const std::string& node) {
                                lookups.push_back(node);
                                return record;
                              }),
                              WebhookListenerOptions{.poster =
                                                         [this](const std::string& url, const Json& payload) {
                                                           posts.push_back({url, payload});
                                                           return answer;
                                                         },
                                                     .err = &err});
    if (!listener) throw std::runtime_error("no listener made");
    return *listener;
  }
};

Json config_with(const std::string& notify_yaml_like_json) {
  return parse_json(R"({"cluster": {}, "notify": )" + notify_yaml_like_json + "}");
}

TEST(WebhookListener, PostsOnlyTransitionsThatTouchAWatchedStatus) {
  struct Case {
    std::string previous, current;
    bool posts;
  };
  const std::vector<Case> cases = {
      {"ok", "suspect", false},    {"suspect", "quarantine", true},
      {"quarantine", "ok", true},  {"rma-pending", "rma-pending", true},
      {"ok", "Quarantine", false}, {"quarantine ", "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous + " -> " + c.current);
    Recorder rec;
    rec.make(config_with(R"({"webhook_url": "https://hooks.example/x"})"))("n1", c.previous, c.current);
    EXPECT_EQ(rec.posts.size(), c.posts ? 1u : 0u);
    EXPECT_EQ(rec.lookups.size(), c.posts ? 1u : 0u);  // no registry read for a filtered transition
  }
}

TEST(WebhookListener, ReadsTheWatchedStatusesFromANonEmptyListOnly) {
  const std::set<std::string> kDefault{"quarantine", "rma-pending"};
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {R"(["Quarantine ", "SUSPECT", "suspect"])", {"quarantine", "suspect"}},
      {R"("suspect")", kDefault},
      {R"({"suspect": true})", kDefault},
      {R"([])", kDefault},
      {R"(null)", kDefault},
  };
  for (const auto& [events, expected] : cases) {
    SCOPED_TRACE(events);
    const auto settings =
        read_webhook_settings(config_with(R"({"webhook_url": "http://h/x", "events": )" + events + "}"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->statuses, expected);
  }
}

TEST(WebhookListener, BuildsThePayloadWithTheNodeSummaryAsConfigured) {
  Recorder rec;
  rec.record = parse_json(R"({"node_id": "n1", "trust_score": 0.65, "total_faults": 1,
                              "last_fault": "2026-12-17T10:00:00Z", "status": "quarantine"})");
  rec.make(config_with(R"({"webhook_url": "  https://hooks.example/T/s3cret \n"})"))("n1", "ok", "quarantine");
  ASSERT_EQ(rec.posts.size(), 1u);
  EXPECT_EQ(rec.posts[0].url, "https://hooks.example/T/s3cret");
  EXPECT_EQ(corvane::common::dumps(rec.posts[0].payload),
            R"({"event": "node.status_changed", "node_id": "n1", "previous_status": "ok", "new_status": "quarantine", )"
            R"("trust_score": 0.65, "total_faults": 1, "last_fault": "2026-12-17T10:00:00Z", "provider": null})");
  EXPECT_THAT(rec.lookups, ElementsAre("n1"));

  Recorder unknown;
  unknown.record = std::nullopt;
  unknown.make(config_with(R"({"webhook_url": "https://h/x"})"))("n2", "quarantine", "suspect");
  ASSERT_EQ(unknown.posts.size(), 1u);
  for (const char* key : {"trust_score", "total_faults", "last_fault", "provider"}) {
    EXPECT_TRUE(unknown.posts[0].payload.at(key).is_null()) << key;
  }

  for (const char* off : {"false", "0", "\"\"", "null", "[]"}) {
    SCOPED_TRACE(off);
    Recorder bare;
    bare.make(config_with(std::string(R"({"webhook_url": "https://h/x", "include_node_summary": )") + off + "}"))(
        "n3", "ok", "rma-pending");
    ASSERT_EQ(bare.posts.size(), 1u);
    EXPECT_EQ(bare.posts[0].payload.size(), 4u);
    EXPECT_TRUE(bare.lookups.empty());
  }
}

TEST(WebhookListener, ReadsTheTimeoutOnlyWhenAUrlIsSet) {
  EXPECT_EQ(read_webhook_settings(config_with(R"({"webhook_url": "http://h/x", "timeout_seconds": " 2.5 "})"))->timeout,
            2.5);
  EXPECT_EQ(read_webhook_settings(config_with(R"({"webhook_url": "http://h/x", "timeout_seconds": 3})"))->timeout, 3.0);
  EXPECT_EQ(read_webhook_settings(config_with(R"({"webhook_url": "http://h/x"})"))->timeout, 5.0);
  EXPECT_EQ(read_webhook_settings(config_with(R"({"webhook_url": "http://h/x", "timeout_seconds": 0.1})"))->timeout,
            0.1);
  EXPECT_EQ(read_webhook_settings(config_with(R"({"webhook_url": "http://h/x", "timeout_seconds": 300})"))->timeout,
            300.0);
  // Outside a sane range: refused with the key and the range, not turned into a few milliseconds.
  for (const char* bad : {"1e9", "301", "-1", "0", "0.05", "\"nan\"", "\"-inf\"", "\"inf\""}) {
    SCOPED_TRACE(bad);
    try {
      read_webhook_settings(
          config_with(std::string(R"({"webhook_url": "http://h/x", "timeout_seconds": )") + bad + "}"));
      ADD_FAILURE() << "accepted";
    } catch (const corvane::environment::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("notify.timeout_seconds must be a number of seconds from 0.1 to 300"),
                std::string::npos)
          << e.what();
    }
  }
  for (const char* bad : {"null", "\"abc\"", "[]"}) {
    SCOPED_TRACE(bad);
    Recorder rec;
    EXPECT_THROW(rec.make(config_with(std::string(R"({"webhook_url": "http://h/x", "timeout_seconds": )") + bad + "}")),
                 corvane::environment::ConfigError);
  }
  // No URL: nothing else is read, so a bad time-out goes unnoticed.
  for (const std::string notify :
       {R"({"timeout_seconds": "abc"})", R"({"webhook_url": "   ", "timeout_seconds": "abc"})",
        R"({"webhook_url": null})", R"({})", R"(null)", R"("")"}) {
    SCOPED_TRACE(notify);
    EXPECT_FALSE(make_webhook_listener(config_with(notify), NodeLookup{}));
  }
  EXPECT_FALSE(make_webhook_listener(parse_json(R"({"cluster": {}})"), NodeLookup{}));
  EXPECT_THROW(make_webhook_listener(config_with(R"("https://h/x")"), NodeLookup{}), corvane::environment::ConfigError);
  EXPECT_THROW(make_webhook_listener(parse_json("[1]"), NodeLookup{}), corvane::environment::ConfigError);
}

TEST(WebhookListener, ReportsAFailedPostOnOneLine) {
  Recorder rec;
  rec.answer = WebhookResult{.url = "", .status = 500, .error = std::nullopt};  // not ok, no error text
  rec.make(config_with(R"({"webhook_url": "https://h/x"})"))("n1", "ok", "quarantine");
  EXPECT_EQ(rec.err.str(), "[notify] webhook failed for n1: None\n");

  Recorder refused;
  refused.answer.status = std::nullopt;
  refused.answer.error = "Failed to connect to 127.0.0.1 port 9";
  refused.make(config_with(R"({"webhook_url": "https://h/x"})"))("n1", "ok", "quarantine");
  EXPECT_EQ(refused.err.str(), "[notify] webhook failed for n1: Failed to connect to 127.0.0.1 port 9\n");

  // Whatever the poster hands back, the line stays one harmless terminal line.
  Recorder hostile;
  hostile.answer = WebhookResult{.url = "", .status = 502, .error = "HTTP 502: \x1b[2J\nBad\x07"};
  hostile.make(config_with(R"({"webhook_url": "https://h/x"})"))("n1", "ok", "quarantine");
  EXPECT_EQ(hostile.err.str(), "[notify] webhook failed for n1: HTTP 502: ?[2J Bad?\n");
}

TEST(ComposeListeners, KeepsThePresentListenersAndIsolatesTheirErrors) {
  EXPECT_FALSE(compose_listeners({}));
  EXPECT_FALSE(compose_listeners({std::nullopt, std::nullopt}));

  static int plain_calls = 0;
  void (*plain)(const std::string&, const std::string&, const std::string&) = [](const std::string&, const std::string&,
                                                                                 const std::string&) { ++plain_calls; };
  auto one = compose_listeners({std::nullopt, StatusListener(plain)});
  ASSERT_TRUE(one);
  using Fn = void (*)(const std::string&, const std::string&, const std::string&);
  ASSERT_NE(one->target<Fn>(), nullptr);  // the listener itself, not a wrapper
  EXPECT_EQ(*one->target<Fn>(), plain);

  std::vector<std::string> second_calls;
  std::ostringstream err;
  auto both = compose_listeners(
      {StatusListener(
           [](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("boom"); }),
       std::nullopt, StatusListener([&](const std::string& n, const std::string& p, const std::string& c) {
         second_calls.push_back(n + ":" + p + ">" + c);
       })},
      &err);
  ASSERT_TRUE(both);
  (*both)("n1", "ok", "quarantine");
  EXPECT_EQ(err.str(), "[notify] listener error: boom\n");
  EXPECT_THAT(second_calls, ElementsAre("n1:ok>quarantine"));
}

TEST(AttachConfiguredListeners, AQuarantinedNodeReachesTheReceiverOnce) {
  TempDir dir;
  HttpServer receiver;
  receiver.on_json("POST", "/hook/*", "{}");
  const Json config =
      parse_json(R"({"notify": {"webhook_url": ")" + receiver.url() + R"(/hook/s3cret", "timeout_seconds": 2}})");
  corvane::registry::TrustRegistry trust(dir.path() / "trust.db");
  ASSERT_TRUE(attach_configured_listeners(trust, config));
  trust.ensure_node("gpu-07", {.gpu_type = "H100", .provider = "vast"});

  trust.record_event({.node_id = "gpu-07", .event_type = "xid", .severity = "WARN", .summary = "xid 31"});
  EXPECT_EQ(receiver.request_count(), 0u);  // ok -> ok is no transition
  trust.record_event({.node_id = "gpu-07", .event_type = "xid", .severity = "CRITICAL", .summary = "xid 79"});
  ASSERT_EQ(receiver.request_count(), 1u);
  const auto request = receiver.requests()[0];
  EXPECT_EQ(request.path, "/hook/s3cret");
  const Json body = parse_json(request.body);
  EXPECT_EQ(body.at("node_id"), "gpu-07");
  EXPECT_EQ(body.at("previous_status"), "ok");
  EXPECT_EQ(body.at("new_status"), "quarantine");
  EXPECT_EQ(body.at("total_faults"), 2);
  EXPECT_EQ(body.at("provider"), "vast");
  EXPECT_NEAR(body.at("trust_score").get<double>(), 0.6, 1e-9);

  corvane::registry::TrustRegistry quiet(dir.path() / "other.db");
  EXPECT_FALSE(attach_configured_listeners(quiet, parse_json(R"({"notify": {"timeout_seconds": "abc"}})")));
}

}  // namespace

}  // namespace listener_test
