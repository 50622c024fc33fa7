/*
 * Turns the dotted path of a configuration key into nested YAML that an operator can copy, with
 * values from a fixed table of examples. yaml_hint picks the entries to show, writes their parent
 * sections with growing indentation and puts the entries below. setting_failure joins that text,
 * as the hint, to a configuration error's own message.
 */
#include "cli/config_hint.hpp"

#include <array>
#include <utility>
#include <vector>

#include "environment/config.hpp"

namespace corvane::cli {

namespace {

// Example values for the keys an operator is asked to write.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kExamples = {{
    {"monitor.poll_interval", "10s"},
    {"monitor.hang_detection_timeout", "30m"},
    {"monitor.thermal.warn", "83"},
    {"monitor.thermal.critical", "90"},
    {"monitor.ecc.sbe_rate_warn", "10"},
    {"monitor.structural_monitoring", "true"},
    {"monitor.rank_divergence_threshold", "2.0"},
    {"monitor.rank_straggler_threshold", "0.1"},
    {"monitor.stop_grace_period", "10s"},
    {"cluster.scheduler", "slurm        # or kubernetes, or none"},
    {"cluster.gpu_type", "H100"},
    {"recovery.mode", "confirm      # or auto; --recovery off switches recovery off"},
    {"recovery.enabled", "true"},
    {"recovery.live_execute", "false"},
    {"recovery.post_recovery_verify_steps", "3"},
    {"recovery.standby_pool", "[spare-01, spare-02]"},
    {"recovery.failure_scope", "isolated_node"},
}};

}  // namespace

std::string yaml_hint(std::string_view key_path, bool config_given) {
  std::string path(key_path);
  // "recovery.standby_pool[2]" is written as the whole list.
  if (const auto bracket = path.find('['); bracket != std::string::npos) path.erase(bracket);
  if (path.empty()) return {};
  // The key with its example, or a section with the examples of its keys.
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (const auto& [key, value] : kExamples) {
    if (key == path) entries = {{path, value}};
  }
  if (entries.empty()) {
    for (const auto& [key, value] : kExamples) {
      // For "monitor" this takes monitor.poll_interval but not monitor.thermal.warn, whose second
      // dot would need one more section level. The '.' test keeps out a longer name that merely
      // starts with the same letters.
      if (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '.' &&
          key.find('.', path.size() + 1) == std::string_view::npos) {
        entries.emplace_back(std::string(key), value);
      }
    }
  }
  // A key without an example still gets its place in the YAML, with a placeholder as its value.
  if (entries.empty()) entries = {{path, "<value>"}};

  std::string text = config_given ? "Write it in the configuration file (--config), e.g.:\n"
                                  : "Give a configuration file with --config FILE that holds it, e.g.:\n";
  // The sections on the way, then each entry's last part.
  const std::string parent =
      path.substr(0, entries.front().first.rfind('.') == std::string::npos ? 0 : entries.front().first.rfind('.'));
  // For "recovery.mode" the parent is "recovery": it is written at two spaces and mode at four.
  // With an empty parent the loop is skipped and the key itself stands at two.
  std::size_t depth = 1;
  for (std::size_t start = 0; start < parent.size();) {
    const auto dot = parent.find('.', start);
    const std::size_t end = dot == std::string::npos ? parent.size() : dot;
    text += std::string(2 * depth, ' ') + parent.substr(start, end - start) + ":\n";
    ++depth;
    start = end + 1;
  }
  for (const auto& [key, value] : entries) {
    // The parent and its dot are cut off the key. All entries share one parent, so the one taken
    // from the first entry fits the rest.
    text += std::string(2 * depth, ' ') + key.substr(parent.empty() ? 0 : parent.size() + 1) + ": " +
            std::string(value) + "\n";
  }
  return text;
}

common::Failure setting_failure(const environment::ConfigError& error, bool config_given) {
  return common::Failure(error.what(), {.hint = yaml_hint(error.key_path(), config_given)});
}

}  // namespace corvane::cli
