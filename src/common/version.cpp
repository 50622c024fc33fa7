/*
 * Supplies the product version as a view that never dangles.
 */
#include "common/version.hpp"

namespace corvane::common {
std::string_view version() { return "0.2.0"; }
}  // namespace corvane::common
