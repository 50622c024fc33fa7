#pragma once
// The registry file that the metrics endpoint serves, and its scrapes.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "exporter/render_error.hpp"
#include "registry/sources.hpp"
#include "registry/sql.hpp"

namespace corvane::registry {
class TrustRegistry;
struct NodeRow;
struct UnreadableNode;
}  // namespace corvane::registry

namespace corvane::exporter {

// The registry file that the metrics endpoint serves, followed by its path: when the path comes
// to name another file than the one open (a restore moved a file over it), or the file's size or
// times changed (another file's bytes copied over it), that file is opened in its place (by `open`, as the endpoint
// opened the first) and its fleet is served; when the path names no file, scrapes fail with RenderError until one is
// there again. Scrapes of it (shared_scrape) share renderings as a RegistrySource's do, across such a change too.
//
// A node row the registry cannot read is left out of the exposition (as every reader of node
// rows leaves it out) and named to `unreadable`, when given, after the first rendering that
// left it out; the list is told again whenever it changes (empty once every row reads again).
class ServedRegistry : public MetricsSource {
 public:
  using Opener = std::function<std::unique_ptr<registry::TrustRegistry>()>;
  using UnreadableReport = std::function<void(const std::vector<registry::UnreadableNode>&)>;
  // Opens the registry at once; passes on what `open` throws.
  explicit ServedRegistry(Opener open, UnreadableReport unreadable = {});
  ~ServedRegistry() override;

  // The registry open now, as a source: first opened anew when its path names another file.
  // Throws RenderError when the path names no file, and passes on what the opener throws.
  std::shared_ptr<const RegistrySource> current() const;

  // MetricsSource: each call reads the registry that current() gives.
  common::Json list_nodes() const override;
  common::Json fleet_summary() const override;
  registry::Connection connect() const override;
  bool visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const override;
  std::optional<std::uint64_t> version() const override;

  struct State;  // the open registry, what identifies its file, and the kept renderings
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

namespace detail {

// A scrape of the served registry: the file its path names now, rendered from what was kept of
// the file before (a moved-in file is another generation: its first scrape renders, reusing the
// parts of every node whose row is unchanged).
std::shared_ptr<const std::string> served_scrape(const ServedRegistry& served, const common::Json& config);

}  // namespace detail

}  // namespace corvane::exporter
