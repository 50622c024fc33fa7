#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/base/provider.hpp"
#include "support/http_server.hpp"

namespace base_api_test {

namespace pv = corvane::providers;
using corvane::common::Json;
using corvane::testing_support::HttpServer;

TEST(ProviderApi, PercentEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, segment;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"../x", "..%2Fx"},
      {"a/b", "a%2Fb"},
      {"?x", "%3Fx"},
      {"#x", "%23x"},
      {"a b", "a%20b"},
      {"%41", "%2541"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"é", "%C3%A9"},
      {"a\nb", "a%0Ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::http::path_segment(c.in), c.segment) << c.in;
  EXPECT_EQ(corvane::http::percent_encode("A6000/x 4"), "A6000%2Fx%204");
  EXPECT_THROW(pv::instance_segment(""), pv::ProviderValueError);
  EXPECT_EQ(pv::instance_segment(".."), "%2E%2E");
}

TEST(ProviderApi, CredentialsTravelOnlyOverHttpsOrLoopback) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1/x", true},
      {"HTTPS://api.example.com/v1/x", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.9.8.7/v1", true},
      {"http://localhost:1/v1", true},
      {"http://[::1]:1/v1", true},
      {"http://api.example.com/v1", false},
      {"http://10.0.0.1/v1", false},
      {"http://127.0.0.1@api.example.com/v1", false},  // user info, the host is api.example.com
      {"http://127.0.0.1.example.com/v1", false},
      {"ftp://127.0.0.1/v1", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    if (c.allowed) {
      EXPECT_NO_THROW(pv::require_secure_url(c.url, "p")) << c.url;
    } else {
      EXPECT_THROW(pv::require_secure_url(c.url, "p"), pv::ProviderApiError) << c.url;
    }
  }
}

TEST(ProviderApi, RefusedRequestSendsNothingAndNamesNoKey) {
  HttpServer http;
  http.on_json("*", "/*", "{}");
  // "localhost.invalid" style names are not loopback: the request must stop before curl.
  const std::string url = "http://corvane-test.invalid/v1/instances";
  try {
    pv::api_get_json(url, {{"Authorization", "Bearer s3cr3t-key"}}, "vast");
    FAIL() << "not refused";
  } catch (const pv::ProviderApiError& e) {
    EXPECT_EQ(e.provider(), "vast");
    EXPECT_FALSE(e.status());
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
  }
  // Loopback passes and reaches the server.
  EXPECT_EQ(pv::api_json(http.url() + "/v1/x", "POST", {{"X-API-KEY", "k"}}, Json::object(), "p"), Json::object());
  EXPECT_EQ(http.request_count(), 1u);
}

TEST(ProviderApi, ApiBaseSettings) {
  pv::reset_api_bases();
  EXPECT_EQ(pv::api_base("vast", "https://default/api/v0"), "https://default/api/v0");
  pv::set_api_base("vast", "http://127.0.0.1:9/api/v0/");
  EXPECT_EQ(pv::api_base("vast", "https://default/api/v0"), "http://127.0.0.1:9/api/v0");
  for (const char* bad : {"", "127.0.0.1:9/api", "file:///etc/passwd", "https://h/x?y=1", "https://h/x#f"}) {
    EXPECT_THROW(pv::set_api_base("vast", bad), pv::ProviderValueError) << bad;
  }

  pv::apply_api_base_settings(
      Json::parse(R"({"providers": {"kestrane": {"api_base": "https://k.example/v1"}, "vast": null}})"),
      {"kestrane", "vast", "zelvora"});
  EXPECT_EQ(pv::api_base("kestrane", "x"), "https://k.example/v1");
  EXPECT_EQ(pv::api_base("zelvora", "z"), "z");
  for (const char* bad :
       {R"({"providers": []})", R"({"providers": {"vast": "x"}})", R"({"providers": {"vast": {"api_base": 5}}})"}) {
    EXPECT_THROW(pv::apply_api_base_settings(Json::parse(bad), {"vast"}), pv::ProviderValueError) << bad;
  }
  pv::apply_api_base_settings(Json::object(), {"vast"});  // no section: nothing changes
  pv::reset_api_bases();
  EXPECT_EQ(pv::api_base("kestrane", "x"), "x");
}

TEST(ProviderApi, EmptyValuesAndConversions) {
  for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(pv::is_empty_value(Json::parse(empty))) << empty;
  }
  for (const char* set : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}"}) {
    EXPECT_FALSE(pv::is_empty_value(Json::parse(set))) << set;
  }

  struct IntCase {
    const char* json;
    std::int64_t value;
  } ints[] = {{"8", 8}, {"-3", -3}, {"2.7", 2}, {"-2.7", -2}, {"\" 42 \"", 42}, {"\"+7\"", 7}, {"true", 1}};
  for (const auto& c : ints) EXPECT_EQ(pv::int_value(Json::parse(c.json), "n"), c.value) << c.json;
  for (const char* bad : {"\"x\"", "\"2.5\"", "\"\"", "1e300", "18446744073709551615"}) {
    EXPECT_THROW(pv::int_value(Json::parse(bad), "n"), pv::ProviderValueError) << bad;
  }
  for (const char* bad : {"null", "[1]", "{}"}) {
    EXPECT_THROW(pv::int_value(Json::parse(bad), "n"), pv::ProviderTypeError) << bad;
  }
  EXPECT_EQ(pv::text_value(Json("i-1")), "i-1");
  EXPECT_EQ(pv::text_value(Json(42)), "42");
  EXPECT_EQ(pv::text_value(Json(-5)), "-5");

  const Json item = Json::parse(R"({"a": "", "b": 0, "c": "x", "d": "y"})");
  EXPECT_EQ(*pv::first_set_member(item, {"a", "b", "c", "d"}), "x");
  EXPECT_EQ(pv::first_set_member(item, {"a", "b", "z"}), nullptr);
  EXPECT_EQ(pv::first_set_member(Json::array(), {"a"}), nullptr);
}

TEST(ProviderApi, HintsAndDefaultName) {
  pv::ProvisionSpec spec{.gpu_type = "H100_SXM", .gpu_count = 8};
  spec.provider_hints = {
      {"vast", Json::parse(R"({"limit": 20, "extra": {"a": 1}})")},
      {"other", Json::parse(R"({"limit": 99})")},
      {"vast", Json("not a map")},
      {"vast", Json::parse(R"({"extra": {"b": 2}})")},
  };
  Json body = Json::parse(R"({"type": "ondemand", "limit": 5, "extra": {"a": 0, "keep": 1}})");
  pv::merge_provider_hints(body, spec, "vast");
  EXPECT_EQ(corvane::common::dumps(body), R"({"type": "ondemand", "limit": 20, "extra": {"b": 2}})");

  EXPECT_EQ(pv::instance_name(spec), "corvane-H100_SXM-8");
  spec.name = "mine";
  EXPECT_EQ(pv::instance_name(spec), "mine");

  EXPECT_THROW(pv::require_api_key("", "Vast"), pv::ProviderValueError);
  EXPECT_NO_THROW(pv::require_api_key(" ", "Vast"));
  try {
    pv::require_api_key("", "Vast");
  } catch (const pv::ProviderValueError& e) {
    EXPECT_STREQ(e.what(), "Vast API key is required");
  }
}

}  // namespace base_api_test
