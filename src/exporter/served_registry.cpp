#include "exporter/served_registry.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "exporter/rendering.hpp"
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
  // The open file as it was when last looked at: its identity, and its size and times, which
  // change when another file's bytes are copied over it (its inode kept), and when a writer's
  // log is copied into it (a checkpoint: then the file is opened anew for nothing, rarely).
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    explicit Stamp(const struct stat& seen = {})
        : device(seen.st_dev), inode(seen.st_ino), size(seen.st_size), modified(seen.st_mtim), changed(seen.st_ctim) {}
    bool operator==(const Stamp& o) const {
      return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
             modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
             changed.tv_nsec == o.changed.tv_nsec;
    }
  };
  Stamp stamp;
  std::uint64_t generation = 0;  // how many times the path was opened anew
  detail::SharedRendering shared;

  std::filesystem::path path;

  UnreadableReport unreadable;
  std::mutex unreadable_mutex;
  std::vector<registry::UnreadableNode> told;  // what `unreadable` was told last
  std::weak_ptr<const std::string> checked;    // the text whose rendering was looked at last

  // After a scrape of `source` that gave `text`: tells `unreadable` the rows left out when they
  // changed since it was told last. Looked at once per rendering, and the registry asked which
  // rows they are only when its rendering left some out (or some were told before).
  void tell_unreadable(const RegistrySource& source, const std::shared_ptr<const std::string>& text) {
    if (!unreadable) return;
    std::lock_guard lock(unreadable_mutex);
    if (checked.lock() == text) return;
    checked = text;
    if (source.left_out() == 0 && told.empty()) return;
    std::vector<registry::UnreadableNode> now;
    if (source.left_out() > 0) {
      try {
        now = source.unreadable_nodes();
      } catch (const std::exception&) {
        return;
      }
    }
    if (now == told) return;
    told = std::move(now);
    unreadable(told);
  }

  // The registry open now and its generation; first opened anew when the path names another
  // file or the file's bytes changed other than through SQLite's log (the old file's handles
  // are let go first, its write-ahead log beside the path with them). The new file's identity is taken before it is
  // opened, so that a file moved there meanwhile is noticed at the next call.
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
    if (!opened || !(Stamp(seen) == stamp)) {
      opened.reset();
      auto next = std::make_shared<Open>();
      next->registry = open();
      next->source = std::make_unique<RegistrySource>(*next->registry, true);
      opened = std::move(next);
      stamp = Stamp(seen);
      ++generation;
    }
    return {std::shared_ptr<const RegistrySource>(opened, opened->source.get()), generation};
  }
};

ServedRegistry::ServedRegistry(Opener open, UnreadableReport unreadable) : state_(std::make_unique<State>()) {
  state_->open = std::move(open);
  state_->unreadable = std::move(unreadable);
  auto first = std::make_shared<State::Open>();
  first->registry = state_->open();
  state_->path = first->registry->path();
  struct stat seen {};
  if (::stat(state_->path.c_str(), &seen) == 0) state_->stamp = State::Stamp(seen);
  first->source = std::make_unique<RegistrySource>(*first->registry, true);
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
  auto text = version ? scrape_registry(*now, config, served.state().shared, generation, *version)
                      : std::make_shared<const std::string>(render(*now, config).text);
  served.state().tell_unreadable(*now, text);
  return text;
}

}  // namespace detail

}  // namespace corvane::exporter
