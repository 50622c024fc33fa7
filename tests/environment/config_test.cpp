#include "environment/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.hpp"

namespace corvane::environment::config_test {
namespace {

using testing::HasSubstr;

Json J(const char* text) { return Json::parse(text); }

// Runs `fn` and returns the ConfigError it throws (fails the test when it throws nothing).
template <typename Fn>
ConfigError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const ConfigError& e) {
    return e;
  }
  ADD_FAILURE() << "no ConfigError thrown";
  return ConfigError("", "");
}

TEST(ConfigSections, OptionalRequiredAndLenientSections) {
  const Json config = J(R"({
    "cluster": {"name": "c1", "slurm": {"partition": "a100"}, "specfolio": [1, 2]},
    "remote": "ssh",
    "monitor": null,
    "notify": {}
  })");
  const Json before = config;

  // Present map: its keys, its path.
  const ConfigView cluster = section(config, "cluster");
  EXPECT_TRUE(cluster.present());
  EXPECT_EQ(cluster.path(), "cluster");
  EXPECT_EQ(get_text(section(cluster, "slurm"), "partition", "gpu"), "a100");
  EXPECT_EQ(section(cluster, "slurm").path(), "cluster.slurm");

  // Absent section: an empty map that still knows its path; every key takes its default.
  const ConfigView test = section(config, "test");
  EXPECT_FALSE(test.present());
  EXPECT_TRUE(test.empty());
  EXPECT_EQ(test.size(), 0u);
  EXPECT_TRUE(test.json().is_object());
  EXPECT_EQ(get_int(section(test, "network"), "iperf_port", 46262), 46262);
  EXPECT_EQ(section(test, "network").path(), "test.network");

  // A present empty map is present, and empty.
  EXPECT_TRUE(section(config, "notify").present());
  EXPECT_TRUE(section(config, "notify").empty());

  // Present but not a map: a clear error naming the key, whether optional or required.
  struct Bad {
    const char* key;
    const char* got;
  };
  for (const Bad& bad : {Bad{"remote", "'ssh'"}, Bad{"monitor", "null"}}) {
    SCOPED_TRACE(bad.key);
    for (auto reader : {&section, &require_section}) {
      const ConfigError e = error_of([&] { reader(config, bad.key); });
      EXPECT_EQ(e.key_path(), bad.key);
      EXPECT_EQ(std::string(e.what()),
                std::string("invalid configuration key ") + bad.key + ": expected a map, got " + bad.got);
    }
  }
  const ConfigError list_section = error_of([&] { section(cluster, "specfolio"); });
  EXPECT_STREQ(list_section.what(), "invalid configuration key cluster.specfolio: expected a map, got a list");

  // Lenient form: a non-map counts as an empty map, a map is taken as is.
  EXPECT_FALSE(section_if_map(cluster, "specfolio").present());
  EXPECT_FALSE(section_if_map(config, "remote").present());
  EXPECT_EQ(section_if_map(config, "cluster").size(), 3u);

  // Required sections: missing ones name their full path, also below an absent section.
  EXPECT_STREQ(error_of([&] { require_section(config, "trust"); }).what(), "missing required configuration key: trust");
  EXPECT_STREQ(error_of([&] { require_section(test, "quick"); }).what(),
               "missing required configuration key: test.quick");
  EXPECT_EQ(require_section(config, "cluster").size(), 3u);

  // Reading never changes the map (no key is inserted for absent sections).
  EXPECT_EQ(config, before);
}

TEST(ConfigSections, TopLevelConfiguration) {
  // No configuration at all reads as an empty one.
  const Json none;
  EXPECT_FALSE(ConfigView(none).present());
  EXPECT_EQ(get_text(section(none, "remote"), "mode", "local"), "local");
  EXPECT_EQ(get_real(none, "sf_short_lag_ratio_warn", 1.5), 1.5);
  EXPECT_FALSE(ConfigView().present());

  // Loose top-level keys read like section keys.
  const Json config = J(R"({"sf_z_th_fail_mult": 2.5})");
  EXPECT_EQ(get_real(config, "sf_z_th_fail_mult", 2.0), 2.5);
  EXPECT_EQ(ConfigView(config).key_path("sf_z_th_fail_mult"), "sf_z_th_fail_mult");

  // A top level that is not a map is refused at once.
  const Json list = J("[1, 2]");
  const ConfigError e = error_of([&] { ConfigView view(list); });
  EXPECT_EQ(e.key_path(), "");
  EXPECT_STREQ(e.what(), "invalid configuration: expected a map at the top level, got a list");
}

