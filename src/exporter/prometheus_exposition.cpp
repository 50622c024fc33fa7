/*
 * Turns a source and a configuration into the exposition text. The render functions make it anew
 * on each call; a scrape goes through shared_scrape(), which picks its path by the source's
 * dynamic type and by whether a version can be had.
 */
#include "exporter/prometheus_exposition.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "exporter/rendering.hpp"
#include "exporter/served_registry.hpp"
#include "exporter/shared_rendering.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter {

using common::Json;

std::string render_prometheus(const registry::TrustRegistry& registry, const Json& config) {
  return render_prometheus(RegistrySource(registry), config);
}

std::string render_prometheus(const MetricsSource& source, const Json& config) {
  return detail::render(source, config).text;
}

std::string render_scrape(const MetricsSource& source, const Json& config) { return *shared_scrape(source, config); }

std::shared_ptr<const std::string> shared_scrape(const MetricsSource& source, const Json& config) {
  if (const auto* served = dynamic_cast<const ServedRegistry*>(&source)) return detail::served_scrape(*served, config);
  const auto* registry_source = dynamic_cast<const RegistrySource*>(&source);
  std::optional<std::uint64_t> version;
  if (registry_source != nullptr) {
    try {
      // Read before scrape_registry() is called, so a commit made after this line is not covered
      // by the version passed on.
      version = source.version();
    } catch (const std::exception&) {
      // A registry that cannot say whether it changed is rendered anew (and reports its trouble there).
    }
  }
  // Other kinds of source come here too: with no version, nothing could tell whether a kept text
  // is still current.
  if (!version) return std::make_shared<const std::string>(render_prometheus(source, config));
  return detail::scrape_registry(source, config, registry_source->kept<detail::SharedRendering>(), 0, *version, 0);
}

}  // namespace corvane::exporter
