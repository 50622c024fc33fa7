/*
 * Turns raw or optional settings into the values the provisioner works with, and builds its error
 * texts. Empty text is treated differently by each helper: logged_region and zone_or_default
 * replace it with a default, while request_region passes it on and reservation_hours hands it to
 * the number parser. No state is kept, so call order does not matter.
 */
#include "orchestrator_plugin/provisioner.hpp"

#include <stdexcept>

#include "common/numbers.hpp"

namespace corvane::orchestrator_plugin {

double reservation_hours(const std::optional<std::string>& raw) {
  // Only an unset variable selects the default, which then takes the same parsing path as given
  // text.
  std::string text = raw ? *raw : std::string(kDefaultReservationHours);
  auto value = common::parse_real(text, /*allow_special=*/true);
  if (!value) throw std::invalid_argument("could not convert string to float: '" + text + "'");
  return *value;
}

std::optional<std::string> request_region(std::string_view region) {
  // The comparison is exact, so "Any" would be passed on as a region name.
  if (region == kAnyRegion) return std::nullopt;
  return std::string(region);
}

std::string logged_region(const std::optional<std::string>& region) {
  if (!region || region->empty()) return std::string(kAnyRegion);
  return *region;
}

std::string zone_or_default(const std::optional<std::string>& zone) {
  if (!zone || zone->empty()) return std::string(kDefaultZone);
  return *zone;
}

std::string count_message(std::string_view count_text) {
  return "corvane adapter supports count=1 only (got " + std::string(count_text) + ")";
}

std::string no_record_message(std::string_view cluster_name_on_cloud) {
  return "corvane: no local record for cluster " + std::string(cluster_name_on_cloud);
}

std::string no_ssh_message(std::string_view reservation_id, std::string_view status_text) {
  return "corvane: reservation " + std::string(reservation_id) +
         " has no SSH details (status=" + std::string(status_text) + ")";
}

}  // namespace corvane::orchestrator_plugin
