#pragma once
// The host's network interfaces as the kernel lists them under /sys/class/net.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace corvane::environment {

// One map per interface, ordered by name (byte order), loopback ("lo*") left out, with keys
// in this order, each present only when read and parsed: "name" (always), "operstate" (not
// empty), "carrier", "mtu", "speed_mbps" (0 or more), and from statistics/ "rx_errors",
// "tx_errors", "rx_dropped", "tx_dropped". Without /sys/class/net, the interface index
// (if_nameindex) gives maps holding "name" only, in its order.
// Throws std::filesystem::filesystem_error when /sys/class/net cannot be listed and
// std::system_error when the interface index cannot be read.
common::Json network_interface_snapshot();
// The same with `root` standing for "/" (tests point it at a fixture tree).
common::Json network_interface_snapshot(const std::filesystem::path& root);

}  // namespace corvane::environment
