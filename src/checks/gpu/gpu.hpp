#pragma once
// GPU-stage checks: visibility, driver, thermals, ECC, clocks, DCGM, memory bandwidth, XID.
#include <string>
#include <vector>

#include "checks/catalogue/catalogue.hpp"

namespace corvane::checks {

// The ten GPU registrations in registration order, pending ones included.
const std::vector<CatalogueRow>& gpu_catalogue();

// Adds the GPU check functions built so far to `functions`, keeping entries already there.
void add_gpu_check_functions(CheckFunctionTable& functions);

// Registers the GPU checks whose function the table holds, in table order, with runners
// that look their function up in `functions` at each call; returns the pending check names.
std::vector<std::string> register_gpu_checks(CheckRegistry& registry, const CheckFunctionTable& functions);

// The same with the process's table, after adding the built-in GPU functions to it. The front
// end calls it once with REGISTRY.
std::vector<std::string> register_gpu_checks(CheckRegistry& registry);

}  // namespace corvane::checks
