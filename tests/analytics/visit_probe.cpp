// Runs visit-analytics calls in a fresh process, for the tests of process-wide state (the
// GeoIP reader cache, the default-salt warning). Each argument is one step, run in order;
// each step that reports prints one line:
//   set:NAME=VALUE     setenv
//   unset:NAME         unsetenv
//   geo:ADDRESS        -> the four labels as a JSON array (null for absent)
//   country:ADDRESS    -> resolve_country as JSON
//   threads:N:ADDRESS  N threads make their first lookup together -> "same=<0|1> readers=<k>"
//                      and the labels of thread 0
//   maps:PATH          -> how many mappings of PATH the process holds
//   salt               -> analytics_salt()
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/visit_analytics.hpp"

namespace {

using corvane::analytics::Geo;

std::string labels(const Geo& g) {
  auto v = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  return nlohmann::json::array({v(g.country), v(g.continent), v(g.region), v(g.city)}).dump();
}

int count_mappings(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "set") {
      const size_t eq = arg.find('=');
      setenv(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str(), 1);
    } else if (verb == "unset") {
      unsetenv(arg.c_str());
    } else if (verb == "geo") {
      std::printf("%s\n", labels(corvane::analytics::resolve_geo(arg)).c_str());
    } else if (verb == "country") {
      const auto country = corvane::analytics::resolve_country(arg);
      std::printf("%s\n", (country ? nlohmann::json(*country) : nlohmann::json()).dump().c_str());
    } else if (verb == "threads") {
      const size_t sep = arg.find(':');
      const int n = std::stoi(arg.substr(0, sep));
      const std::string address = arg.substr(sep + 1);
      std::vector<Geo> results(static_cast<size_t>(n));
      std::vector<const MMDB_s*> readers(static_cast<size_t>(n));
      std::barrier start(n);
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          results[static_cast<size_t>(t)] = corvane::analytics::resolve_geo(address);
          readers[static_cast<size_t>(t)] = corvane::analytics::detail::get_geoip_reader();
        });
      }
      for (auto& th : threads) th.join();
      bool same = true;
      for (const Geo& g : results) same = same && g == results[0];
      const std::set<const MMDB_s*> distinct(readers.begin(), readers.end());
      std::printf("same=%d readers=%zu %s\n", same ? 1 : 0, distinct.size(), labels(results[0]).c_str());
    } else if (verb == "maps") {
      std::printf("%d\n", count_mappings(arg));
    } else if (verb == "salt") {
      std::printf("%s\n", corvane::analytics::analytics_salt().c_str());
    } else {
      std::fprintf(stderr, "unknown step: %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
