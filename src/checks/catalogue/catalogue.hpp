#pragma once
// What the GPU and host catalogues share: the table of check functions that their runners
// look up by name at every call, and the registration of a catalogue's rows.
//
// A row holds the registration data of one check and the name of the check function its
// runner calls. A row whose function is not in the table when the catalogue registers is
// pending: it is not registered, so nothing selects or lists a check that cannot run. Once
// the function lands, adding it to the catalogue's built-in functions registers the row.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Which context attributes a runner hands its function besides node_id and config.
struct CallShape {
  bool expected_count = false;
  bool gpu_profile = false;
};

// One registration of a catalogue.
struct CatalogueRow {
  std::string name{};
  CheckOptions options{};
  std::string function{};  // check function the runner calls
  CallShape passes{};
};

// The runner of a row: reads the context, looks the function up in `functions` at each call
// and returns its outcome unchanged. Lookup failures and whatever the function throws reach
// the caller. `functions` must outlive the runner.
CheckRunner make_runner(const CheckFunctionTable& functions, std::string function, CallShape passes);

// Registers the rows in order, skipping the pending ones (function not in `functions`), and
// returns the names of the rows left pending. A registration that throws stops the rest; the
// error reaches the caller.
std::vector<std::string> register_rows(CheckRegistry& registry, const std::vector<CatalogueRow>& rows,
                                       const CheckFunctionTable& functions);

}  // namespace corvane::checks
