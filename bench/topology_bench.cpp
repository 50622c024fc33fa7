// Cluster topology at the sizes a large cluster brings: 5,000 nodes in 250 pattern racks on 8
// rails, a 1,000-node standby pool, long host lists, a 10,000-line topology.conf, and patterns
// built to make a naive matcher backtrack.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "topology/topology.hpp"

namespace topology_bench {
namespace {

using corvane::common::Json;
namespace topo = corvane::topology;

constexpr int kRacks = 250;
constexpr int kNodesPerRack = 20;

std::string fmt(const char* format, int a, int b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

std::string node_name(int rack, int n) { return fmt("gpu-r%03d-n%02d", rack, n); }

// 250 racks of 20 nodes named by one pattern each, 8 rails named by patterns over the node
// index, and overrides for every tenth node.
Json cluster_config() {
  Json racks = Json::object();
  Json overrides = Json::object();
  for (int r = 0; r < kRacks; ++r) {
    racks[fmt("rack%03d", r)] = {{"nodes", Json::array({fmt("gpu-r%03d-*", r)})},
                                 {"switch", fmt("leaf-%02d", r / 10)},
                                 {"cooling", fmt("loop-%d", r / 50)},
                                 {"power", Json::array({fmt("pdu-%03d-a", r), fmt("pdu-%03d-b", r)})}};
    for (int n = 0; n < kNodesPerRack; n += 10) {
      overrides[node_name(r, n)] = {{"power", Json::array({fmt("pdu-%03d-a", r)})},
                                    {"metadata", {{"slot", n}, {"serial", fmt("SN%05d%02d", r, n)}}}};
    }
  }
  Json rails = Json::object();
  for (int k = 0; k < 8; ++k) {
    rails[fmt("rail%d", k)] = Json::array({fmt("gpu-r*-n0%d", k), fmt("gpu-r*-n1%d", k)});
  }
  Json config = Json::object();
  config["topology"] = {{"nodes", overrides}, {"racks", racks}, {"rails", rails}};
  config["recovery"] = {{"failure_scope", "rack"}, {"avoid_failure_domains", Json::array({"power"})}};
  return config;
}

const Json& config() {
  static const Json c = cluster_config();
  return c;
}

void BM_NodeTopologyLookup(benchmark::State& state) {
  const int rack = static_cast<int>(state.range(0));
  const std::string node = node_name(rack, 7);
  for (auto _ : state) benchmark::DoNotOptimize(topo::node_topology(config(), node));
}
// The first rack, the middle, the last (the rack walk is in configuration order), and a node
// described nowhere.
BENCHMARK(BM_NodeTopologyLookup)->Arg(0)->Arg(125)->Arg(249)->Arg(999)->Unit(benchmark::kMicrosecond);

void BM_RankReplacements(benchmark::State& state) {
  std::vector<std::string> candidates;
  for (int i = 0; i < 1000; ++i) candidates.push_back(node_name((i * 7) % kRacks, i % kNodesPerRack));
  const std::string failed = node_name(125, 3);
  for (auto _ : state) benchmark::DoNotOptimize(topo::rank_replacements(config(), failed, candidates));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RankReplacements)->Unit(benchmark::kMillisecond);

void BM_ExpandHostList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(topo::expand_slurm_nodes("gpu[00001-99999]"));
  state.SetItemsProcessed(state.iterations() * 99999);
}
BENCHMARK(BM_ExpandHostList)->Unit(benchmark::kMillisecond);

// Over the cap: decided from the counts alone, nothing is built.
void BM_ExpandHostListOverCap(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(topo::expand_slurm_nodes("gpu[0-99999999999999999999999999]"));
    benchmark::DoNotOptimize(topo::expand_slurm_nodes("a[1-1000]b[1-1000]c[1-1000]"));
  }
}
BENCHMARK(BM_ExpandHostListOverCap)->Unit(benchmark::kMicrosecond);

// 10,000 lines: 1,000 spine lines and 9,000 leaf lines of 8 nodes each (72,000 nodes).
std::string topology_conf() {
  std::string text = "# topology.conf\n";
  for (int s = 0; s < 1000; ++s)
    text += fmt("SwitchName=spine%04d Switches=leaf[%04d-", s, s * 9) + fmt("%04d] LinkSpeed=400\n", s * 9 + 8);
  for (int l = 0; l < 9000; ++l)
    text += fmt("SwitchName=leaf%04d Nodes=node[%05d-", l, l * 8) + fmt("%05d] LinkSpeed=400\n", l * 8 + 7);
  return text;
}

void BM_ParseTopologyConf(benchmark::State& state) {
  const std::string text = topology_conf();
  for (auto _ : state) benchmark::DoNotOptimize(topo::parse_slurm_topology_conf(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTopologyConf)->Unit(benchmark::kMillisecond);

// "*a*a*...*a*b" against 1,000 "a"s: never matches, and a backtracking matcher would take
// exponential time. Time should grow linearly with the number of stars.
void BM_GlobManyStars(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < state.range(0); ++i) pattern += "*a";
  pattern += "*b";
  const std::string node(1000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(topo::node_matches_entry(node, std::string_view(pattern)));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GlobManyStars)
    ->RangeMultiplier(4)
    ->Range(16, 1024)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace topology_bench
