#include "qualification/builtin_checks.hpp"

#include <iterator>
#include <utility>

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
  // The rows are registered where they are, as constant data: a command that only lists the
  // checks makes none of their specs (their strings, sets and runners).
  std::vector<std::string> pending;
  for (const CheckFamily& family : builtin_families()) {
    std::vector<std::string> own = checks::register_rows(registry, family.fixed_catalogue(), functions);
    pending.insert(pending.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  return pending;
}

std::vector<std::string> register_builtin_checks(checks::CheckRegistry& registry) {
  add_builtin_check_functions(checks::check_functions());
  return register_builtin_checks(registry, checks::check_functions());
}

}  // namespace corvane::qualification
