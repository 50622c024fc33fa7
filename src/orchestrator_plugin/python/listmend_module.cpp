// corvane_skypilot.listmend: makes the orchestrator's global catalog functions (sky.catalog)
// answer for the "corvane" cloud from the package's local instance catalog, passing every
// other cloud's call unchanged to the function it replaced. Unlike the per-cloud catalog
// module these wrappers check no argument kinds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "orchestrator_plugin/instance_catalog.hpp"
#include "orchestrator_plugin/python/catalog_access.hpp"

namespace py = pybind11;
namespace op = corvane::orchestrator_plugin;
using namespace corvane::orchestrator_plugin::python;
using namespace pybind11::literals;

namespace {

// The replaced functions, in the order they are saved and replaced.
constexpr std::array<const char*, 8> kReplaced = {
    "get_region_zones_for_instance_type",
    "get_vcpus_mem_from_instance_type",
    "get_hourly_cost",
    "get_default_instance_type",
    "get_accelerators_from_instance_type",
    "get_instance_type_for_accelerator",
    "instance_type_exists",
    "validate_region_zone",
};

// Accepts the bare name or a tuple holding just that name. None, a list, or a tuple naming a
// second cloud does not match, so such calls go to the replaced function.
bool is_us(const py::module_& m, const py::handle& clouds) {
  py::object name = m.attr("_CLOUD_NAME");
  if (clouds.equal(name)) return true;
  return clouds.equal(py::make_tuple(name));
}

// Goes through the module attribute instead of calling is_us directly, so replacing `_is_us` in
// Python changes the routing of every wrapper.
bool answered_here(const py::module_& m, const py::handle& clouds) { return m.attr("_is_us")(clouds).cast<bool>(); }

// The dictionary is filled by `install`; before that, a wrapper called for another cloud raises
// KeyError here.
py::object original(const py::module_& m, const char* name) { return m.attr("_ORIGINALS")[py::str(name)]; }

// Callers take a none result to mean an unknown instance type.
py::object lookup(const py::module_& m, const py::handle& instance_type) {
  return local_catalog(m).attr("get")(instance_type);
}

// Keeps the indices whose price passes `price <= cap` as Python compares them: the core's
// numbers when the cap is a real number, else the interpreter's own comparison (and its error).
std::vector<std::size_t> capped(const std::vector<py::object>& entries, const std::vector<std::size_t>& candidates,
                                bool use_spot, const py::object& cap, op::CapOn cap_on) {
  // Without a cap no price is read, so the candidates come back unchanged.
  if (cap.is_none()) return candidates;
  // Python counts bool as a real number, so it is excluded by hand and takes the interpreter's
  // comparison below.
  if (py::isinstance(cap, py::module_::import("numbers").attr("Real")) && !py::isinstance<py::bool_>(cap)) {
    // Rows are built for all entries, not just the candidates, because the candidate indices count
    // positions in `entries`.
    auto rows = price_rows(entries);
    return op::price_filter(rows, candidates, use_spot, py::float_(cap).cast<double>(), cap_on);
  }
  std::vector<std::size_t> out;
  for (std::size_t i : candidates) {
    py::object price = entries[i].attr(use_spot ? "spot_per_hour" : "list_per_hour");
    // Follows ranking_price: a missing or zero price counts as infinity. Under kEffectivePrice the
    // price is compared as it stands, so candidates must already have passed the spot filter, or
    // None would reach the comparison.
    if (cap_on == op::CapOn::kRankingPrice && (price.is_none() || !truth(price)))
      price = py::float_(std::numeric_limits<double>::infinity());
    // The comparison returns a new reference, hence the steal, or null with a Python error set,
    // for example TypeError when the cap is text.
    auto passes = py::reinterpret_steal<py::object>(PyObject_RichCompare(price.ptr(), cap.ptr(), Py_LE));
    if (!passes) throw py::error_already_set();
    if (truth(passes)) out.push_back(i);
  }
  return out;
}

// Gives ascending indices into `entries`, the starting set for `capped`. Without `use_spot` every
// index is kept.
std::vector<std::size_t> spot_filtered(const std::vector<py::object>& entries, bool use_spot) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!use_spot || has_spot(entries[i])) out.push_back(i);
  return out;
}