TEST(ConfigReads, RequiredKeysNameTheirPath) {
  const Json config = J(R"({"monitor": {"thermal": {"warn": 83}}, "recovery": {"mode": "auto"}})");
  const ConfigView monitor = require_section(config, "monitor");

  struct Case {
    std::function<void()> read;
    const char* path;
  };
  const std::vector<Case> cases = {
      {[&] { require_int(monitor, "poll_interval"); }, "monitor.poll_interval"},
      {[&] { require_real(section(monitor, "ecc"), "sbe_rate_warn"); }, "monitor.ecc.sbe_rate_warn"},
      {[&] { require_real(section(monitor, "thermal"), "critical"); }, "monitor.thermal.critical"},
      {[&] { require_text(section(config, "cluster"), "scheduler"); }, "cluster.scheduler"},
      {[&] { require_bool(config, "enabled"); }, "enabled"},
      {[&] { require_text_list(section(config, "recovery"), "post_recovery_verify_steps"); },
       "recovery.post_recovery_verify_steps"},
      {[&] { require_value(section(section(config, "test"), "burnin"), "perf_stability_threshold"); },
       "test.burnin.perf_stability_threshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ConfigError e = error_of(c.read);
    EXPECT_EQ(e.key_path(), c.path);
    EXPECT_EQ(std::string(e.what()), std::string("missing required configuration key: ") + c.path);
  }

  // Present required keys are converted like optional ones.
  EXPECT_EQ(require_real(section(monitor, "thermal"), "warn"), 83.0);
  EXPECT_EQ(require_text(section(config, "recovery"), "mode"), "auto");
}

// One table per conversion: the loaded value, then the result or the error's "got" part.
struct IntCase {
  const char* json;
  std::optional<int64_t> want;
};

TEST(ConfigConversions, IntegerFollowsPythonInt) {
  const std::vector<IntCase> cases = {
      {"5", 5},
      {"-7", -7},
      {"true", 1},  // bool is an int in Python
      {"false", 0},
      {"9.99", 9},  // reals truncate toward zero
      {"-9.99", -9},
      {"0.5", 0},
      {"1e3", 1000},
      {"\"42\"", 42},
      {"\" -42 \"", -42},  // white space around the digits is allowed
      {"\"1_000\"", 1000},
      {"9223372036854775807", INT64_MAX},
      {"\"9.5\"", std::nullopt},  // int("9.5") fails
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"5s\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"1e300", std::nullopt},  // beyond 64 bits
      {"18446744073709551615", std::nullopt},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = J(c.json);
    if (c.want) {
      EXPECT_EQ(to_int(value, "test.network.iperf_port"), *c.want);
    } else {
      const ConfigError e = error_of([&] { to_int(value, "test.network.iperf_port"); });
      EXPECT_EQ(e.key_path(), "test.network.iperf_port");
      EXPECT_THAT(e.what(), HasSubstr("invalid configuration key test.network.iperf_port: expected an integer, got "));
    }
  }
  // Non-finite reals cannot become integers.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(to_int(Json(bad), "k"), ConfigError);
  }
  EXPECT_STREQ(error_of([] { to_int(Json("9.5"), "cluster.slurm.queue_timeout"); }).what(),
               "invalid configuration key cluster.slurm.queue_timeout: expected an integer, got '9.5'");
}

struct RealCase {
  const char* json;
  std::optional<double> want;
};

TEST(ConfigConversions, RealFollowsPythonFloat) {
  const std::vector<RealCase> cases = {
      {"2", 2.0},
      {"-3", -3.0},
      {"0.15", 0.15},
      {"true", 1.0},
      {"false", 0.0},
      {"\"1e3\"", 1000.0},
      {"\" 2.5 \"", 2.5},
      {"\"-0.25\"", -0.25},
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"5m\"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = J(c.json);
    if (c.want) {
      EXPECT_EQ(to_real(value, "monitor.thermal.warn"), *c.want);
    } else {
      EXPECT_THAT(error_of([&] { to_real(value, "monitor.thermal.warn"); }).what(),
                  HasSubstr("invalid configuration key monitor.thermal.warn: expected a number, got "));
    }
  }
  // float("inf") and float("nan") are accepted, as in Python.
  EXPECT_TRUE(std::isinf(to_real(Json("inf"), "k")));
  EXPECT_TRUE(std::isnan(to_real(Json(" NaN "), "k")));
  EXPECT_STREQ(error_of([] { to_real(Json("abc"), "notify.timeout_seconds"); }).what(),
               "invalid configuration key notify.timeout_seconds: expected a number, got 'abc'");
}

