#pragma once
// The fixed texts and small decisions of the corvane cloud's provisioner: a cluster is one
// single-node reservation of the reservation service, recorded per cluster name. No Python
// here; the `corvane_skypilot.provisioner` module calls these.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::orchestrator_plugin {

// The name the provisioner registers under in the orchestrator.
inline constexpr std::string_view kProvisionModuleName = "sky.provision.corvane";
inline constexpr std::string_view kProvisionerLogger = "corvane_skypilot.provisioner";
// Length of every reservation in hours: this variable, read once when the provisioner loads.
inline constexpr std::string_view kReservationHoursVariable = "CORVANE_SKYPILOT_RESERVATION_HOURS";
inline constexpr std::string_view kDefaultReservationHours = "1.0";
inline constexpr std::string_view kDefaultZone = "us-1";
inline constexpr std::string_view kAnyRegion = "any";
// The status of an error answer that means the service no longer knows the reservation.
inline constexpr long kGoneStatus = 404;

// The hours variable's text as Python's float() reads it (white space around, sign,
// fraction, exponent, inf/nan); no range check. Unset: "1.0". Throws std::invalid_argument
// for any other text, the empty one included.
double reservation_hours(const std::optional<std::string>& raw);

// The region a reservation is requested in: none for "any".
std::optional<std::string> request_region(std::string_view region);
// The region as the creation log line writes it: "any" for none or empty.
std::string logged_region(const std::optional<std::string>& region);
// The cluster's zone: the provider configuration's "availability_zone", "us-1" when that is
// absent or empty.
std::string zone_or_default(const std::optional<std::string>& zone);

// Messages.
std::string count_message(std::string_view count_text);  // "corvane adapter supports count=1 only (got N)"
inline constexpr std::string_view kMissingPublicKeyMessage =
    "corvane: missing ssh public key in node_config['PublicKey']";
std::string no_record_message(std::string_view cluster_name_on_cloud);
std::string no_ssh_message(std::string_view reservation_id, std::string_view status_text);

}  // namespace corvane::orchestrator_plugin
