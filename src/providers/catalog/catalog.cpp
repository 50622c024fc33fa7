/*
 * Holds the process-wide binding to the current rent catalogue and builds catalogues from JSON
 * files. The binding starts at the built-in list and is replaced or cleared under one mutex; a
 * null pointer stands for no catalogue. Loading a file only returns a new catalogue, which takes
 * effect once it is passed to bind_rent_catalog().
 */
#include "providers/catalog/catalog.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json.hpp"

namespace corvane::providers::catalog {
namespace {

std::mutex& binding_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared slot, so callers hold binding_mutex() for as long as they use
// it.
std::shared_ptr<const RentCatalog>& binding() {
  static std::shared_ptr<const RentCatalog> bound = builtin_rent_catalog();
  return bound;
}

// Absent and null both mean no value; a number or other type is an error rather than being
// converted. An empty text is passed through.
std::optional<std::string> optional_text(const common::Json& entry, const char* field, const std::string& where) {
  const auto it = entry.find(field);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw RentCatalogError(where + ": \"" + field + "\" must be a text");
  return it->get<std::string>();
}

}  // namespace

// Reads through the virtual sku_catalog(), so a derived catalogue's entries are used. The first
// entry with the key decides: if it has no id the result is "", even when a later duplicate has
// one.
std::string RentCatalog::canonical_zelvora_id(std::string_view sku) const {
  for (const SkuEntry& entry : sku_catalog()) {
    if (entry.key == sku) return entry.zelvora_id.value_or("");
  }
  return "";
}

RentCatalogUnavailable::RentCatalogUnavailable()
    : std::runtime_error("the rent catalogue is not bound: no GPU type ids are available") {}

std::shared_ptr<const RentCatalog> builtin_rent_catalog() {
  static const auto catalog = std::make_shared<const RentCatalog>(std::vector<SkuEntry>{
      {.key = "H100_SXM"},
      {.key = "H100_PCIE"},
      {.key = "H200"},
      {.key = "B200"},
      {.key = "GH200"},
      {.key = "A100_SXM"},
      {.key = "A100_PCIE"},
      {.key = "L40S"},
      {.key = "RTX_4090"},
      {.key = "RTX_3090"},
      {.key = "RTX_3070"},
      {.key = "RTX_A5000"},
      {.key = "RTX_A6000"},
      {.key = "MI300X"},
  });
  return catalog;
}

std::shared_ptr<const RentCatalog> rent_catalog() {
  std::lock_guard lock(binding_mutex());
  if (!binding()) throw RentCatalogUnavailable();
  // Hands out a shared copy, so a caller's catalogue survives a later rebinding.
  return binding();
}

void bind_rent_catalog(std::shared_ptr<const RentCatalog> catalog) {
  std::lock_guard lock(binding_mutex());
  binding() = std::move(catalog);
}

void unbind_rent_catalog() { bind_rent_catalog(nullptr); }

std::shared_ptr<const RentCatalog> load_rent_catalog_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RentCatalogError("cannot read the rent catalogue " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  common::Json data;
  try {
    data = common::parse_json(text.str());
  } catch (const common::JsonError& e) {
    throw RentCatalogError("the rent catalogue " + path.string() + " is not JSON: " + e.what());
  }
  if (!data.is_array()) throw RentCatalogError("the rent catalogue " + path.string() + " must be a JSON list");
  std::vector<SkuEntry> entries;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const common::Json& entry = data[i];
    // Counts from one for the reader: data[0] is reported as "entry 1".
    const std::string where = path.string() + " entry " + std::to_string(i + 1);
    if (!entry.is_object()) throw RentCatalogError(where + " must be a map");
    const auto key = optional_text(entry, "key", where);
    if (!key || key->empty()) throw RentCatalogError(where + " needs a \"key\"");
    entries.push_back({.key = *key,
                       .kestrane_id = optional_text(entry, "kestrane_id", where),
                       .zelvora_id = optional_text(entry, "zelvora_id", where)});
  }
  return std::make_shared<const RentCatalog>(std::move(entries));
}

}  // namespace corvane::providers::catalog