struct TextCase {
  const char* json;
  std::optional<std::string> want;
};

TEST(ConfigConversions, TextFollowsPythonStr) {
  const std::vector<TextCase> cases = {
      {"\"  ubuntu \"", "  ubuntu "},  // texts are taken as they are (readers strip)
      {"\"\"", ""},
      {"5", "5"},
      {"-12", "-12"},
      {"30.0", "30.0"},  // reals in repr form, as the duration parser expects
      {"0.5", "0.5"},
      {"1e-05", "1e-05"},
      {"1e16", "1e+16"},
      {"true", "True"},
      {"false", "False"},
      {"null", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = J(c.json);
    if (c.want) {
      EXPECT_EQ(to_text(value, "remote.ssh_user"), *c.want);
    } else {
      EXPECT_THAT(error_of([&] { to_text(value, "remote.ssh_user"); }).what(),
                  HasSubstr("invalid configuration key remote.ssh_user: expected a text, got "));
    }
  }
}

struct BoolCase {
  const char* json;
  std::optional<bool> want;
};

TEST(ConfigConversions, BooleanReadsWordsNotTruthiness) {
  const std::vector<BoolCase> cases = {
      {"true", true},
      {"false", false},
      {"1", true},
      {"0", false},
      {"2", true},
      {"0.0", false},
      {"null", false},
      {"\"true\"", true},
      {"\" Yes \"", true},
      {"\"on\"", true},
      {"\"1\"", true},
      {"\"false\"", false},  // not truthy text
      {"\"FALSE\"", false},
      {"\"no\"", false},
      {"\"off\"", false},
      {"\"0\"", false},
      {"\"\"", false},
      {"\"maybe\"", std::nullopt},
      {"[true]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = J(c.json);
    if (c.want) {
      EXPECT_EQ(to_bool(value, "remote.ssh_multiplex"), *c.want);
    } else {
      EXPECT_THAT(error_of([&] { to_bool(value, "remote.ssh_multiplex"); }).what(),
                  HasSubstr("invalid configuration key remote.ssh_multiplex: expected a boolean, got "));
    }
  }
}

TEST(ConfigReads, TruthinessAndEmptyAsAbsent) {
  struct Case {
    const char* json;
    bool truthy;
  };
  const std::vector<Case> cases = {
      {"null", false}, {"false", false},        {"0", false}, {"0.0", false},  {"\"\"", false}, {"[]", false},
      {"{}", false},   {"true", true},          {"-1", true}, {"0.001", true}, {"\"0\"", true}, {"\" \"", true},
      {"[0]", true},   {"{\"a\": null}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json config = Json{{"k", J(c.json)}};
    EXPECT_EQ(common::is_truthy(config["k"]), c.truthy);
    // Empty::as_absent: a false value gives the default, a true one is read.
    EXPECT_EQ(find_value(config, "k", Empty::as_absent) != nullptr, c.truthy);
    EXPECT_NE(find_value(config, "k"), nullptr);  // kept by default
  }
  EXPECT_TRUE(common::is_truthy(Json(std::numeric_limits<double>::quiet_NaN())));

  // The readers of the tables: zero counts as absent for some keys, not for others.
  const Json config = J(R"({"test": {"performance": {"short_training_steps": 0},
                                      "network": {"bandwidth_warn_ratio": 0, "iperf_seconds": 0}},
                            "notify": {"webhook_url": "", "events": []},
                            "recovery": {"failure_scope": null}})");
  const ConfigView perf = section(section(config, "test"), "performance");
  const ConfigView net = section(section(config, "test"), "network");
  const ConfigView notify = section(config, "notify");
  EXPECT_EQ(get_int(perf, "short_training_steps", 8, Empty::as_absent), 8);
  EXPECT_EQ(get_int(perf, "short_training_steps", 8), 0);
  EXPECT_EQ(get_real(net, "bandwidth_warn_ratio", 0.7, Empty::as_absent), 0.7);
  EXPECT_EQ(get_int(net, "iperf_seconds", 3), 0);
  EXPECT_EQ(get_text(notify, "webhook_url", "none", Empty::as_absent), "none");
  EXPECT_EQ(get_text(notify, "webhook_url", "none"), "");
  EXPECT_EQ(get_text_list(notify, "events", {"quarantine", "rma-pending"}, Empty::as_absent),
            (std::vector<std::string>{"quarantine", "rma-pending"}));
  EXPECT_TRUE(get_text_list(notify, "events", {"x"}).empty());
  // A null value with "empty counts as absent" takes the default instead of failing.
  EXPECT_EQ(get_text(section(config, "recovery"), "failure_scope", "isolated_node", Empty::as_absent), "isolated_node");
  EXPECT_THROW(get_text(section(config, "recovery"), "failure_scope", "isolated_node"), ConfigError);

  // find_* say "absent" instead of substituting.
  EXPECT_EQ(find_int(perf, "short_training_steps"), std::optional<int64_t>(0));
  EXPECT_EQ(find_int(perf, "short_training_steps", Empty::as_absent), std::nullopt);
  EXPECT_EQ(find_real(net, "expected_inter_node_gbps"), std::nullopt);
  EXPECT_EQ(find_text(notify, "missing"), std::nullopt);
  EXPECT_EQ(find_bool(notify, "include_node_summary"), std::nullopt);
  EXPECT_EQ(get_bool(notify, "include_node_summary", true), true);
}

TEST(ConfigReads, TextLists) {
  const Json config = J(R"({"recovery": {"standby_pool": ["n1", "n2"], "avoid_failure_domains": "rack",
                                         "post_recovery_verify_steps": ["ok", 7, 2.5, true],
                                         "bad": ["a", null], "nested": ["a", ["b"]], "count": 3},
                            "notify": {"events": "quarantine"}})");
  const ConfigView recovery = section(config, "recovery");
  EXPECT_EQ(get_text_list(recovery, "standby_pool"), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(get_text_list(recovery, "absent").empty());
  // Elements are converted with str().
  EXPECT_EQ(require_text_list(recovery, "post_recovery_verify_steps"),
            (std::vector<std::string>{"ok", "7", "2.5", "True"}));
  // One text where a list is expected: refused unless the reader accepts the single form.
  EXPECT_EQ(get_text_list(recovery, "avoid_failure_domains", {}, Empty::keep, SingleText::as_list),
            (std::vector<std::string>{"rack"}));
  EXPECT_STREQ(error_of([&] { get_text_list(section(config, "notify"), "events"); }).what(),
               "invalid configuration key notify.events: expected a list of texts, got 'quarantine'");
  EXPECT_STREQ(error_of([&] { get_text_list(recovery, "count"); }).what(),
               "invalid configuration key recovery.count: expected a list of texts, got 3");
  // A bad element is named by its index.
  const ConfigError bad = error_of([&] { get_text_list(recovery, "bad"); });
  EXPECT_EQ(bad.key_path(), "recovery.bad[1]");
  EXPECT_STREQ(bad.what(), "invalid configuration key recovery.bad[1]: expected a text, got null");
  EXPECT_EQ(error_of([&] { get_text_list(recovery, "nested"); }).key_path(), "recovery.nested[1]");
}

