#pragma once
// The built-in checks: every check family's catalogue and check functions, registered in one
// explicit call that the front end makes once before it adds any command.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/catalogue/catalogue.hpp"

namespace corvane::qualification {

// What a family directory publishes (see src/qualification/README.md).
struct CheckFamily {
  std::string_view name;
  const std::vector<checks::CatalogueRow>& (*catalogue)();
  std::vector<checks::CatalogueRow> (*build_catalogue)();
  std::span<const checks::FixedRow> (*fixed_catalogue)();
  void (*add_check_functions)(checks::CheckFunctionTable&);
};

// The families built in, in directory-name order.
std::vector<CheckFamily> builtin_families();

// Every family's rows, family after family, each in its own order.
std::vector<checks::CatalogueRow> builtin_catalogue();

// Adds every family's check functions to `functions`, keeping entries already there.
void add_builtin_check_functions(checks::CheckFunctionTable& functions);

// Registers every family's rows with `registry` in place (their constant data), with runners
// that look their function up in `functions` at each call (`functions` must outlive the
// registry's use); returns the names of the rows left pending because `functions` has no
// function of their name.
std::vector<std::string> register_builtin_checks(checks::CheckRegistry& registry,
                                                 const checks::CheckFunctionTable& functions);

// The front end's call: the built-in functions added to the process's table
// (checks::check_functions()), then every family's rows registered with `registry`.
std::vector<std::string> register_builtin_checks(checks::CheckRegistry& registry);

}  // namespace corvane::qualification