// The catalog's questions about one instance type or region.
void bind_lookups(py::module_ m) {
  m.def(
      "_is_us", [m](const py::object& clouds_arg) { return is_us(m, clouds_arg); }, "clouds_arg"_a);

  m.def(
      "_region",
      [](const py::object& name, const py::object& zone) { return one_zone_region(name, zone, "name", "zone"); },
      "name"_a, "zone"_a);

  m.def(
      "_get_region_zones_for_instance_type",
      [m](const py::object& instance_type, const py::object& use_spot, const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds)) return original(m, kReplaced[0])(instance_type, use_spot, clouds);
        py::list out;
        py::object entry = lookup(m, instance_type);
        // An unknown type and a type without spot capacity both give an empty list, not an error.
        // The truth of `use_spot` is tested only once the entry is known to exist.
        if (entry.is_none() || (truth(use_spot) && !has_spot(entry))) return out;
        out.append(m.attr("_region")(entry.attr("region"), entry.attr("zone")));
        return out;
      },
      "instance_type"_a, "use_spot"_a, "clouds"_a = py::none());

  m.def(
      "_get_vcpus_mem_from_instance_type",
      [m](const py::object& instance_type, const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds)) return original(m, kReplaced[1])(instance_type, "clouds"_a = clouds);
        py::object entry = lookup(m, instance_type);
        if (entry.is_none()) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(entry.attr("vcpus"), entry.attr("memory_gb"));
      },
      "instance_type"_a, "clouds"_a = py::none());

  m.def(
      "_get_hourly_cost",
      [m](const py::object& instance_type, const py::object& use_spot, const py::object& region, const py::object& zone,
          const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds))
          return original(m, kReplaced[2])(instance_type, "use_spot"_a = use_spot, "region"_a = region, "zone"_a = zone,
                                           "clouds"_a = clouds);
        py::object entry = lookup(m, instance_type);
        std::string name = py::str(instance_type).cast<std::string>();
        // Unlike the other lookups, an unknown type raises ValueError here. Region and zone have
        // no influence on the local answer.
        if (entry.is_none()) throw py::value_error(op::unknown_instance_type_message(name));
        // Hands back the entry's own price object, so a zero price is reported as zero and not as
        // the infinity used for ranking.
        if (!truth(use_spot)) return entry.attr("list_per_hour");
        py::object price = entry.attr("spot_per_hour");
        if (price.is_none()) throw py::value_error(op::spot_unavailable_message(name));
        return price;
      },
      "instance_type"_a, "use_spot"_a = false, "region"_a = py::none(), "zone"_a = py::none(), "clouds"_a = py::none());
}

// The choice of an instance type for what a task asks.
void bind_selection(py::module_ m) {
  m.def(
      "_get_default_instance_type",
      [m](const py::object& cpus, const py::object& memory, const py::object& disk_tier, const py::object& region,
          const py::object& zone, const py::object& use_spot, const py::object& max_hourly_cost,
          const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds))
          return original(m, kReplaced[3])("cpus"_a = cpus, "memory"_a = memory, "disk_tier"_a = disk_tier,
                                           "region"_a = region, "zone"_a = zone, "use_spot"_a = use_spot,
                                           "max_hourly_cost"_a = max_hourly_cost, "clouds"_a = clouds);
        // For this cloud only the spot flag and the cap narrow the choice; cpus, memory, disk
        // tier, region and zone are forwarded to the original but not consulted here.
        bool spot = truth(use_spot);
        auto entries = all_entries(m);
        // The cap sees the effective price while `cheapest` ranks by the ranking price. With list
        // prices 0, 2 and 3 and a cap of 2.5, the first two pass, then 0 ranks as infinity and the
        // entry at 2 wins.
        auto kept = capped(entries, spot_filtered(entries, spot), spot, max_hourly_cost, op::CapOn::kEffectivePrice);
        auto best = op::cheapest(price_rows(entries), kept, spot);
        // Empty only when no entry survived the filters; an entry with a zero price is still
        // chosen when nothing else is left.
        if (!best) return py::none();
        return entries[*best].attr("instance_type");
      },
      "cpus"_a = py::none(), "memory"_a = py::none(), "disk_tier"_a = py::none(), "region"_a = py::none(),
      "zone"_a = py::none(), "use_spot"_a = false, "max_hourly_cost"_a = py::none(), "clouds"_a = py::none());

  m.def(
      "_get_accelerators_from_instance_type",
      [m](const py::object& instance_type, const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds)) return original(m, kReplaced[4])(instance_type, "clouds"_a = clouds);
        py::object entry = lookup(m, instance_type);
        if (entry.is_none()) return py::none();
        py::dict out;
        out[entry.attr("accelerator_name")] = entry.attr("accelerator_count");
        return out;
      },
      "instance_type"_a, "clouds"_a = py::none());

  // No `memory` parameter, and `use_spot` third: the orchestrator's global function has this shape.
  m.def(
      "_get_instance_type_for_accelerator",
      [m](const py::object& acc, const py::object& acc_count, const py::object& use_spot, const py::object& cpus,
          const py::object& region, const py::object& zone, const py::object& max_hourly_cost,
          const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds))
          return original(m, kReplaced[5])(acc, acc_count, "use_spot"_a = use_spot, "cpus"_a = cpus,
                                           "region"_a = region, "zone"_a = zone, "max_hourly_cost"_a = max_hourly_cost,
                                           "clouds"_a = clouds);
        // Converts as Python's int() does, so 1.9 becomes 1 and None raises TypeError.
        py::int_ count(acc_count);
        bool spot = truth(use_spot);
        auto matches = entries_of(local_catalog(m).attr("find_for_accelerator")(acc, count));
        // The indices refer to `matches`, not to the whole catalog. Here the cap applies to the
        // ranking price, so a zero-priced entry fails a finite cap but is kept when there is no
        // cap.
        auto kept = capped(matches, spot_filtered(matches, spot), spot, max_hourly_cost, op::CapOn::kRankingPrice);
        // No match is reported as None in the first place, not as an empty list; the second place
        // is an empty list in both outcomes.
        if (kept.empty()) return py::make_tuple(py::none(), py::list());
        py::list names;
        // Names keep the order in which the local catalog returned the matches; they are not
        // sorted by price.
        for (std::size_t i : kept) names.append(matches[i].attr("instance_type"));
        return py::make_tuple(names, py::list());
      },
      "acc"_a, "acc_count"_a, "use_spot"_a = false, "cpus"_a = py::none(), "region"_a = py::none(),
      "zone"_a = py::none(), "max_hourly_cost"_a = py::none(), "clouds"_a = py::none());
}

