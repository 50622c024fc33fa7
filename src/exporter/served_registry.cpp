#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "exporter/prometheus_exposition.hpp"
#include "exporter/shared_rendering.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter {

using common::Json;

struct ServedRegistry::State {
  Opener open;
  mutable std::mutex mutex;
  struct Open {
    std::unique_ptr<registry::TrustRegistry> registry;
    std::unique_ptr<RegistrySource> source;
  };
  std::shared_ptr<const Open> opened;  // guarded by mutex
  dev_t device = 0;                    // the open file's identity
  ino_t inode = 0;
  std::uint64_t generation = 0;  // how many times the path was opened anew
  detail::SharedRendering shared;

  std::filesystem::path path;

  // The registry open now and its generation; first opened anew when the path names another
  // file (the old file's handles are let go first, its write-ahead log beside the path with
  // them). The new file's identity is taken before it is opened, so that a file moved there
  // meanwhile is noticed at the next call.
  std::pair<std::shared_ptr<const RegistrySource>, std::uint64_t> current() {
    std::lock_guard lock(mutex);
    struct stat seen {};
    if (::stat(path.c_str(), &seen) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        throw RenderError("the registry " + path.string() +
                          " is gone (removed or renamed); scrapes fail until a registry is there again");
      }
      throw RenderError("cannot look at the registry " + path.string() + ": " + std::strerror(error));
    }
    if (!opened || seen.st_dev != device || seen.st_ino != inode) {
      opened.reset();
      auto next = std::make_shared<Open>();
      next->registry = open();
      next->source = std::make_unique<RegistrySource>(*next->registry);
      opened = std::move(next);
      device = seen.st_dev;
      inode = seen.st_ino;
      ++generation;
    }
    return {std::shared_ptr<const RegistrySource>(opened, opened->source.get()), generation};
  }
};

ServedRegistry::ServedRegistry(Opener open) : state_(std::make_unique<State>()) {
  state_->open = std::move(open);
  auto first = std::make_shared<State::Open>();
  first->registry = state_->open();
  state_->path = first->registry->path();
  struct stat seen {};
  if (::stat(state_->path.c_str(), &seen) == 0) {
    state_->device = seen.st_dev;
    state_->inode = seen.st_ino;
  }
  first->source = std::make_unique<RegistrySource>(*first->registry);
  state_->opened = std::move(first);
}

ServedRegistry::~ServedRegistry() = default;

std::shared_ptr<const RegistrySource> ServedRegistry::current() const { return state_->current().first; }

Json ServedRegistry::list_nodes() const { return current()->list_nodes(); }
Json ServedRegistry::fleet_summary() const { return current()->fleet_summary(); }
registry::Connection ServedRegistry::connect() const { return current()->connect(); }
bool ServedRegistry::visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const {
  return current()->visit_nodes(visit);
}
std::optional<std::uint64_t> ServedRegistry::version() const { return current()->version(); }

namespace detail {

std::shared_ptr<const std::string> served_scrape(const ServedRegistry& served, const Json& config) {
  const auto [now, generation] = served.state().current();
  std::optional<std::uint64_t> version;
  try {
    version = now->version();
  } catch (const std::exception&) {
  }
  if (!version) return std::make_shared<const std::string>(render_prometheus(*now, config));
  return scrape_registry(*now, config, served.state().shared, generation, *version);
}

}  // namespace detail

}  // namespace corvane::exporter
