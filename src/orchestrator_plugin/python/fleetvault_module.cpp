// corvane_skypilot.fleetvault: the per-cluster record store as the provisioner uses it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>

#include "orchestrator_plugin/cluster_records.hpp"
#include "orchestrator_plugin/python/errors.hpp"

namespace py = pybind11;
using corvane::orchestrator_plugin::ClusterRecord;
namespace op = corvane::orchestrator_plugin;

namespace {

// Reads `_CLUSTERS_DIR` from the module at each call, so assigning a new value in Python redirects
// `_path`, `save`, `load` and `delete` together. os.fspath takes text as well as path objects and
// raises TypeError for a value that is neither, such as a number.
std::filesystem::path clusters_dir(const py::module_& m) {
  return std::filesystem::path(
      py::str(py::module_::import("os").attr("fspath")(m.attr("_CLUSTERS_DIR"))).cast<std::string>());
}

}  // namespace

PYBIND11_MODULE(fleetvault, m) {
  m.doc() = "One JSON record per orchestrator cluster under ~/.corvane/clusters.";
  // The translator catches only the store's two exception kinds; others pass on to the translators
  // registered before it.
  op::python::register_error_translators();

  py::class_<ClusterRecord>(m, "ClusterRecord")
      .def(py::init([](std::string cluster_name_on_cloud, std::string reservation_id, std::string region,
                       std::string zone, std::string instance_type) {
             return ClusterRecord{.cluster_name_on_cloud = std::move(cluster_name_on_cloud),
                                  .reservation_id = std::move(reservation_id),
                                  .region = std::move(region),
                                  .zone = std::move(zone),
                                  .instance_type = std::move(instance_type)};
           }),
           py::arg("cluster_name_on_cloud"), py::arg("reservation_id"), py::arg("region"), py::arg("zone"),
           py::arg("instance_type"))
      .def_readwrite("cluster_name_on_cloud", &ClusterRecord::cluster_name_on_cloud)
      .def_readwrite("reservation_id", &ClusterRecord::reservation_id)
      .def_readwrite("region", &ClusterRecord::region)
      .def_readwrite("zone", &ClusterRecord::zone)
      .def_readwrite("instance_type", &ClusterRecord::instance_type)
      .def("__eq__",
           [](const ClusterRecord& a, const py::object& b) -> py::object {
             // NotImplemented, unlike False, lets Python ask the other operand first. If that
             // declines too, Python falls back to identity, so comparing a record with a string
             // gives False without an error.
             if (!py::isinstance<ClusterRecord>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const ClusterRecord&>());
           })
      .def("__repr__", [](const ClusterRecord& r) {
        // Python's own repr does the quoting, so quotes and control characters inside a field come
        // out escaped as in any Python text.
        auto rep = [](const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); };
        return "ClusterRecord(cluster_name_on_cloud=" + rep(r.cluster_name_on_cloud) +
               ", reservation_id=" + rep(r.reservation_id) + ", region=" + rep(r.region) + ", zone=" + rep(r.zone) +
               ", instance_type=" + rep(r.instance_type) + ")";
      });
  // Records compare by value and are mutable, so they are not hashable.
  py::setattr(m.attr("ClusterRecord"), "__hash__", py::none());

  // The default is worked out once, at import, and stored as a pathlib.Path. Later calls read this
  // attribute and do not ask for the default again.
  m.attr("_CLUSTERS_DIR") = py::module_::import("pathlib").attr("Path")(op::default_clusters_dir().string());

  m.def(
      "_path",
      [m](const std::string& cluster_name_on_cloud) {
        // Only joins the directory and the file name, so a path comes back for a cluster without a
        // record too.
        return py::module_::import("pathlib").attr("Path")(
            (clusters_dir(m) / op::record_file_name(cluster_name_on_cloud)).string());
      },
      py::arg("cluster_name_on_cloud"));
  // The lambdas capture `m` by value, which holds a counted reference to the module. A C++
  // reference to `m` would dangle once the module's init function has returned.
  m.def(
      "save", [m](const ClusterRecord& record) { op::save_record(clusters_dir(m), record); }, py::arg("record"));
  m.def(
      "load",
      [m](const std::string& cluster_name_on_cloud) { return op::load_record(clusters_dir(m), cluster_name_on_cloud); },
      py::arg("cluster_name_on_cloud"));
  m.def(
      "delete",
      [m](const std::string& cluster_name_on_cloud) { op::delete_record(clusters_dir(m), cluster_name_on_cloud); },
      py::arg("cluster_name_on_cloud"));
}
