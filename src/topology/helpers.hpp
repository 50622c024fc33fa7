#pragma once
// Helpers shared by the topology sources (internal to src/topology).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::topology::detail {

// Calls `fn` with each element of as_list(value), in order, without building the list; stops and
// returns true as soon as `fn` does.
bool for_each_list_item(const common::Json& value, const std::function<bool(std::string_view)>& fn);

// What is left of an expansion allowance.
struct ExpansionBudget {
  uint64_t names;
  uint64_t bytes;
};

// expand_slurm_nodes() drawing on (and charging) a shared allowance: an entry that does not fit
// comes back as its trimmed text alone.
std::vector<std::string> expand_with_budget(std::string_view pattern, ExpansionBudget& budget);

// Appends key -> value to a map known not to hold the key yet, without the linear key search
// of the ordered map's own insertion.
void append_new_key(common::Json& map, std::string key, common::Json value);

}  // namespace corvane::topology::detail
