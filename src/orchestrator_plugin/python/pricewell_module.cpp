// corvane_skypilot.pricewell: the orchestrator's per-cloud catalog for the "corvane" cloud
// (reached as sky.catalog.corvane_catalog), answered from the package's local instance
// catalog. Argument kinds are checked before anything is looked up.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "orchestrator_plugin/instance_catalog.hpp"
#include "orchestrator_plugin/python/catalog_access.hpp"

namespace py = pybind11;
namespace op = corvane::orchestrator_plugin;
using namespace corvane::orchestrator_plugin::python;
using namespace pybind11::literals;

namespace {

// The result comes back untested: each caller runs check_text on the instance type first and
// compares the result with None before it reads an attribute from it.
py::object lookup(const py::module_& m, const py::handle& instance_type) {
  return local_catalog(m).attr("get")(instance_type);
}

// The shared name and quantity filters of the two listings: indices of passing entries.
std::vector<std::size_t> listing_filter(const std::vector<py::object>& entries, const py::object& name_filter,
                                        const std::optional<py::int_>& quantity, bool case_sensitive) {
  // The filter's name stays unset when name_filter is None, and the loop then leaves
  // accelerator_name unread. What comes back are ascending positions in entries, so they are valid
  // only for that same vector or for rows built from it one to one.
  op::AcceleratorFilter filter;
  if (!name_filter.is_none()) {
    // Without case sensitivity the filter is lowered once here and each entry's name in the loop,
    // so a filter "A100" and a name "a100" both reach accelerator_passes as "a100".
    filter.name = (case_sensitive ? name_filter : name_filter.attr("lower")()).cast<std::string>();
  }
  std::vector<std::size_t> passing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const py::object& entry = entries[i];
    if (filter.name) {
      py::object name = entry.attr("accelerator_name");
      if (!case_sensitive) name = name.attr("lower")();
      // The 0 only fills the quantity parameter, since the filter handed over has nothing but its
      // name set; the quantity is compared separately below.
      if (!op::accelerator_passes(name.cast<std::string>(), 0, {.name = filter.name})) continue;
    }
    // Python equality decides, on the count as the catalog holds it: a count of 8.0 passes a
    // quantity of 8, while 0.5 is not cut down to 0 and so does not pass a quantity of 0.
    if (quantity && !py::object(entry.attr("accelerator_count")).equal(*quantity)) continue;
    passing.push_back(i);
  }
  return passing;
}

// None becomes an empty optional, which listing_filter takes as no restriction on the count.
// Anything else has to get through integer_argument, which is given the argument's name.
std::optional<py::int_> quantity_argument(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return integer_argument(value, "quantity_filter");
}

void check_listing_arguments(const py::object& name_filter, const py::object& region_filter) {
  check_text(name_filter, "name_filter", true);
  check_text(region_filter, "region_filter", true);
}

// The regions and zones of the catalog, and a region/zone pair checked against it.
void bind_region_zone_queries(py::module_& m) {
  // Goes through the same helper, with the same two names, as get_region_zones_for_instance_type,
  // so a region built here and one returned there are made alike.
  m.def(
      "_region_with_zones",
      [](const py::object& region_name, const py::object& zone_name) {
        return one_zone_region(region_name, zone_name, "region_name", "zone_name");
      },
      "region_name"_a, "zone_name"_a);

  // The lambda copies m, which is a counted reference to the module object and not a copy of the
  // module. all_entries is called anew on each query instead of keeping a list from load time.
  m.def("regions", [m]() { return distinct_regions(all_entries(m), "region_name", "zone_name"); });

  m.def(
      "validate_region_zone",
      [m](const py::object& region, const py::object& zone) -> py::object {
        check_text(region, "region", true);
        check_text(zone, "zone", true);
        // With neither half given there is nothing to compare, so the answer is (None, None)
        // before any entry is read, even with an empty catalog.
        if (region.is_none() && zone.is_none()) return py::make_tuple(py::none(), py::none());
        auto entries = all_entries(m);
        auto wanted_region = optional_text(region);
        auto wanted_zone = optional_text(zone);
        // The match is a position in the rows and is used below as a position in entries, so
        // region_zone_rows has to keep one row per entry in the same order.
        auto match = op::first_region_zone_match(region_zone_rows(entries), wanted_region, wanted_zone);
        if (!match) throw py::value_error(op::unknown_region_zone_message(wanted_region, wanted_zone));
        // Both halves come from the matched entry and not from the arguments, so a half that was
        // passed as None is returned as that entry's own region or zone.
        return py::make_tuple(entries[*match].attr("region"), entries[*match].attr("zone"));
      },
      "region"_a, "zone"_a);
}

