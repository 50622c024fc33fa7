/*
 * Ranks candidate nodes as replacements for a failed one by the failure domains they share with
 * it. Both topologies are looked up, and each shared rack, switch, rail, power feed or cooling
 * zone adds its weight, or costs three times as much when that domain is to be avoided. Ranking
 * scores the candidates one by one and sorts them, and choosing takes the first of that ranking.
 * The reasons collected on the way explain the score.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "topology/topology.hpp"

namespace corvane::topology {

using environment::ConfigView;
using environment::Empty;

// Gives no value for a word outside the table, which is different from a weight of zero.
std::optional<int64_t> domain_weight(std::string_view domain) {
  for (const DomainWeight& d : kDomainWeights) {
    if (d.domain == domain) return d.weight;
  }
  return std::nullopt;
}

namespace {

// Lower-casing for comparison with the domain words. Besides ASCII, the only character whose
// lower case is an ASCII letter is the Kelvin sign (U+212A -> "k").
std::string lower_scope(std::string_view scope) {
  return common::replace_all(common::to_lower_ascii(scope), "\xE2\x84\xAA", "k");
}

// The caller's option wins over the recovery section, and an empty option counts as unset. The
// fallback "isolated_node" is none of the domain words scored below, so by itself it penalizes
// nothing.
std::string failure_scope(const ConfigView& recovery, const ReplacementOptions& options) {
  if (options.failure_scope && !options.failure_scope->empty()) return lower_scope(*options.failure_scope);
  const Json* configured = environment::find_value(recovery, "failure_scope", Empty::as_absent);
  return lower_scope(configured == nullptr ? std::string("isolated_node") : text_form(*configured));
}

// Values present in both sequences, each once, ascending.
std::vector<std::string> shared_values(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  std::vector<std::string> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

ReplacementCandidate score_replacement_for_scope(const Json& config, std::string_view failed_node,
                                                 std::string_view candidate_node, const ReplacementOptions& options) {
  const NodeTopology failed = node_topology(config, failed_node);
  NodeTopology candidate = node_topology(config, candidate_node);

  const ConfigView recovery = environment::section(ConfigView(config), "recovery");
  // The failure scope is itself a domain to avoid: a scope of "rack" penalizes candidates in the
  // failed node's rack even when the configured list is empty. The list's entries are compared as
  // written, so they must be the lower-case domain words.
  std::vector<std::string> avoid{failure_scope(recovery, options)};
  for (std::string& entry : as_list(recovery.find("avoid_failure_domains"))) avoid.push_back(std::move(entry));
  const auto avoided = [&](std::string_view domain) {
    return std::find(avoid.begin(), avoid.end(), domain) != avoid.end();
  };

  int64_t score = 0;
  std::vector<std::string> reasons;
  const auto apply_domain = [&](std::string_view domain, bool shared, const std::string& label) {
    if (!shared) return;
    // The optional is dereferenced unchecked, so each domain word passed in below needs a row in
    // kDomainWeights.
    const int64_t weight = *domain_weight(domain);
    if (avoided(domain)) {
      // With a weight of 10, say, sharing the domain gives +10 normally and -30 when it is
      // avoided, so one avoided domain outweighs two shared ones of equal weight. Scores can
      // therefore be negative.
      score -= 3 * weight;
      reasons.push_back("avoid same " + std::string(domain) + " " + label);
    } else {
      score += weight;
      reasons.push_back("same " + std::string(domain) + " " + label);
    }
  };

  // The test for an empty value keeps two nodes without a known rack from counting as neighbours.
  // Switch and cooling are guarded the same way.
  apply_domain("rack", !failed.rack().empty() && candidate.rack() == failed.rack(), failed.rack());
  apply_domain("switch", !failed.switch_().empty() && candidate.switch_() == failed.switch_(), failed.switch_());
  // Rails and feeds are applied once per shared value, so two common rails count twice the weight.
  for (const std::string& rail : shared_values(failed.rails(), candidate.rails())) apply_domain("rail", true, rail);
  for (const std::string& feed : shared_values(failed.power(), candidate.power())) apply_domain("power", true, feed);
  apply_domain("cooling", !failed.cooling().empty() && candidate.cooling() == failed.cooling(), failed.cooling());

  if (reasons.empty()) reasons.emplace_back("no shared topology metadata");
  // The candidate's topology is moved into the result, which is why it is not const above and must
  // not be read after this.
  return ReplacementCandidate(std::string(candidate_node), score, std::move(reasons), std::move(candidate));
}

ReplacementCandidate score_replacement(const Json& config, std::string_view failed_node,
                                       std::string_view candidate_node) {
  return score_replacement_for_scope(config, failed_node, candidate_node);
}

std::vector<ReplacementCandidate> rank_replacements(const Json& config, std::string_view failed_node,
                                                    const std::vector<std::string>& candidates,
                                                    const ReplacementOptions& options) {
  std::vector<ReplacementCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const std::string& node : candidates) {
    // The failed node may be in the list; it is never offered as its own replacement.
    if (node == failed_node) continue;
    ranked.push_back(score_replacement_for_scope(config, failed_node, node, options));
  }
  // Best score first, with ties broken by node id so the order does not depend on the input. A
  // node listed twice keeps both of its entries.
  std::stable_sort(ranked.begin(), ranked.end(), [](const ReplacementCandidate& a, const ReplacementCandidate& b) {
    if (a.score() != b.score()) return a.score() > b.score();
    return a.node_id() < b.node_id();
  });
  return ranked;
}

std::optional<ReplacementCandidate> choose_replacement(const Json& config, std::string_view failed_node,
                                                       const std::vector<std::string>& candidates,
                                                       const ReplacementOptions& options) {
  std::vector<ReplacementCandidate> ranked = rank_replacements(config, failed_node, candidates, options);
  // Nothing is left when the list was empty or named only the failed node. A low or negative score
  // does not rule a candidate out, so the best of a bad lot is still returned.
  if (ranked.empty()) return std::nullopt;
  return std::move(ranked.front());
}

}  // namespace corvane::topology
