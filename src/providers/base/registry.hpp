#pragma once
// The provider registry: one instance of each registered provider class, in registration
// order, found by its name(). Providers are added by explicit register_provider<T>() calls;
// nothing is registered at load.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "providers/base/provider.hpp"

namespace corvane::providers {

// A provider name the registry does not know.
class UnknownProviderError : public std::invalid_argument {
 public:
  explicit UnknownProviderError(const std::string& name);
};

class ProviderRegistry {
 public:
  // Adds an instance of T unless T is registered already (then nothing changes). Throws
  // std::invalid_argument when another class has the same name().
  template <class T>
  void register_class() {
    add(std::type_index(typeid(T)), [] { return std::shared_ptr<const Provider>(std::make_shared<const T>()); });
  }

  // The registered providers in registration order.
  std::vector<std::shared_ptr<const Provider>> all() const;
  // The provider of that name, or nullptr.
  std::shared_ptr<const Provider> find(std::string_view name) const;
  // The provider of that name; throws UnknownProviderError.
  std::shared_ptr<const Provider> get(std::string_view name) const;

  // Removes every provider (for tests that stand up providers of their own).
  void clear();
  // The whole content, to put back with restore() (for tests).
  struct Snapshot {
    std::vector<std::pair<std::type_index, std::shared_ptr<const Provider>>> entries;
  };
  Snapshot snapshot() const;
  void restore(Snapshot snapshot);

 private:
  void add(std::type_index type, std::shared_ptr<const Provider> (*make)());

  mutable std::mutex mutex_;
  std::vector<std::pair<std::type_index, std::shared_ptr<const Provider>>> entries_;
};

// The process-wide registry.
ProviderRegistry& provider_registry();

template <class T>
void register_provider() {
  provider_registry().register_class<T>();
}

// provider_registry().all() / .get(name).
std::vector<std::shared_ptr<const Provider>> all_providers();
std::shared_ptr<const Provider> get_provider(std::string_view name);

}  // namespace corvane::providers
