#pragma once
// What every check family's catalogue uses: the table of check functions that the runners
// look up by name at every call, the bindings of names to built-in functions, and the
// registration of a catalogue's rows.
//
// A row holds the registration data of one check and the name of the check function its
// runner calls. A row whose function is not in the table when the catalogue registers is
// pending: it is not registered, so nothing selects or lists a check that cannot run.
//
// A family declares each function name once as a constant, spells the row's function and the
// binding with that constant, and checks at compile time that every name is bound
// (binds_every), so a misspelt or forgotten name fails to build.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "checks/base/base.hpp"

namespace corvane::checks {

// The arguments a runner passes to its check function. `config` refers to the context's map
// and is valid for the call only.
struct CheckArgs {
  std::string node_id{};
  const common::Json& config;
  // Passed only by the runners whose row says so.
  std::optional<int64_t> expected_count{};
  // Keyword `gpu_profile`: nullopt when the runner does not pass it; a null pointer when it
  // passes an absent profile.
  std::optional<std::shared_ptr<const profiles::GPUProfile>> gpu_profile{};
  // The run's shared GPU inventory (may be null); passed only by the runners whose row says so.
  std::shared_ptr<InventoryOnce> inventory{};
  // The run's answer to `nvidia-smi nvlink -s` when it has one (CheckContext::nvlink_status);
  // every runner passes it.
  std::shared_ptr<const environment::CommandResult> nvlink_status{};
  // The run's checkpoint directory (CheckContext::checkpoint_dir; empty when the run names none).
  std::filesystem::path checkpoint_dir{};
};

// A check function as the runners call it: one result, or several for a check with sub-checks.
using CheckFunction = std::function<CheckOutcome(const CheckArgs&)>;

// A runner called when the table has no function of the name its row gives.
struct CheckFunctionMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Check functions by name. Safe to use from several threads; entries may be replaced at any
// time and the next call of a runner uses the replacement.
class CheckFunctionTable {
 public:
  void set(std::string name, CheckFunction function);
  // Adds the function unless the name already has one.
  void set_default(std::string name, CheckFunction function);
  void erase(std::string_view name);
  bool contains(std::string_view name) const;
  // The function of that name; throws CheckFunctionMissing naming it when there is none.
  CheckFunction get(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CheckFunction, std::less<>> functions_;
};

// The process's table, which the built-in registrations use.
CheckFunctionTable& check_functions();

// A built-in check function under the name its catalogue row gives.
struct Binding {
  std::string_view name;
  CheckOutcome (*function)(const CheckArgs&);
};

// True when each of `names` has a binding; a family asserts it statically over its names.
template <std::size_t N, std::size_t M>
constexpr bool binds_every(const std::array<Binding, N>& bindings, const std::array<std::string_view, M>& names) {
  for (std::string_view name : names) {
    bool found = false;
    for (const Binding& b : bindings) found = found || (b.name == name && b.function != nullptr);
    if (!found) return false;
  }
  return true;
}

// Adds each binding to `functions` unless its name already has an entry.
void add_bindings(CheckFunctionTable& functions, std::span<const Binding> bindings);

// Which context attributes a runner hands its function besides node_id and config.
struct CallShape {
  bool expected_count = false;
  bool gpu_profile = false;
  bool inventory = false;
};

// One registration of a catalogue; `function` is one of the family's name constants.
struct CatalogueRow {
  std::string name{};
  CheckOptions options{};
  std::string function{};  // check function the runner calls
  CallShape passes{};
};

// A row of a catalogue that is constant data: the same registration as a CatalogueRow, built
// into the program (no string or list of it is made at run time). The front end registers such
// rows without copying them (register_rows), and a list of the checks reads them in place.
struct FixedRow {
  std::string_view name{};
  FixedOptions options{};
  std::string_view function{};  // one of the family's name constants
  CallShape passes{};

  CatalogueRow row() const;
};

// The run levels and requirements the fixed rows name.
inline constexpr std::array<std::string_view, 2> kQuickAndFull = {"quick", "full"};
inline constexpr std::array<std::string_view, 1> kFullOnly = {"full"};
inline constexpr std::array<std::string_view, 1> kNeedsEcc = {"ecc"};
inline constexpr std::array<std::string_view, 1> kNeedsMultiGpu = {"multi_gpu"};
inline constexpr std::array<std::string_view, 1> kNeedsNvlink = {"nvlink"};

// The rows as CatalogueRows, in order.
std::vector<CatalogueRow> rows_of(std::span<const FixedRow> rows);

// The runner of a row: reads the context, looks the function up in `functions` at each call
// and returns its outcome unchanged. Lookup failures and whatever the function throws reach
// the caller. `functions` must outlive the runner.
CheckRunner make_runner(const CheckFunctionTable& functions, std::string function, CallShape passes);

// Registers the rows in order, skipping the pending ones (function not in `functions`), and
// returns the names of the rows left pending. A registration that throws stops the rest; the
// error reaches the caller.
std::vector<std::string> register_rows(CheckRegistry& registry, const std::vector<CatalogueRow>& rows,
                                       const CheckFunctionTable& functions);
// The same, moving each row's data into the registry instead of copying it.
std::vector<std::string> register_rows(CheckRegistry& registry, std::vector<CatalogueRow>&& rows,
                                       const CheckFunctionTable& functions);
// The same for fixed rows (which must outlive the registry): registered in place
// (CheckRegistry::check_fixed), each runner made when the registry first makes the row's spec.
std::vector<std::string> register_rows(CheckRegistry& registry, std::span<const FixedRow> rows,
                                       const CheckFunctionTable& functions);

}  // namespace corvane::checks
