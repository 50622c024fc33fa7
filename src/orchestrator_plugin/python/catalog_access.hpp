#pragma once
// What the catalog modules share on the Python side: argument kinds checked by hand (so a
// TypeError names the parameter), the rows the C++ core works on read from the package's
// local instance catalog, and the orchestrator's one-zone region records.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator_plugin/instance_catalog.hpp"

namespace corvane::orchestrator_plugin::python {

namespace py = pybind11;

inline std::string type_name(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

[[noreturn]] inline void refuse(const char* parameter, const char* expected, const py::handle& given) {
  throw py::type_error(std::string(parameter) + " must be " + expected + ", not " + type_name(given));
}

// Text, or none where allowed.
inline void check_text(const py::handle& value, const char* parameter, bool none_allowed) {
  if (py::isinstance<py::str>(value)) return;
  if (none_allowed && value.is_none()) return;
  refuse(parameter, none_allowed ? "str or None" : "str", value);
}

inline std::optional<std::string> optional_text(const py::handle& value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<std::string>();
}

// A flag by its truth value (none is false); an object whose truth test fails raises.
inline bool truth(const py::handle& value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

inline bool is_number(const py::handle& value) {
  return py::isinstance(value, py::module_::import("numbers").attr("Number"));
}

// An integer taken as it is, any other number truncated towards zero (int()).
inline py::int_ integer_argument(const py::handle& value, const char* parameter) {
  if (py::isinstance<py::int_>(value)) return py::reinterpret_borrow<py::int_>(value);
  if (!is_number(value)) refuse(parameter, "an integer", value);
  return py::int_(py::reinterpret_borrow<py::object>(value));
}

// A number as floating point; none for none where allowed.
inline std::optional<double> number_argument(const py::handle& value, const char* parameter) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (!is_number(value)) refuse(parameter, "a number or None", value);
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

// The package's local instance catalog, looked up anew at every call.
inline py::object local_catalog(const py::module_& m) { return m.attr("_local"); }

inline std::vector<py::object> entries_of(const py::handle& sequence) {
  std::vector<py::object> out;
  for (py::handle entry : py::iter(sequence)) out.push_back(py::reinterpret_borrow<py::object>(entry));
  return out;
}

inline std::vector<py::object> all_entries(const py::module_& m) {
  return entries_of(local_catalog(m).attr("INSTANCE_TYPES"));
}

// An entry's price as the core compares it. Prices are numbers by the catalog's contract.
inline double price_value(const py::handle& price, const char* field) {
  if (py::isinstance<py::float_>(price) || py::isinstance<py::int_>(price)) return price.cast<double>();
  if (!py::isinstance(price, py::module_::import("numbers").attr("Real")))
    throw py::type_error(std::string("catalog entry field ") + field + " must be a number, not " + type_name(price));
  return py::float_(py::reinterpret_borrow<py::object>(price)).cast<double>();
}

inline PriceRow price_row(const py::handle& entry) {
  PriceRow row{.list_per_hour = price_value(entry.attr("list_per_hour"), "list_per_hour")};
  py::object spot = entry.attr("spot_per_hour");
  if (!spot.is_none()) row.spot_per_hour = price_value(spot, "spot_per_hour");
  return row;
}

inline std::vector<PriceRow> price_rows(const std::vector<py::object>& entries) {
  std::vector<PriceRow> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) rows.push_back(price_row(entry));
  return rows;
}

// Region and zone of entries; names that are not text are refused the way the region
// builder refuses them.
inline std::vector<RegionZone> region_zone_rows(const std::vector<py::object>& entries) {
  std::vector<RegionZone> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    py::object region = entry.attr("region");
    py::object zone = entry.attr("zone");
    check_text(region, "region_name", false);
    check_text(zone, "zone_name", false);
    rows.push_back({region.cast<std::string>(), zone.cast<std::string>()});
  }
  return rows;
}

// A new sky.clouds.Region of that name holding one new Zone.
inline py::object one_zone_region(const py::handle& region_name, const py::handle& zone_name,
                                  const char* region_parameter, const char* zone_parameter) {
  check_text(region_name, region_parameter, false);
  check_text(zone_name, zone_parameter, false);
  py::module_ clouds = py::module_::import("sky.clouds");
  py::object region = clouds.attr("Region")(region_name);
  py::object zone = clouds.attr("Zone")(zone_name);
  py::list zones;
  zones.append(zone);
  region.attr("set_zones")(zones);
  return region;
}

// Regions of the distinct (region, zone) pairs of `entries`, in order of first appearance.
inline py::list distinct_regions(const std::vector<py::object>& entries, const char* region_parameter,
                                 const char* zone_parameter) {
  py::list out;
  for (std::size_t i : distinct_pairs(region_zone_rows(entries))) {
    out.append(one_zone_region(entries[i].attr("region"), entries[i].attr("zone"), region_parameter, zone_parameter));
  }
  return out;
}

inline bool has_spot(const py::handle& entry) { return !entry.attr("spot_per_hour").is_none(); }

}  // namespace corvane::orchestrator_plugin::python
