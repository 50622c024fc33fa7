/*
 * Runs address lookups in a separate probe program and compares the lines it prints with the
 * expected labels. The suite first writes its databases into a temporary directory; each fixture
 * test then passes the probe an ordered list of steps that set the database variable and look up
 * addresses. Every run gets a fresh process because the outcome of the first real lookup binds the
 * later ones. When the databases cannot be written, the fixture tests are skipped; the last test
 * calls the library directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "analytics/visit_analytics.hpp"
#include "built_paths.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::analytics::geo_test {
namespace {

using testing_support::run_capture;
using testing_support::RunResult;
using testing_support::TempDir;

// Country, continent, region and city as JSON text. The comparison is by string, so order and
// spacing count.
const char* const kGb = R"(["GB","EU","ENG","London"])";
// A lookup without a result still prints a line, which keeps outputs aligned with the addresses.
const char* const kNothing = "[null,null,null,null]";

// Test databases written by the writer script (Debian: libmaxmind-db-writer-perl).
class GeoTest : public testing::Test {
 protected:
  // Runs once, before the first fixture test. A failure is only recorded here, and SetUp turns it
  // into a skip for each test.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("visitlens-geo");
    const auto r = run_capture(
        {"perl", ::corvane::testing_support::source_dir() + "/tests/analytics/make_geo_dbs.pl", dir_->path().string()});
    if (r.exit_code != 0) skip_reason_ = "cannot write test databases (install libmaxmind-db-writer-perl): " + r.err;
  }
  // Destroys the directory object at the end of the suite rather than at static destruction.
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // Only builds a path and does not check that the file exists; the missing-file case relies on
  // that.
  static std::string db(const std::string& name) { return (dir_->path() / name).string(); }

  // Runs the probe in a fresh process that starts without CORVANE_GEOIP_DB.
  static RunResult probe(std::vector<std::string> steps) {
    // steps is a copy, so the program path can be put in front to form the argument list.
    steps.insert(steps.begin(), corvane::analytics_test::kVisitProbe);
    auto r = run_capture(steps, {.env = {{kGeoipDbVariable, std::nullopt}}});
    // Not an ASSERT, because fatal assertions work only in functions returning void.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  // The variable changes when the probe reaches this step, so its place among the lookups matters.
  static std::string use(const std::string& name) { return std::string("set:") + kGeoipDbVariable + "=" + db(name); }

  // Text after the last newline is dropped: "a\nb" yields just "a".
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      v.push_back(out.substr(start, nl - start));
    return v;
  }

  // Null outside the suite's run, so db() and use() may be called only between the suite's set-up
  // and tear-down.
  static inline std::unique_ptr<TempDir> dir_;
  // Empty means the databases are ready.
  static inline std::string skip_reason_;
};

TEST_F(GeoTest, CityDatabaseGivesAllFourLabels) {
  struct Case {
    const char* ip;
    const char* labels;
  };
  const Case cases[] = {
      {"203.0.113.7", kGb},
      {"2001:db8::1", R"(["DE","EU","BE","Berlin"])"},
      {"::ffff:203.0.113.7", kGb},
      {"192.0.2.5", R"(["DE","EU","Bavaria","München"])"},  // empty subdivision code: its name
      {"192.0.2.200", R"(["LI","EU",null,"Vaduz"])"},       // no subdivisions
      {"198.51.100.9", R"(["AT","EU","GU","Graz"])"},       // the most specific of two
      {"100.64.1.1", kNothing},                             // empty texts are absent
      {"8.8.8.8", kNothing},                                // not in the database
      {"127.0.0.1", R"(["XL","XX",null,"Loopback"])"},
      {"localhost", kNothing},  // names are never resolved
      {"ip6-localhost", kNothing},
      {"garbage", kNothing},
      {" 203.0.113.7", kNothing},
      {"203.0.113.007", kNothing},
      {"203.0.113.7/24", kNothing},
      {"fe80::1%lo", kNothing},
  };
  std::vector<std::string> steps = {use("city.mmdb")};
  for (const Case& c : cases) steps.push_back(std::string("geo:") + c.ip);
  const auto out = lines(probe(steps).out);
  // The set step prints nothing, so 16 addresses must give 16 lines. A fatal check, since the loop
  // pairs both lists by index.
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].labels) << cases[i].ip;
}

// The answer keeps four positions; region and city are null instead of being left out.
TEST_F(GeoTest, CountryDatabaseGivesCountryAndContinentOnly) {
  const auto out = lines(probe({use("country.mmdb"), "geo:198.51.100.1", "geo:203.0.113.7", "geo:8.8.8.8"}).out);
  EXPECT_EQ(out, (std::vector<std::string>{R"(["DE","EU",null,null])", R"(["GB","EU",null,null])", kNothing}));
}

// The same address that yields ENG and London from city.mmdb loses both here.
TEST_F(GeoTest, CityTypeNamedInLowerCaseUsesTheCountryLookup) {
  const auto out = lines(probe({use("city-lower.mmdb"), "geo:203.0.113.7"}).out);
  EXPECT_EQ(out, (std::vector<std::string>{R"(["GB","EU",null,null])"}));
}

// The mapped form finds nothing here, although city.mmdb answers it like the plain IPv4 address.
TEST_F(GeoTest, Ipv6AddressOnAnIpv4Database) {
  const auto out =
      lines(probe({use("v4-only.mmdb"), "geo:203.0.113.7", "geo:2001:db8::1", "geo:::ffff:203.0.113.7"}).out);
  EXPECT_EQ(out, (std::vector<std::string>{kGb, kNothing, kNothing}));
}

// A valid database is set between the two lookups, yet the second must still find nothing: the
// failed first attempt is remembered for the life of the process.
TEST_F(GeoTest, UnavailableDatabaseStaysUnavailableForTheProcess) {
  const auto junk = dir_->write("junk.mmdb", "this is not a MaxMind database\n");
  // Used alone as a step, this sets the variable to empty text, which is a separate case from
  // unsetting it.
  const std::string var = std::string("set:") + kGeoipDbVariable + "=";
  struct Case {
    const char* what;
    std::string setting;
  };
  const Case cases[] = {
      {"unset", std::string("unset:") + kGeoipDbVariable},
      {"empty", var},
      {"a directory", var + dir_->path().string()},
      {"a missing file", var + db("missing.mmdb")},
      {"a corrupt file", var + junk.string()},
  };
  for (const Case& c : cases) {
    const auto out = lines(probe({c.setting, "geo:203.0.113.7", use("city.mmdb"), "geo:203.0.113.7"}).out);
    EXPECT_EQ(out, (std::vector<std::string>{kNothing, kNothing})) << c.what;
  }
}

// The counterpart of the previous test: empty addresses are answered without settling on a
// database, so one set afterwards still takes effect.
TEST_F(GeoTest, EmptyAddressLeavesTheCacheUntried) {
  const auto out = lines(probe({"geo:", "country:", use("city.mmdb"), "geo:203.0.113.7", "country:203.0.113.7"}).out);
  EXPECT_EQ(out, (std::vector<std::string>{kNothing, "null", kGb, R"("GB")"}));
}

// The threads step has to be the first lookup in the process; after an earlier one there would be
// no race to open the database.
TEST_F(GeoTest, CoincidingFirstLookupsShareOneReader) {
  const auto out = lines(probe({use("city.mmdb"), "threads:8:203.0.113.7", "maps:" + db("city.mmdb")}).out);
  EXPECT_EQ(out, (std::vector<std::string>{std::string("same=1 readers=1 ") + kGb, "1"}));
}

TEST_F(GeoTest, AgreesWithMmdblookup) {
  // command -v is built into the shell, hence sh -c.
  if (run_capture({"sh", "-c", "command -v mmdblookup"}).exit_code != 0)
    GTEST_SKIP() << "mmdblookup is not installed (Debian package mmdb-bin)";
  // mmdblookup prints a found string as `"VALUE" <utf8_string>`.
  auto lookup = [&](const std::string& ip, std::vector<std::string> path) -> std::string {
    std::vector<std::string> argv = {"mmdblookup", "--file", db("city.mmdb"), "--ip", ip};
    argv.insert(argv.end(), path.begin(), path.end());
    const auto r = run_capture(argv);
    const size_t open = r.out.find('"');
    if (r.exit_code != 0 || open == std::string::npos) return "null";
    // Keeps both quotes so the value reads as JSON: with quotes at positions 2 and 5, the length
    // is 5 - 2 + 1 = 4, giving "GB" quoted.
    return r.out.substr(open, r.out.find('"', open + 1) - open + 1);
  };
  for (const char* ip : {"203.0.113.7", "2001:db8::1", "192.0.2.200", "::ffff:203.0.113.99"}) {
    const std::string expected = "[" + lookup(ip, {"country", "iso_code"}) + "," + lookup(ip, {"continent", "code"}) +
                                 "," + lookup(ip, {"subdivisions", "0", "iso_code"}) + "," +
                                 lookup(ip, {"city", "names", "en"}) + "]";
    const auto out = lines(probe({use("city.mmdb"), std::string("geo:") + ip}).out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], expected) << ip;
  }
}

// Not a fixture test, so it runs even when the databases could not be written. It can stay in the
// test process because an empty address does not trigger the one-time database choice.
TEST(Geo, EmptyAddressNeedsNoDatabase) {
  EXPECT_EQ(resolve_geo(""), kEmptyGeo);
  EXPECT_EQ(resolve_country(""), std::nullopt);
  EXPECT_EQ(kEmptyGeo, Geo{});
}

}  // namespace
}  // namespace corvane::analytics::geo_test