// Where an instance type or an accelerator request can run.
void bind_placement_queries(py::module_& m) {
  m.def(
      "get_region_zones_for_instance_type",
      [m](const py::object& instance_type, const py::object& use_spot) {
        check_text(instance_type, "instance_type", false);
        // Evaluated before the lookup, so a use_spot value that truth rejects raises even when the
        // instance type is unknown.
        bool spot = truth(use_spot);
        py::list out;
        py::object entry = lookup(m, instance_type);
        // An unknown type and a known type without a spot offer both give an empty list when spot
        // is asked for. get_hourly_cost raises a ValueError in the same two cases.
        if (entry.is_none() || (spot && !has_spot(entry))) return out;
        out.append(one_zone_region(entry.attr("region"), entry.attr("zone"), "region_name", "zone_name"));
        return out;
      },
      "instance_type"_a, "use_spot"_a);

  m.def(
      "get_region_zones_for_accelerators",
      [m](const py::object& acc_name, const py::object& acc_count, const py::object& use_spot) {
        check_text(acc_name, "acc_name", false);
        py::int_ count = integer_argument(acc_count, "acc_count");
        bool spot = truth(use_spot);
        std::vector<py::object> matches;
        // Which entries fit the name and count is decided by the local catalog's
        // find_for_accelerator; this loop only drops those without a spot offer when spot was
        // asked for.
        for (auto& entry : entries_of(local_catalog(m).attr("find_for_accelerator")(acc_name, count))) {
          if (spot && !has_spot(entry)) continue;
          matches.push_back(std::move(entry));
        }
        // Uses the same grouping as regions(), but over the matches alone. When nothing matched,
        // the helper is given an empty vector.
        return distinct_regions(matches, "region_name", "zone_name");
      },
      "acc_name"_a, "acc_count"_a, "use_spot"_a = false);
}

// What an instance type is: whether it exists, its CPUs, memory, accelerators and architecture.
void bind_instance_type_queries(py::module_& m) {
  m.def(
      "instance_type_exists",
      [m](const py::object& instance_type) {
        check_text(instance_type, "instance_type", false);
        return !lookup(m, instance_type).is_none();
      },
      "instance_type"_a);

  m.def(
      "get_vcpus_mem_from_instance_type",
      [m](const py::object& instance_type) {
        check_text(instance_type, "instance_type", false);
        py::object entry = lookup(m, instance_type);
        // A pair is returned for an unknown type too, so a caller that unpacks two values works in
        // both cases and tests the values for None.
        if (entry.is_none()) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(entry.attr("vcpus"), entry.attr("memory_gb"));
      },
      "instance_type"_a);

  m.def(
      "get_accelerators_from_instance_type",
      [m](const py::object& instance_type) -> py::object {
        check_text(instance_type, "instance_type", false);
        py::object entry = lookup(m, instance_type);
        // None marks an unknown type. A known one gives a dictionary with a single item: an entry
        // with the name "A100" and the count 8 becomes {"A100": 8}, with the count passed on as
        // the catalog holds it.
        if (entry.is_none()) return py::none();
        py::dict out;
        out[entry.attr("accelerator_name")] = entry.attr("accelerator_count");
        return out;
      },
      "instance_type"_a);

  m.def(
      "get_arch_from_instance_type",
      [](const py::object& instance_type) {
        check_text(instance_type, "instance_type", false);
        // The answer is fixed and the catalog is not asked, so a type name that is not in the
        // catalog gets the same architecture as one that is.
        return std::string("x86_64");
      },
      "instance_type"_a);
}

// Custom images are not offered: the provider picks the base image.
void bind_image_queries(py::module_& m) {
  m.def(
      "get_image_id_from_tag",
      [](const py::object& tag, const py::object& region) -> py::object {
        // The arguments are still checked although the result does not depend on them, so a value
        // of the wrong kind is reported here as in the other queries.
        check_text(tag, "tag", false);
        check_text(region, "region", true);
        return py::none();
      },
      "tag"_a, "region"_a = py::none());
  m.def(
      "is_image_tag_valid",
      [](const py::object& tag, const py::object& region) {
        check_text(tag, "tag", false);
        check_text(region, "region", true);
        // Agrees with get_image_id_from_tag, which finds no image for a tag: a change to one of
        // the two answers needs the matching change in the other.
        return false;
      },
      "tag"_a, "region"_a = py::none());
}

// Every SKU comes with its accelerators, so every request is attachable.
void bind_attachment_check(py::module_& m) {
  m.def(
      "check_accelerator_attachable_to_host",
      [](const py::object& instance_type, const py::object& accelerators, const py::object& zone) {
        check_text(instance_type, "instance_type", false);
        // Testing against the abstract Mapping class admits mapping types other than dict. The
        // None test comes first, so the import runs only when a value was given.
        if (!accelerators.is_none() &&
            !py::isinstance(accelerators, py::module_::import("collections.abc").attr("Mapping")))
          refuse("accelerators", "a mapping or None", accelerators);
        // Reaching the end without an exception is the positive answer; the function returns None
        // to Python and not a boolean.
        check_text(zone, "zone", true);
      },
      "instance_type"_a, "accelerators"_a = py::none(), "zone"_a = py::none());
}

