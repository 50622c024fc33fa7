#pragma once
// Host-stage checks: basic health, resource pressure, memory bandwidth, NUMA, processes,
// CPU frequency, DIMMs, host ECC, clock sync, hugepages, IPMI SEL.
#include <string>
#include <vector>

#include "checks/catalogue/catalogue.hpp"

namespace corvane::checks {

// The eleven host registrations in registration order, pending ones included.
const std::vector<CatalogueRow>& host_catalogue();

// Adds the host check functions built so far to `functions`, keeping entries already there.
void add_host_check_functions(CheckFunctionTable& functions);

// Registers the host checks whose function the table holds, in table order, with runners
// that look their function up in `functions` at each call; returns the pending check names.
std::vector<std::string> register_host_checks(CheckRegistry& registry, const CheckFunctionTable& functions);

// The same with the process's table, after adding the built-in host functions to it. The front
// end calls it once with REGISTRY.
std::vector<std::string> register_host_checks(CheckRegistry& registry);

}  // namespace corvane::checks
