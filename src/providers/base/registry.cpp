/*
 * Keeps one shared instance per provider class in a vector guarded by a mutex, and answers lookups
 * by scanning it in registration order. Lookups and snapshots hand out shared pointers, so a
 * provider stays usable by its holder after clear() or restore(). The free functions at the end
 * work on a single process-wide registry.
 */
#include "providers/base/registry.hpp"

namespace corvane::providers {

UnknownProviderError::UnknownProviderError(const std::string& name)
    : std::invalid_argument("unknown provider: " + name) {}

void ProviderRegistry::add(std::type_index type, std::shared_ptr<const Provider> (*make)()) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.first == type) return;
  }
  // The factory and name() run while the lock is held, so neither may call back into the registry:
  // the mutex is not recursive.
  std::shared_ptr<const Provider> provider = make();
  const std::string name = provider->name();
  // The clash is found before anything is stored, so a throw leaves the registry as it was.
  for (const auto& entry : entries_) {
    if (entry.second->name() == name)
      throw std::invalid_argument("a provider named " + name + " is registered already");
  }
  entries_.emplace_back(type, std::move(provider));
}

std::vector<std::shared_ptr<const Provider>> ProviderRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const Provider>> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.second);
  return result;
}

std::shared_ptr<const Provider> ProviderRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.second->name() == name) return entry.second;
  }
  return nullptr;
}

std::shared_ptr<const Provider> ProviderRegistry::get(std::string_view name) const {
  // find() takes the lock itself; locking here as well would deadlock.
  auto provider = find(name);
  if (!provider) throw UnknownProviderError(std::string(name));
  return provider;
}

void ProviderRegistry::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ProviderRegistry::Snapshot ProviderRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{entries_};
}

void ProviderRegistry::restore(Snapshot snapshot) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(snapshot.entries);
}

ProviderRegistry& provider_registry() {
  static ProviderRegistry registry;
  return registry;
}

std::vector<std::shared_ptr<const Provider>> all_providers() { return provider_registry().all(); }

std::shared_ptr<const Provider> get_provider(std::string_view name) { return provider_registry().get(name); }

}  // namespace corvane::providers
