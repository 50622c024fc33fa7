// Visit analytics per request: the whole set of calls the website makes for one request,
// beside the visitor hash alone (the baseline), over a corpus of real-world headers; and
// the city-level GeoIP lookup beside the visitor hash of the same request. The GeoIP
// benchmark writes its database with the test script (libmaxmind-db-writer-perl) and is
// skipped with a message where that cannot run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/visit_analytics.hpp"
#include "support/paths.hpp"

namespace analytics_bench {
namespace {

namespace va = corvane::analytics;

// Times analytics calls over two fixed inputs: a table of sample requests and a short list of
// addresses. The table is turned into RequestView objects before timing starts, in table order,
// because the per-request benchmark pairs each view with its row by index. The salt and the city
// database reach the analytics code through environment variables, so each must be set before the
// first call that needs it. Every benchmark counts one item per request or address, which makes
// its rate comparable with that of its baseline.
struct Sample {
  const char* method;
  const char* path;
  const char* query;
  const char* user_agent;
  const char* referer;
  const char* accept_language;
  const char* fly_client_ip;
  const char* forwarded_for;
  const char* fly_region;
};

// An empty string stands for a header the request did not send. The curl row, for instance, has
// neither address header, so the peer set in build_requests is the only address it carries.
const Sample kCorpus[] = {
    {"GET", "/", "",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
     "https://www.google.com/", "en-US,en;q=0.9", "203.0.113.7", "203.0.113.7, 66.241.125.12", "iad"},
    {"GET", "/reserve", "utm_source=newsletter&utm_medium=email&utm_campaign=h100-launch",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
     "Safari/605.1.15",
     "", "de-DE,de;q=0.9,en;q=0.8", "198.51.100.23", "198.51.100.23", "fra"},
    {"GET", "/clusters", "",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
     "Mobile/15E148 Safari/604.1",
     "https://t.co/AbC123xyz", "en-GB,en;q=0.9", "2001:db8::1", "2001:db8::1", "lhr"},
    {"GET", "/", "ref=hn", "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
     "https://news.ycombinator.com/item?id=40000000", "en-US,en;q=0.5", "203.0.113.99", "203.0.113.99", "sjc"},
    {"GET", "/account", "",
     "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.6367.82 Mobile "
     "Safari/537.36",
     "https://www.bing.com/search?q=gpu+cluster+qualification", "fr-FR,fr;q=0.9", "192.0.2.5", "192.0.2.5", "cdg"},
    {"GET", "/", "", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "", "", "66.249.66.1",
     "66.249.66.1", "ord"},
    {"POST", "/api/reservations", "", "python-requests/2.31.0", "", "", "", "10.0.0.8", ""},
    {"GET", "/skypilot", "utm_source=github&utm_medium=readme",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 "
     "Edg/124.0.2478.67",
     "https://github.com/", "ja,en-US;q=0.9,en;q=0.8", "2001:db8:1::42", "2001:db8:1::42", "nrt"},
    {"GET", "/connect-cluster", "",
     "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/124.0.6367.88 "
     "Mobile/15E148 Safari/604.1",
     "https://www.linkedin.com/feed/", "es-ES,es;q=0.9", "198.51.100.200", "198.51.100.200", "mad"},
    {"GET", "/credits", "", "curl/8.5.0", "", "*", "", "", ""},
    {"GET", "/cluster", "utm_campaign=%E2%9C%93%20spring",
     "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
     "https://duckduckgo.com/", "pt-BR,pt;q=0.9", "203.0.113.150", "203.0.113.150", "gru"},
    {"GET", "/", "",
     "Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/24.0 "
     "Chrome/117.0.0.0 Mobile Safari/537.36",
     "android-app://com.google.android.gm/", "ko-KR,ko;q=0.9", "8.8.8.8", "8.8.8.8", "icn"},
};

// Gives one view per row, in the order of kCorpus; skipping or reordering rows here would pair
// views with the wrong method, path and query in BM_PerRequestSet.
std::vector<va::RequestView> build_requests() {
  std::vector<va::RequestView> out;
  for (const Sample& s : kCorpus) {
    va::RequestView r;
    // Added without a test for empty, since BM_VisitorHashAlone dereferences the looked-up
    // User-Agent unchecked; every row therefore needs one.
    r.headers.add("User-Agent", s.user_agent);
    // Empty fields are left out rather than added as empty values, so the lookups also meet
    // requests where the header is absent.
    if (*s.referer) r.headers.add("Referer", s.referer);
    if (*s.accept_language) r.headers.add("Accept-Language", s.accept_language);
    if (*s.fly_client_ip) r.headers.add("Fly-Client-IP", s.fly_client_ip);
    if (*s.forwarded_for) r.headers.add("X-Forwarded-For", s.forwarded_for);
    if (*s.fly_region) r.headers.add("Fly-Region", s.fly_region);
    r.client = va::Peer{.host = "172.16.0.2"};
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps a salt already in the environment, even an empty one, and sets a fixed one only when the
// variable is missing. It has to run before analytics_salt() is called.
void ensure_salt() {
  if (std::getenv(va::kSaltVariable) == nullptr) setenv(va::kSaltVariable, "bench-salt-not-a-secret", 1);
}

// Baseline: the visitor hash alone, for each request of the corpus.
void BM_VisitorHashAlone(benchmark::State& state) {
  ensure_salt();
  const auto requests = build_requests();
  // Read once outside the loop, so the baseline holds no salt lookup; BM_PerRequestSet does that
  // lookup for each request.
  const std::string salt = va::analytics_salt();
  std::vector<std::pair<std::string, std::string>> inputs;
  // Addresses and agents are extracted ahead of timing, which leaves the hash as the only
  // analytics call measured.
  for (const auto& r : requests) inputs.emplace_back(va::client_ip(r), *r.headers.get("User-Agent"));
  for (auto _ : state)
    for (const auto& [ip, ua] : inputs) benchmark::DoNotOptimize(va::visitor_hash(ip, ua, salt));
  // One iteration covers the whole corpus: with its 12 rows, 1,000 iterations count as 12,000
  // items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}
BENCHMARK(BM_VisitorHashAlone);

// Everything the website asks for one request, without the GeoIP lookup.
void BM_PerRequestSet(benchmark::State& state) {
  ensure_salt();
  const auto requests = build_requests();
  for (auto _ : state) {
    // Goes by index because the method, path and query are in kCorpus and not in the view.
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const Sample& s = kCorpus[i];
      const std::string_view ua = r.headers.get("User-Agent").value_or("");
      // The answer is not acted on: the POST and the crawler rows go through all the calls below
      // too, so each request costs the full set.
      benchmark::DoNotOptimize(va::should_record(s.method, s.path));
      benchmark::DoNotOptimize(va::is_bot(ua));
      // Finding the client address and the salt is part of the measured work here, unlike in the
      // baseline.
      benchmark::DoNotOptimize(va::visitor_hash(va::client_ip(r), ua, va::analytics_salt()));
      benchmark::DoNotOptimize(va::fly_region(r));
      benchmark::DoNotOptimize(va::classify_referrer(va::referrer_host(r.headers.get("Referer"))));
      benchmark::DoNotOptimize(va::parse_utm(std::string_view(s.query)));
      benchmark::DoNotOptimize(va::parse_user_agent(ua));
      benchmark::DoNotOptimize(va::primary_language(r.headers.get("Accept-Language")));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
}
BENCHMARK(BM_PerRequestSet);

// Writes the test city database and points CORVANE_GEOIP_DB at it before the first lookup.
bool open_city_database(std::string& error) {
  // The static makes the setup run once per process, although the library may call a benchmark
  // function several times to settle its iteration count. A failure is remembered as well and not
  // retried.
  static std::string failure = [] {
    // The process id keeps benchmark processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("visitlens-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = "perl '" + ::corvane::testing_support::source_dir() +
                            "/tests/analytics/make_geo_dbs.pl' '" + dir.string() + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // A missing perl, a missing module and a failing script all end here, as the script's own
    // output is discarded.
    if (rc != 0) return std::string("cannot write the test database (install libmaxmind-db-writer-perl)");
    // Overwrites any database the environment already names, so that the lookups read the one just
    // written.
    setenv(va::kGeoipDbVariable, (dir / "city.mmdb").c_str(), 1);
    // Opens the reader now, while the file still exists; the directory is removed right after.
    if (va::detail::get_geoip_reader() == nullptr) return std::string("cannot open the test database");
    std::filesystem::remove_all(dir);  // the reader keeps its mapping
    return std::string();
  }();
  error = failure;
  return failure.empty();
}

// Shared by the lookup and its baseline, so both handle the same five addresses, IPv4 and IPv6,
// per iteration.
const char* const kGeoAddresses[] = {"203.0.113.7", "2001:db8::1", "198.51.100.23", "192.0.2.5", "8.8.8.8"};
constexpr const char* kGeoAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

void BM_ResolveGeoCity(benchmark::State& state) {
  std::string error;
  // Setup comes before the timed loop, so writing and opening the database does not count; on
  // failure the benchmark reports the reason and returns without a lookup.
  if (!open_city_database(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state)
    for (const char* ip : kGeoAddresses) benchmark::DoNotOptimize(va::resolve_geo(ip));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kGeoAddresses)));
}
BENCHMARK(BM_ResolveGeoCity);

// Baseline of the lookup above: the visitor hash of the same requests.
void BM_VisitorHashSameRequest(benchmark::State& state) {
  // Passed directly to the hash, so this baseline needs neither ensure_salt nor the environment.
  const std::string salt = "bench-salt-not-a-secret";
  for (auto _ : state)
    for (const char* ip : kGeoAddresses) benchmark::DoNotOptimize(va::visitor_hash(ip, kGeoAgent, salt));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kGeoAddresses)));
}
BENCHMARK(BM_VisitorHashSameRequest);

}  // namespace
}  // namespace analytics_bench
