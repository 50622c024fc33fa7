#pragma once
// Exception kinds shared by the plug-in's Python modules.
#include <pybind11/pybind11.h>

#include <cstring>

#include "orchestrator_plugin/cluster_records.hpp"

namespace corvane::orchestrator_plugin::python {

// The OSError (errno subclass included) Python raises for the same failure.
inline pybind11::object os_error(const StoreIoError& e) {
  return pybind11::module_::import("builtins")
      .attr("OSError")(e.error_number(), std::strerror(e.error_number()), e.path().string());
}

// File-system failures become OSError, unreadable records ValueError.
inline void register_error_translators() {
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the signature pybind11 asks for.
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const StoreIoError& e) {
      pybind11::object error = os_error(e);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (const RecordError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
}

}  // namespace corvane::orchestrator_plugin::python