// Whether an instance type, region or zone is one of ours.
void bind_validation(py::module_ m) {
  m.def(
      "_instance_type_exists",
      [m](const py::object& instance_type, const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds)) return original(m, kReplaced[6])(instance_type, clouds);
        return py::bool_(!lookup(m, instance_type).is_none());
      },
      "instance_type"_a, "clouds"_a = py::none());

  m.def(
      "_validate_region_zone",
      [m](const py::object& region, const py::object& zone, const py::object& clouds) -> py::object {
        if (!answered_here(m, clouds)) return original(m, kReplaced[7])(region, zone, "clouds"_a = clouds);
        // Must precede the loop, where two missing halves would match the first entry and return
        // its region and zone.
        if (region.is_none() && zone.is_none()) return py::make_tuple(py::none(), py::none());
        for (const auto& entry : all_entries(m)) {
          // Both halves are tested against the same entry. With pairs (r1, z1) and (r2, z2),
          // asking for r1 with z2 raises although each name exists.
          if (!region.is_none() && !region.equal(entry.attr("region"))) continue;
          if (!zone.is_none() && !zone.equal(entry.attr("zone"))) continue;
          return py::make_tuple(entry.attr("region"), entry.attr("zone"));
        }
        // Keeps None apart from text so that the message builder writes the missing half itself:
        // region "x" without a zone ends in "x/None".
        auto text = [](const py::object& v) -> std::optional<std::string> {
          if (v.is_none()) return std::nullopt;
          return py::str(v).cast<std::string>();
        };
        throw py::value_error(op::unknown_region_zone_message(text(region), text(zone)));
      },
      "region"_a, "zone"_a, "clouds"_a = py::none());
}

// Puts the overrides in place of the catalog's functions, once.
void bind_install(py::module_ m) {
  m.def("install", [m]() {
    // A second run would save the overrides as the originals, and a call for another cloud would
    // then forward to itself without end.
    if (truth(m.attr("_INSTALLED"))) return;
    py::module_ catalog = py::module_::import("sky.catalog");
    py::dict originals = m.attr("_ORIGINALS");
    // All originals are saved before the first replacement, so a function absent from sky.catalog
    // raises while the catalog is still unchanged.
    for (const char* name : kReplaced) originals[py::str(name)] = catalog.attr(name);
    // Each entry of kReplaced needs a function of the same name with a leading underscore in this
    // module. The wrappers also pick their original by position in that array, so reordering it
    // means changing those indices.
    for (const char* name : kReplaced) catalog.attr(name) = m.attr((std::string("_") + name).c_str());
    m.attr("_INSTALLED") = true;
  });
}

}  // namespace

PYBIND11_MODULE(listmend, m) {
  m.doc() = "Overrides of the orchestrator's catalog functions that answer for the corvane cloud.";
  // Importing both modules here makes a missing orchestrator fail when this module loads, not at
  // the first wrapped call.
  py::module_::import("sky.catalog");
  py::module_::import("sky.clouds");
  // The wrappers fetch this attribute at each call, so a catalog put in its place takes effect at
  // once.
  m.attr("_local") = py::module_::import("corvane_skypilot.catalog");
  m.attr("_CLOUD_NAME") = std::string(op::kCloudName);
  m.attr("_ORIGINALS") = py::dict();
  m.attr("_INSTALLED") = false;
  bind_lookups(m);
  bind_selection(m);
  bind_validation(m);
  bind_install(m);
}
