#include "qualification/builtin_checks.hpp"

namespace corvane::qualification {

std::vector<checks::CatalogueRow> builtin_catalogue() {
  std::vector<checks::CatalogueRow> rows;
  for (const CheckFamily& family : builtin_families()) {
    const auto& own = family.catalogue();
    rows.insert(rows.end(), own.begin(), own.end());
  }
  return rows;
}

void add_builtin_check_functions(checks::CheckFunctionTable& functions) {
  for (const CheckFamily& family : builtin_families()) family.add_check_functions(functions);
}

std::vector<std::string> register_builtin_checks(checks::CheckRegistry& registry,
                                                 const checks::CheckFunctionTable& functions) {
  return checks::register_rows(registry, builtin_catalogue(), functions);
}

std::vector<std::string> register_builtin_checks(checks::CheckRegistry& registry) {
  add_builtin_check_functions(checks::check_functions());
  return register_builtin_checks(registry, checks::check_functions());
}

}  // namespace corvane::qualification