TEST(ConfigReads, WrongKindsFailWhenRead) {
  // Bad values fail the reader that converts them and name the key; others still read fine.
  const Json config = J(R"({"cluster": {"slurm": {"queue_timeout": "abc", "partition": 5,
                                                   "gpus_per_node": 4.0}},
                            "remote": {"ssh_port": "2222", "ssh_options": {"a": 1}}})");
  const ConfigView slurm = section(section(config, "cluster"), "slurm");
  const ConfigView remote = section(config, "remote");
  EXPECT_STREQ(error_of([&] { get_int(slurm, "queue_timeout", 120); }).what(),
               "invalid configuration key cluster.slurm.queue_timeout: expected an integer, got 'abc'");
  EXPECT_EQ(get_text(slurm, "partition", "gpu"), "5");
  EXPECT_EQ(get_int(slurm, "gpus_per_node", 0), 4);
  EXPECT_EQ(get_int(remote, "ssh_port", 22), 2222);
  EXPECT_EQ(error_of([&] { get_text_list(remote, "ssh_options"); }).key_path(), "remote.ssh_options");
  // The same errors for readers that check a value themselves.
  EXPECT_STREQ(invalid_value_error("cluster.specfolio.h100.tdp_watts", "a number", Json("650")).what(),
               "invalid configuration key cluster.specfolio.h100.tdp_watts: expected a number, got '650'");
  EXPECT_EQ(invalid_value_error("a.b", "a map", Json::array()).key_path(), "a.b");
  EXPECT_STREQ(missing_key_error("recovery.mode").what(), "missing required configuration key: recovery.mode");
  // Long texts are cut in the message.
  const Json long_text = Json{{"k", std::string(200, 'x')}};
  EXPECT_THAT(error_of([&] { get_int(long_text, "k", 0); }).what(), HasSubstr(std::string(60, 'x') + "...'"));
}

}  // namespace
}  // namespace corvane::environment::config_test