// Prices and the cheapest instance types for a request.
void bind_price_queries(py::module_& m) {
  m.def(
      "get_hourly_cost",
      [m](const py::object& instance_type, const py::object& use_spot, const py::object& region,
          const py::object& zone) -> py::object {
        check_text(instance_type, "instance_type", false);
        bool spot = truth(use_spot);
        check_text(region, "region", true);
        check_text(zone, "zone", true);
        py::object entry = lookup(m, instance_type);
        // The cast relies on the check_text call above, and the name is needed only for the two
        // error messages below.
        std::string name = instance_type.cast<std::string>();
        if (entry.is_none()) throw py::value_error(op::unknown_instance_type_message(name));
        // Returns before spot_per_hour is read, so an entry without a spot price can still be
        // priced on demand.
        if (!spot) return entry.attr("list_per_hour");
        py::object price = entry.attr("spot_per_hour");
        // A missing spot price is an error and does not fall back to the list price, which would
        // quote a spot request at the on-demand rate.
        if (price.is_none()) throw py::value_error(op::spot_unavailable_message(name));
        return price;
      },
      "instance_type"_a, "use_spot"_a = false, "region"_a = py::none(), "zone"_a = py::none());

  m.def(
      "get_default_instance_type",
      [m](const py::object& cpus, const py::object& memory, const py::object& disk_tier, const py::object& region,
          const py::object& zone, const py::object& use_spot, const py::object& max_hourly_cost) -> py::object {
        check_text(cpus, "cpus", true);
        check_text(memory, "memory", true);
        check_text(disk_tier, "disk_tier", true);
        check_text(region, "region", true);
        check_text(zone, "zone", true);
        bool spot = truth(use_spot);
        auto cap = number_argument(max_hourly_cost, "max_hourly_cost");
        auto entries = all_entries(m);
        auto rows = price_rows(entries);
        // price_filter returns positions in rows and cheapest picks one of them, which then
        // indexes entries, so price_rows must keep the entries' order and number. The spot flag
        // goes to both calls, so that the cap and the ranking look at the same price.
        auto best = op::cheapest(rows, op::price_filter(rows, spot, cap, op::CapOn::kRankingPrice), spot);
        // None is the answer when no entry is left to choose from, for example with an empty
        // catalog or a cap below each price.
        if (!best) return py::none();
        py::object name = entries[*best].attr("instance_type");
        // The name comes from a Python object whose attributes can hold anything, so its type is
        // checked before it is returned; None is let through.
        if (!name.is_none() && !py::isinstance<py::str>(name))
          throw py::type_error("catalog entry instance_type must be str or None, not " + type_name(name));
        return name;
      },
      "cpus"_a = py::none(), "memory"_a = py::none(), "disk_tier"_a = py::none(), "region"_a = py::none(),
      "zone"_a = py::none(), "use_spot"_a = false, "max_hourly_cost"_a = py::none());

  m.def(
      "get_instance_type_for_accelerator",
      [m](const py::object& acc_name, const py::object& acc_count, const py::object& cpus, const py::object& memory,
          const py::object& use_spot, const py::object& region, const py::object& zone,
          const py::object& max_hourly_cost) {
        check_text(acc_name, "acc_name", false);
        py::int_ count = integer_argument(acc_count, "acc_count");
        check_text(cpus, "cpus", true);
        check_text(memory, "memory", true);
        bool spot = truth(use_spot);
        check_text(region, "region", true);
        check_text(zone, "zone", true);
        auto cap = number_argument(max_hourly_cost, "max_hourly_cost");
        // The matches stay in a named vector because the positions that price_filter returns are
        // used to index it below.
        auto matches = entries_of(local_catalog(m).attr("find_for_accelerator")(acc_name, count));
        auto kept = op::price_filter(price_rows(matches), spot, cap, op::CapOn::kRankingPrice);
        // No match is reported as None in the first place, not as an empty list, so a caller can
        // test for it directly. The second place is an empty list in both outcomes.
        if (kept.empty()) return py::make_tuple(py::none(), py::list());
        py::list names;
        // Names follow the order of the positions in kept, and a type that occurs twice among them
        // is listed twice.
        for (std::size_t i : kept) names.append(matches[i].attr("instance_type"));
        return py::make_tuple(names, py::list());
      },
      "acc_name"_a, "acc_count"_a, "cpus"_a = py::none(), "memory"_a = py::none(), "use_spot"_a = false,
      "region"_a = py::none(), "zone"_a = py::none(), "max_hourly_cost"_a = py::none());
}

