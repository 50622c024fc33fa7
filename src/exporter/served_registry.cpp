#include "exporter/served_registry.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
  // The identity of the file's write-ahead log when last looked at (none when it had none): its
  // device, inode and time of birth (a log removed and made anew may get the inode back).
  struct LogIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t born_s = 0;
    std::uint32_t born_ns = 0;
    bool operator==(const LogIdentity&) const = default;
  };
  std::optional<LogIdentity> log_identity;
  std::uint64_t generation = 0;  // how many times the path was opened anew
  // How many times the path was opened anew other than after a checkpoint of the same file (see
  // current()): what was read of the file as of its node change log's mark stays good across those.
  std::uint64_t history = 0;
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

  // The identity of the write-ahead log beside the path, when there is one.
  // Without a time of birth (a file system that keeps none) a log is never taken for the same one.
  std::optional<LogIdentity> log_now() const {
    struct statx seen {};
    if (::statx(AT_FDCWD, (path.string() + "-wal").c_str(), 0, STATX_INO | STATX_BTIME, &seen) != 0 ||
        (seen.stx_mask & STATX_BTIME) == 0) {
      return std::nullopt;
    }
    return LogIdentity{.device = (std::uint64_t{seen.stx_dev_major} << 32) | seen.stx_dev_minor,
                       .inode = seen.stx_ino,
                       .born_s = seen.stx_btime.tv_sec,
                       .born_ns = seen.stx_btime.tv_nsec};
  }

  struct Current {
    std::shared_ptr<const RegistrySource> source;
    std::uint64_t generation = 0;
    std::uint64_t history = 0;
  };

  // The registry open now, its generation and its history; first opened anew when the path names
  // another file or the file's bytes changed other than through SQLite's log (the old file's handles
  // are let go first, its write-ahead log beside the path with them). The new file's identity is taken before it is
  // opened, so that a file moved there meanwhile is noticed at the next call. A change of the same
  // file (its inode kept) while the same write-ahead log stayed beside it is a checkpoint: SQLite
  // copied committed pages from the log into the file, which then holds what it held before (a
  // file whose bytes were copied over it could not be read with that log beside it). The file is
  // opened anew all the same, but its history goes on.
  Current current() {
    std::lock_guard lock(mutex);
    const auto log_before = log_identity;
    log_identity = log_now();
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
      const bool checkpoint = opened && seen.st_dev == stamp.device && seen.st_ino == stamp.inode && log_before &&
                              log_identity && *log_before == *log_identity;
      opened.reset();
      auto next = std::make_shared<Open>();
      next->registry = open();
      next->source = std::make_unique<RegistrySource>(*next->registry, true);
      opened = std::move(next);
      stamp = Stamp(seen);
      ++generation;
      if (!checkpoint) ++history;
    }
    return {std::shared_ptr<const RegistrySource>(opened, opened->source.get()), generation, history};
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
  state_->log_identity = state_->log_now();
  first->source = std::make_unique<RegistrySource>(*first->registry, true);
  state_->opened = std::move(first);
}

ServedRegistry::~ServedRegistry() = default;

std::shared_ptr<const RegistrySource> ServedRegistry::current() const { return state_->current().source; }

Json ServedRegistry::list_nodes() const { return current()->list_nodes(); }
Json ServedRegistry::fleet_summary() const { return current()->fleet_summary(); }
registry::Connection ServedRegistry::connect() const { return current()->connect(); }
bool ServedRegistry::visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const {
  return current()->visit_nodes(visit);
}
std::optional<std::uint64_t> ServedRegistry::version() const { return current()->version(); }

namespace detail {

std::shared_ptr<const std::string> served_scrape(const ServedRegistry& served, const Json& config) {
  const auto [now, generation, history] = served.state().current();
  std::optional<std::uint64_t> version;
  try {
    version = now->version();
  } catch (const std::exception&) {
  }
  auto text = version ? scrape_registry(*now, config, served.state().shared, generation, *version, history)
                      : std::make_shared<const std::string>(render(*now, config).text);
  served.state().tell_unreadable(*now, text);
  return text;
}

}  // namespace detail

}  // namespace corvane::exporter
