/*
 * Turns catalogue rows into registered checks whose runners find their function by name in a
 * mutex-guarded table each time they run. The table is filled first; register_rows then tests each
 * row against it, registers the rows it can serve and returns the names of the others. A runner
 * keeps a reference to the table and a name, not the function itself, so erasing an entry after
 * registration makes the next run throw. Fixed rows differ in that the registry receives a factory
 * and the runner is made later.
 */
#include "checks/catalogue/catalogue.hpp"

#include <utility>

namespace corvane::checks {

void CheckFunctionTable::set(std::string name, CheckFunction function) {
  std::lock_guard lock(mutex_);
  functions_.insert_or_assign(std::move(name), std::move(function));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a sink, moved into the table when the name is new.
void CheckFunctionTable::set_default(std::string name, CheckFunction function) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry alone, so a function put in with set beforehand stays in
  // force when the defaults are added.
  functions_.try_emplace(std::move(name), std::move(function));
}

void CheckFunctionTable::erase(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = functions_.find(name); it != functions_.end()) functions_.erase(it);
}

bool CheckFunctionTable::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return functions_.find(name) != functions_.end();
}

CheckFunction CheckFunctionTable::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = functions_.find(name);
  // An empty std::function counts as missing too, so the caller gets an error that names the check
  // function instead of std::bad_function_call.
  if (it == functions_.end() || !it->second) {
    throw CheckFunctionMissing("no check function named '" + std::string(name) + "'");
  }
  return it->second;
}

CheckFunctionTable& check_functions() {
  static CheckFunctionTable table;
  return table;
}

void add_bindings(CheckFunctionTable& functions, std::span<const Binding> bindings) {
  for (const Binding& b : bindings) functions.set_default(std::string(b.name), b.function);
}

CheckRunner make_runner(const CheckFunctionTable& functions, std::string function, CallShape passes) {
  return [&functions, function = std::move(function), passes](const CheckContext& ctx) -> CheckOutcome {
    // get returns a copy, so the table's mutex is free while the check runs and a set or erase
    // meanwhile cannot destroy the function being called.
    CheckFunction fn = functions.get(function);
    CheckArgs args{.node_id = ctx.node_id,
                   .config = ctx.config,
                   .nvlink_status = ctx.nvlink_status,
                   .checkpoint_dir = ctx.checkpoint_dir};
    if (passes.expected_count) args.expected_count = ctx.expected_count;
    if (passes.gpu_profile) args.gpu_profile = ctx.profile;
    if (passes.inventory) args.inventory = ctx.inventory;
    return fn(args);
  };
}

std::vector<std::string> register_rows(CheckRegistry& registry, const std::vector<CatalogueRow>& rows,
                                       const CheckFunctionTable& functions) {
  std::vector<std::string> pending;
  for (const CatalogueRow& row : rows) {
    // The table is asked once, here: adding the function later does not bring a pending row into
    // the registry.
    if (!functions.contains(row.function)) {
      pending.push_back(row.name);
      continue;
    }
    check(registry, row.name, row.options, make_runner(functions, row.function, row.passes));
  }
  return pending;
}

std::vector<std::string> register_rows(CheckRegistry& registry, std::vector<CatalogueRow>&& rows,
                                       const CheckFunctionTable& functions) {
  std::vector<std::string> pending;
  for (CatalogueRow& row : rows) {
    if (!functions.contains(row.function)) {
      pending.push_back(std::move(row.name));
      continue;
    }
    CheckRunner runner = make_runner(functions, std::move(row.function), row.passes);
    check(registry, std::move(row.name), std::move(row.options), std::move(runner));
  }
  return pending;
}

CatalogueRow FixedRow::row() const {
  return {.name = std::string(name), .options = options.options(), .function = std::string(function), .passes = passes};
}

std::vector<CatalogueRow> rows_of(std::span<const FixedRow> rows) {
  std::vector<CatalogueRow> out;
  out.reserve(rows.size());
  for (const FixedRow& row : rows) out.push_back(row.row());
  return out;
}

std::vector<std::string> register_rows(CheckRegistry& registry, std::span<const FixedRow> rows,
                                       const CheckFunctionTable& functions) {
  std::vector<std::string> pending;
  // The row must be taken by reference: the factory below keeps its address and is called after
  // this loop has ended, when a local copy would be gone.
  for (const FixedRow& row : rows) {
    if (!functions.contains(row.function)) {
      pending.emplace_back(row.name);
      continue;
    }
    // Two pointers: held in the std::function itself, no allocation per row.
    registry.check_fixed(row.name, row.options,
                         [&functions, &row] { return make_runner(functions, std::string(row.function), row.passes); });
  }
  return pending;
}

}  // namespace corvane::checks