// The accelerator listings of the orchestrator's show-gpus.
void bind_listings(py::module_& m) {
  m.def(
      "list_accelerators",
      [m](const py::object& gpus_only, const py::object& name_filter, const py::object& region_filter,
          const py::object& quantity_filter, const py::object& case_sensitive, const py::object& all_regions,
          const py::object& require_price) {
        // The result is dropped; the call is made for its check of the argument, as with
        // all_regions and require_price below.
        truth(gpus_only);
        check_listing_arguments(name_filter, region_filter);
        auto quantity = quantity_argument(quantity_filter);
        bool sensitive = truth(case_sensitive);
        truth(all_regions);
        truth(require_price);
        // Imported after the argument checks, so a bad argument is reported before
        // sky.catalog.common has to load.
        py::object info_type = py::module_::import("sky.catalog.common").attr("InstanceTypeInfo");
        auto entries = all_entries(m);
        auto passing = listing_filter(entries, name_filter, quantity, sensitive);
        py::dict listing;
        for (std::size_t i : passing) {
          const py::object& e = entries[i];
          py::object spot = e.attr("spot_per_hour");
          // The count is turned into a float, so 8 is passed as 8.0, and a missing spot price is
          // passed as the number -1.0 instead of None. Other values are handed on as the entry
          // holds them.
          py::object info = info_type(
              "cloud"_a = std::string(op::kCloudDisplayName), "instance_type"_a = e.attr("instance_type"),
              "accelerator_name"_a = e.attr("accelerator_name"),
              "accelerator_count"_a = py::float_(e.attr("accelerator_count")), "cpu_count"_a = e.attr("vcpus"),
              "device_memory"_a = py::none(), "memory"_a = e.attr("memory_gb"), "price"_a = e.attr("list_per_hour"),
              "spot_price"_a = spot.is_none() ? py::object(py::float_(-1.0)) : spot, "region"_a = e.attr("region"));
          py::object name = e.attr("accelerator_name");
          // Entries are grouped under their own accelerator name, in the order in which the names
          // first appear. The cast below gives another reference to the list already in the
          // dictionary, not a copy, so the append changes the stored list.
          if (!listing.contains(name)) listing[name] = py::list();
          listing[name].cast<py::list>().append(info);
        }
        return listing;
      },
      "gpus_only"_a = true, "name_filter"_a = py::none(), "region_filter"_a = py::none(),
      "quantity_filter"_a = py::none(), "case_sensitive"_a = true, "all_regions"_a = false, "require_price"_a = true);

  m.def(
      "list_accelerator_counts",
      [m](const py::object& gpus_only, const py::object& name_filter, const py::object& region_filter,
          const py::object& quantity_filter, const py::object& case_sensitive) {
        truth(gpus_only);
        check_listing_arguments(name_filter, region_filter);
        auto quantity = quantity_argument(quantity_filter);
        bool sensitive = truth(case_sensitive);
        auto entries = all_entries(m);
        std::vector<op::AcceleratorRow> rows;
        rows.reserve(entries.size());
        // Each entry gets a row, even one that the filters will reject, because listing_filter
        // returns positions in entries that are applied to rows; skipping an entry here would
        // shift them. It also means that a name that is not text raises whatever the filter is.
        for (const auto& e : entries) {
          py::object name = e.attr("accelerator_name");
          check_text(name, "accelerator_name", false);
          // The count goes through Python's int conversion, so 8.0 becomes 8, and the cast raises
          // if the number does not fit in 64 bits. listing_filter still compares the unconverted
          // count.
          rows.push_back({name.cast<std::string>(), py::int_(e.attr("accelerator_count")).cast<std::int64_t>()});
        }
        py::dict out;
        for (auto& [name, counts] :
             op::accelerator_counts(rows, listing_filter(entries, name_filter, quantity, sensitive)))
          out[py::str(name)] = py::cast(counts);
        return out;
      },
      "gpus_only"_a = true, "name_filter"_a = py::none(), "region_filter"_a = py::none(),
      "quantity_filter"_a = py::none(), "case_sensitive"_a = true);
}

}  // namespace

PYBIND11_MODULE(pricewell, m) {
  m.doc() = "Catalog of the corvane cloud for the SkyPilot orchestrator, from the local instance catalog.";
  // The module object is not kept; the import is made for its effect, ahead of the local
  // catalog's. If either import fails, loading this module fails.
  py::module_::import("sky.clouds");
  m.attr("_local") = py::module_::import("corvane_skypilot.catalog");

  // These calls only register functions, so their order does not matter, and catalog entries are
  // first read when one of the functions is called.
  bind_region_zone_queries(m);
  bind_placement_queries(m);
  bind_instance_type_queries(m);
  bind_image_queries(m);
  bind_attachment_check(m);
  bind_price_queries(m);
  bind_listings(m);
}
