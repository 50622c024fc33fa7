#pragma once
// The rent catalogue as the providers see it: the canonical GPU SKU keys with each rental
// provider's own type id. Providers look it up at call time through rent_catalog(), never at
// load, so they work (and fail clearly) whether or not a catalogue is bound.
//
// The process starts bound to builtin_rent_catalog(): the canonical SKU keys without provider
// ids. A catalogue file (load_rent_catalog_file) or a test binds its own; unbind_rent_catalog()
// leaves none, and rent_catalog() then throws RentCatalogUnavailable.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::providers::catalog {

struct SkuEntry {
  std::string key{};                         // canonical SKU key, e.g. "H100_SXM"
  std::optional<std::string> kestrane_id{};  // the kestrane instance type of one GPU
  std::optional<std::string> zelvora_id{};   // the zelvora GPU type id

  bool operator==(const SkuEntry&) const = default;
};

// A catalogue of entries held in memory; a derived class may look its ids up elsewhere.
class RentCatalog {
 public:
  explicit RentCatalog(std::vector<SkuEntry> entries) : entries_(std::move(entries)) {}
  virtual ~RentCatalog() = default;
  // The entries in catalogue order.
  virtual const std::vector<SkuEntry>& sku_catalog() const { return entries_; }
  // The zelvora id of the first entry with that key, or "" when there is none.
  virtual std::string canonical_zelvora_id(std::string_view sku) const;

 private:
  std::vector<SkuEntry> entries_;
};

// No catalogue is bound.
class RentCatalogUnavailable : public std::runtime_error {
 public:
  RentCatalogUnavailable();
};

// A catalogue file that cannot be read or does not have the expected shape.
class RentCatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The canonical SKU keys, no provider ids.
std::shared_ptr<const RentCatalog> builtin_rent_catalog();

// The bound catalogue; throws RentCatalogUnavailable when none is bound.
std::shared_ptr<const RentCatalog> rent_catalog();
void bind_rent_catalog(std::shared_ptr<const RentCatalog> catalog);
void unbind_rent_catalog();

// Reads a catalogue file: a JSON list of maps, each with a text "key" and optional
// "kestrane_id" / "zelvora_id" texts (null or absent for none).
std::shared_ptr<const RentCatalog> load_rent_catalog_file(const std::filesystem::path& path);

}  // namespace corvane::providers::catalog
