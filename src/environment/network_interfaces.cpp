/*
 * Lists the host's network interfaces as JSON records, reading link state and error counters from
 * sysfs. When the sysfs directory is not found, the C library's interface index supplies bare
 * names instead. Both paths drop loopback names through the same prefix test, and an attribute
 * that cannot be read costs its key, not the record.
 */
#include "environment/network_interfaces.hpp"

#include <errno.h>
#include <net/if.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/host_memory.hpp"

namespace corvane::environment {
namespace {

std::optional<std::string> read_stripped(const std::filesystem::path& path) {
  auto text = read_kernel_text(path);
  if (!text) return std::nullopt;
  return common::strip(*text);
}

std::optional<std::int64_t> read_integer(const std::filesystem::path& path) {
  const auto text = read_stripped(path);
  if (!text) return std::nullopt;
  return common::parse_int(*text);
}

// rfind with position 0 tests the start of the name only: "lo" and "lo0" match, "veth-lo" does
// not.
bool is_loopback_name(const std::string& name) { return name.rfind("lo", 0) == 0; }

common::Json from_interface_index() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) throw std::system_error(errno, std::generic_category(), "if_nameindex");
  common::Json result = common::Json::array();
  // The array has no length; an entry with index 0 and a null name ends it. Names are copied into
  // strings because if_freenameindex releases the originals.
  for (const struct if_nameindex* it = list; it->if_index != 0 || it->if_name != nullptr; ++it) {
    if (it->if_name == nullptr) break;
    const std::string name = it->if_name;
    if (is_loopback_name(name)) continue;
    result.push_back(common::Json{{"name", name}});
  }
  ::if_freenameindex(list);
  return result;
}

}  // namespace

common::Json network_interface_snapshot() { return network_interface_snapshot("/"); }

common::Json network_interface_snapshot(const std::filesystem::path& root) {
  const auto base = root / "sys" / "class" / "net";
  std::error_code ec;
  if (!std::filesystem::exists(base, ec)) return from_interface_index();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(base)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so sorting makes the output repeatable. The comparison is by
  // bytes: "eth10" comes before "eth2".
  std::sort(names.begin(), names.end());

  common::Json result = common::Json::array();
  for (const std::string& name : names) {
    if (is_loopback_name(name)) continue;
    const auto dir = base / name;
    common::Json record = common::Json::object();
    record["name"] = name;
    if (auto state = read_stripped(dir / "operstate"); state && !state->empty()) record["operstate"] = *state;
    // Linux refuses to read carrier while an interface is down, so the key is then absent, not 0.
    if (auto carrier = read_integer(dir / "carrier")) record["carrier"] = *carrier;
    if (auto mtu = read_integer(dir / "mtu")) record["mtu"] = *mtu;
    // Drivers can report -1 for an unknown speed; that is left out, while 0 is kept.
    if (auto speed = read_integer(dir / "speed"); speed && *speed >= 0) record["speed_mbps"] = *speed;
    const auto stats = dir / "statistics";
    if (std::filesystem::is_directory(stats, ec)) {
      for (const char* counter : {"rx_errors", "tx_errors", "rx_dropped", "tx_dropped"}) {
        if (auto value = read_integer(stats / counter)) record[counter] = *value;
      }
    }
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace corvane::environment
