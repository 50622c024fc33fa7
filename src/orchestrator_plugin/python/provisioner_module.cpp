// corvane_skypilot.provisioner: the orchestrator's provisioning module for the "corvane"
// cloud (registered as sky.provision.corvane). A cluster is one single-node reservation of the
// reservation service; its id lives in the cluster's record (fleetvault) from the launch to
// the teardown. The client, credentials, record store and status mapping are called through
// this module's attributes, so their errors reach the orchestrator unchanged.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "orchestrator_plugin/provisioner.hpp"
#include "orchestrator_plugin/python/catalog_access.hpp"

namespace py = pybind11;
namespace op = corvane::orchestrator_plugin;
using corvane::orchestrator_plugin::python::check_text;
using corvane::orchestrator_plugin::python::truth;
using namespace pybind11::literals;

namespace {

// Returns the attribute without calling it; the caller adds the argument list. The lookup happens
// at each use, so a function replaced on the module takes effect at once, also for calls made from
// this file.
py::object call(const py::module_& m, const char* name) { return m.attr(name); }

// The class is read from the module when an error is examined, and matches follows Python's except
// rules, so subclasses of CorvaneApiError count as well.
bool is_api_error(const py::module_& m, py::error_already_set& e) { return e.matches(m.attr("CorvaneApiError")); }

// A CorvaneApiError whose status is the number 404 (its status read with a default of 0).
bool is_gone(const py::module_& m, py::error_already_set& e) {
  // The class is tested first, so that a status attribute on an unrelated exception cannot pass
  // for an answer of the service.
  if (!is_api_error(m, e)) return false;
  py::object status = py::getattr(e.value(), "status", py::int_(0));
  // Compared by Python equality: the number 404 matches and the text "404" does not. An error
  // without a status reads as 0 and therefore does not count as gone.
  return status.equal(py::int_(op::kGoneStatus));
}

// None is accepted before the Mapping class is imported, and mapping types other than dict are
// accepted too.
void check_provider_config(const py::handle& value) {
  if (value.is_none() || py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"))) return;
  corvane::orchestrator_plugin::python::refuse("provider_config", "a mapping or None", value);
}

// Unlike the catalog queries, which can answer None, this raises a ValueError for an unknown type,
// so its callers read attributes from the result without a test.
py::object entry_for(const py::module_& m, const py::object& instance_type) {
  check_text(instance_type, "instance_type", false);
  py::object entry = m.attr("_local_catalog").attr("get")(instance_type);
  if (entry.is_none()) throw py::value_error(op::unknown_instance_type_message(instance_type.cast<std::string>()));
  return entry;
}

// Built from the stored record alone: region and zone are those saved at the launch, not those of
// the present request. Both id lists stay empty because nothing was created or resumed.
py::object reused_record(const py::module_& m, const py::object& record, const py::object& cluster_name_on_cloud) {
  return m.attr("common").attr("ProvisionRecord")(
      "provider_name"_a = std::string(op::kCloudName), "cluster_name"_a = cluster_name_on_cloud,
      "region"_a = record.attr("region"), "zone"_a = record.attr("zone"),
      "head_instance_id"_a = record.attr("reservation_id"), "resumed_instance_ids"_a = py::list(),
      "created_instance_ids"_a = py::list());
}

// The launch after the reuse check: create, fulfil, wait, record. A reservation created here
// is billed until cancelled, so when anything after its creation fails it is cancelled (best
// effort) before the original error goes on unchanged.
py::object launch(const py::module_& m, const py::object& region, const py::object& cluster_name_on_cloud,
                  const py::object& config) {
  // The settings are read before anything is created, so a missing InstanceType or PublicKey
  // raises a KeyError while there is no reservation to clean up. Preemptible is optional and
  // defaults to false.
  py::object node_config = config.attr("node_config");
  py::object instance_type = node_config["InstanceType"];
  py::object public_key = node_config["PublicKey"];
  bool spot = truth(node_config.attr("get")("Preemptible", false));
  // An empty key is turned down here, before a reservation exists.
  if (!truth(public_key)) throw py::value_error(std::string(op::kMissingPublicKeyMessage));

  // Both lookups go through entry_for, so an unknown instance type also ends the launch before the
  // client is made.
  py::object sku = call(m, "_sku_for_instance_type")(instance_type);
  py::object gpu_count = call(m, "_gpu_count_for_instance_type")(instance_type);
  py::object client = call(m, "_client")();
  // An empty result means that no region is asked of the service, and None is sent. The cluster's
  // record and the returned ProvisionRecord still carry the region as the orchestrator gave it.
  auto wanted = op::request_region(region.cast<std::string>());
  py::object request_region = wanted ? py::object(py::str(*wanted)) : py::object(py::none());
  // Written before the request, so an attempt whose creation fails still leaves a line in the log.
  m.attr("_log").attr("info")("corvane: creating reservation %s sku=%s count=%d spot=%s region=%s",
                              cluster_name_on_cloud, sku, gpu_count, py::bool_(spot), op::logged_region(wanted));
  // Stands outside the try block: if this call raises, there is no id to cancel and the error
  // simply goes on. The hours are read from the module attribute at each launch.
  py::object created = client.attr("create_reservation")("sku_key"_a = sku, "gpu_count"_a = gpu_count,
                                                         "hours"_a = m.attr("_DEFAULT_HOURS"),
                                                         "ssh_public_key"_a = public_key, "is_spot"_a = py::bool_(spot),
                                                         "until_cancelled"_a = true, "region"_a = request_region);
  // Kept apart from the id of the ready reservation below, because the clean-up needs an id even
  // when fulfilling or waiting fails and there is no ready object.
  py::object created_id = created.attr("id");
  try {
    client.attr("fulfill")(created_id);
    py::object ready = client.attr("wait_until_ready")(created_id);
    py::object provider_config = config.attr("provider_config");
    py::object zone = provider_config.is_none() ? py::object(py::none())
                                                : py::object(provider_config.attr("get")("availability_zone"));
    // Covers three cases alike: no provider_config, no availability_zone in it, and an empty one.
    // Each ends with the default zone.
    if (!truth(zone)) zone = py::str(std::string(op::kDefaultZone));
    py::object ready_id = ready.attr("id");
    py::object fleetvault = m.attr("fleetvault");
    // Saved only once the reservation is ready, so a failed wait writes no record. The save is
    // inside the try block, since a reservation without a record could not be found again by
    // query_instances or terminate_instances; if saving fails, it is cancelled.
    fleetvault.attr("save")(fleetvault.attr("ClusterRecord")("cluster_name_on_cloud"_a = cluster_name_on_cloud,
                                                             "reservation_id"_a = ready_id, "region"_a = region,
                                                             "zone"_a = zone, "instance_type"_a = instance_type));
    // The new id appears both as the head and as the one created instance, which is how this
    // result differs from that of reused_record.
    py::list created_ids;
    created_ids.append(ready_id);
    return m.attr("common").attr("ProvisionRecord")(
        "provider_name"_a = std::string(op::kCloudName), "cluster_name"_a = cluster_name_on_cloud, "region"_a = region,
        "zone"_a = zone, "head_instance_id"_a = ready_id, "resumed_instance_ids"_a = py::list(),
        "created_instance_ids"_a = created_ids);
  } catch (...) {
    // Catching everything covers C++ exceptions as well as Python ones. Python can be called here
    // because error_already_set has already taken the pending error out of the interpreter.
    try {
      client.attr("cancel")(created_id);
    } catch (py::error_already_set& cancel_error) {
      // A failed cancellation is only logged, with the id, so that it does not replace the error
      // that ended the launch.
      m.attr("_log").attr("warning")("corvane: could not cancel reservation %s after a failed launch: %s", created_id,
                                     cancel_error.value());
    }
    // The inner handler has finished by now, so this rethrows the launch's own exception and not
    // the one from cancel.
    throw;
  }
}

// A cluster's reservation: the recorded one while it is up, else a new one.
py::object run_instances(const py::module_& m, const py::object& region, const py::object& cluster_name,
                         const py::object& cluster_name_on_cloud, const py::object& config) {
  check_text(region, "region", false);
  check_text(cluster_name, "cluster_name", false);
  check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
  py::object count = config.attr("count");
  // Python equality, so 1 passes and 2 raises a ValueError. The value goes through str for the
  // message, which works for a count that is not a number too.
  if (!count.equal(py::int_(1))) throw py::value_error(op::count_message(py::str(count).cast<std::string>()));

  py::object fleetvault = m.attr("fleetvault");
  py::object record = fleetvault.attr("load")(cluster_name_on_cloud);
  if (!record.is_none()) {
    try {
      py::object reservation = call(m, "_client")().attr("get_reservation")(record.attr("reservation_id"));
      py::object status = m.attr("reservation_to_cluster_status")(reservation.attr("status"));
      // Compared with the orchestrator's own status value after the mapping, not with the
      // service's status text. This is the only normal way out that does not go through launch.
      if (status.equal(m.attr("status_lib").attr("ClusterStatus").attr("UP")))
        return reused_record(m, record, cluster_name_on_cloud);
    } catch (py::error_already_set& e) {
      if (!is_api_error(m, e)) throw;
      fleetvault.attr("delete")(cluster_name_on_cloud);
    }
  }
  return launch(m, region, cluster_name_on_cloud, config);
}

// The status of a cluster's reservation; the record goes with a reservation that is gone.
py::dict query_instances(const py::module_& m, const py::object& cluster_name, const py::object& cluster_name_on_cloud,
                         const py::object& provider_config, const py::object& non_terminated_only,
                         const py::object& retry_if_missing) {
  check_text(cluster_name, "cluster_name", false);
  check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
  check_provider_config(provider_config);
  bool live_only = truth(non_terminated_only);
  truth(retry_if_missing);
  py::dict out;
  py::object fleetvault = m.attr("fleetvault");
  py::object record = fleetvault.attr("load")(cluster_name_on_cloud);
  // Without a record there is no reservation id to ask about, so the answer is an empty dictionary
  // and no client is made.
  if (record.is_none()) return out;
  py::object reservation;
  try {
    reservation = call(m, "_client")().attr("get_reservation")(record.attr("reservation_id"));
  } catch (py::error_already_set& e) {
    // Only a 404 removes the record. Other errors go on to the caller with the record kept, so an
    // outage of the service is not taken for a cluster that has vanished.
    if (!is_gone(m, e)) throw;
    fleetvault.attr("delete")(cluster_name_on_cloud);
    return out;
  }
  py::object status = m.attr("reservation_to_cluster_status")(reservation.attr("status"));
  // A None status drops the record whatever the caller asked for; the flag only decides what is
  // reported. With non_terminated_only true the result is {}, and with false it is {id: (None,
  // None)}, this one time, as the next query finds no record.
  if (status.is_none()) {
    fleetvault.attr("delete")(cluster_name_on_cloud);
    if (live_only) return out;
  }
  out[reservation.attr("id")] = py::make_tuple(status, py::none());
  return out;
}

// How the orchestrator reaches a cluster's one node.
py::object get_cluster_info(const py::module_& m, const py::object& region, const py::object& cluster_name_on_cloud,
                            const py::object& provider_config) {
  check_text(region, "region", false);
  check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
  check_provider_config(provider_config);
  py::object record = m.attr("fleetvault").attr("load")(cluster_name_on_cloud);
  // A missing record is an error here, whereas query_instances answers with an empty dictionary:
  // there is no node whose address could be given.
  if (record.is_none()) throw std::runtime_error(op::no_record_message(cluster_name_on_cloud.cast<std::string>()));
  py::object reservation_id = record.attr("reservation_id");
  // Errors of this call pass through unchanged, a 404 included, and the record is left as it is;
  // removing it is up to query_instances and terminate_instances.
  py::object reservation = call(m, "_client")().attr("get_reservation")(reservation_id);
  py::object host = reservation.attr("ssh_host");
  py::object port = reservation.attr("ssh_port");
  py::object user = reservation.attr("ssh_user");
  // All three parts are needed to connect, so a host with a port of None still raises. The message
  // carries the reservation's id and its status.
  if (!truth(host) || !truth(port) || !truth(user))
    throw std::runtime_error(op::no_ssh_message(py::str(reservation_id).cast<std::string>(),
                                                py::str(reservation.attr("status")).cast<std::string>()));
  py::object id = reservation.attr("id");
  py::object common = m.attr("common");
  // The service gives one host, which serves as both the internal and the external address, and
  // the reservation's id doubles as the node name.
  py::object instance =
      common.attr("InstanceInfo")("instance_id"_a = id, "internal_ip"_a = host, "external_ip"_a = host,
                                  "ssh_port"_a = port, "tags"_a = py::dict(), "node_name"_a = id);
  // ClusterInfo is given a dictionary from instance id to a list of instances, so even the single
  // node has to be wrapped in a list: {id: [instance]}.
  py::list instances;
  instances.append(instance);
  py::dict by_id;
  by_id[id] = instances;
  return common.attr("ClusterInfo")("instances"_a = by_id, "head_instance_id"_a = id,
                                    "provider_name"_a = std::string(op::kCloudName),
                                    "provider_config"_a = provider_config, "ssh_user"_a = user);
}

void terminate_instances(const py::module_& m, const py::object& cluster_name_on_cloud,
                         const py::object& provider_config, const py::object& worker_only) {
  check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
  check_provider_config(provider_config);
  // The one node is the head, so there are no workers to remove. The call returns before the
  // record is loaded, and the reservation and its record stay as they are.
  if (truth(worker_only)) return;
  py::object fleetvault = m.attr("fleetvault");
  py::object record = fleetvault.attr("load")(cluster_name_on_cloud);
  // Nothing is recorded, so there is nothing to cancel; a second teardown after a successful one
  // ends here without an error.
  if (record.is_none()) return;
  try {
    call(m, "_client")().attr("cancel")(record.attr("reservation_id"));
  } catch (py::error_already_set& e) {
    if (!is_gone(m, e)) throw;
  }
  fleetvault.attr("delete")(cluster_name_on_cloud);
}

}  // namespace

// Loading fails with the error met (a bad hours value's ValueError, an orchestrator module's
// ImportError) rather than pybind11's generic "initialization failed" wrapper.
static py::module_::module_def provisioner_module_def;
// Declared ahead because the entry point below calls it, while its definition follows the helpers
// at the end of the file.
static void init_provisioner(py::module_& m);
// Expands to the exported PyInit function that Python looks up by name, so the name here has to
// agree with the one the extension is imported under.
PYBIND11_PLUGIN_IMPL(provisioner) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("provisioner", nullptr, &provisioner_module_def);
  // Python expects a null pointer together with a pending exception when loading fails, so each
  // handler sets the exception before it returns.
  try {
    init_provisioner(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    // Puts the caught Python exception back as the pending one, with its own type and traceback.
    e.restore();
    // Covers the failures raised by Python code itself, such as an import in attach_modules.
    return nullptr;
  } catch (const py::builtin_exception& e) {
    // Handles pybind11's own exception classes, such as the value_error from set_settings, and
    // raises the matching Python type. This handler must stand before the std::exception one,
    // which would catch them too and turn them into an ImportError.
    e.set_error();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}

namespace {

// The orchestrator's and the package's modules the functions below use, as module attributes.
void attach_modules(py::module_& m) {
  // An import that fails here throws and ends the loading, so the functions below can count on
  // these attributes being set.
  m.attr("common") = py::module_::import("sky.provision.common");
  m.attr("status_lib") = py::module_::import("sky.utils.status_lib");
  m.attr("_local_catalog") = py::module_::import("corvane_skypilot.catalog");
  m.attr("fleetvault") = py::module_::import("corvane_skypilot.fleetvault");
  // Only the two classes are kept, under this module's own names. Replacing a class later in
  // corvane_skypilot.client does not change what is used here; the attribute on this module has to
  // be replaced.
  py::module_ client = py::module_::import("corvane_skypilot.client");
  m.attr("CorvaneApiError") = client.attr("CorvaneApiError");
  m.attr("CorvaneClient") = client.attr("CorvaneClient");
  m.attr("load_credentials") = py::module_::import("corvane_skypilot.credentials").attr("load");
  m.attr("reservation_to_cluster_status") =
      py::module_::import("corvane_skypilot.status").attr("reservation_to_cluster_status");
}

// The logger, the module's registered name and the reservation length of a new cluster (a bad
// hours value stops the module from loading).
void set_settings(py::module_& m) {
  m.attr("_log") = py::module_::import("logging").attr("getLogger")(std::string(op::kProvisionerLogger));
  m.attr("_MODULE_NAME") = std::string(op::kProvisionModuleName);
  // Read once, while the module loads, so a later change of the variable does not reach
  // _DEFAULT_HOURS.
  const char* raw_hours = std::getenv(std::string(op::kReservationHoursVariable).c_str());
  try {
    // An unset variable is passed as an empty optional, which keeps it distinct from a variable
    // that is set to an empty text.
    m.attr("_DEFAULT_HOURS") = op::reservation_hours(raw_hours ? std::optional<std::string>(raw_hours) : std::nullopt);
  } catch (const std::invalid_argument& e) {
    // Rethrown as a ValueError with the variable's name in front, so that the message tells the
    // user which setting to correct.
    throw py::value_error(std::string(op::kReservationHoursVariable) + ": " + e.what());
  }
}

}  // namespace

void init_provisioner(py::module_& m) {
  m.doc() = "Provisioning of the corvane cloud: one reservation per cluster.";
  // The imports and settings come first, so that a failure among them ends the loading before any
  // function is registered.
  attach_modules(m);
  set_settings(m);

  m.def("install", [m]() {
    py::object sys_modules = py::module_::import("sys").attr("modules");
    // Fetches the module from Python's table under its own import name, so the alias below refers
    // to the same object and not to a second copy with separate attributes.
    py::object self = sys_modules[m.attr("__name__")];
    // The table entry lets the registered name be imported, and the attribute set on sky.provision
    // below lets it be reached as a member of the package.
    sys_modules[m.attr("_MODULE_NAME")] = self;
    py::module_ provision = py::module_::import("sky.provision");
    // attr takes a C string here, so kCloudName has to stay null-terminated.
    provision.attr(op::kCloudName.data()) = self;
    py::object names = py::getattr(provision, "__all__", py::none());
    // The name is added only when it is not there yet, so repeated installs do not duplicate it. A
    // missing __all__, or one that is not a list, is left alone.
    if (py::isinstance<py::list>(names) && !names.contains(py::str(std::string(op::kCloudName))))
      names.attr("append")(std::string(op::kCloudName));
  });

  // Makes a new client and calls load_credentials each time, so a credentials error appears in the
  // operation that needs the client and not while the module loads.
  m.def("_client", [m]() { return m.attr("CorvaneClient")(m.attr("load_credentials")()); });
  m.def(
      "_sku_for_instance_type",
      [m](const py::object& instance_type) { return entry_for(m, instance_type).attr("corvane_sku_key"); },
      "instance_type"_a);
  // The count is converted to a Python int, so a catalog value of 8.0 reaches the reservation
  // request as 8.
  m.def(
      "_gpu_count_for_instance_type",
      [m](const py::object& instance_type) { return py::int_(entry_for(m, instance_type).attr("accelerator_count")); },
      "instance_type"_a);

  // There is nothing to prepare before a launch, so the same config object is handed back after
  // the two text checks.
  m.def(
      "bootstrap_instances",
      [](const py::object& region, const py::object& cluster_name_on_cloud, const py::object& config) {
        check_text(region, "region", false);
        check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
        return config;
      },
      "region"_a, "cluster_name_on_cloud"_a, "config"_a);

  // Does not wait, because launch has already called wait_until_ready before run_instances
  // returns. The state argument is accepted and left unnamed.
  m.def(
      "wait_instances",
      [](const py::object& region, const py::object& cluster_name_on_cloud, const py::object&) {
        check_text(region, "region", false);
        check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
      },
      "region"_a, "cluster_name_on_cloud"_a, "state"_a);

  m.def(
      "run_instances",
      [m](const py::object& region, const py::object& cluster_name, const py::object& cluster_name_on_cloud,
          const py::object& config) { return run_instances(m, region, cluster_name, cluster_name_on_cloud, config); },
      "region"_a, "cluster_name"_a, "cluster_name_on_cloud"_a, "config"_a);

  m.def(
      "query_instances",
      [m](const py::object& cluster_name, const py::object& cluster_name_on_cloud, const py::object& provider_config,
          const py::object& non_terminated_only, const py::object& retry_if_missing) {
        return query_instances(m, cluster_name, cluster_name_on_cloud, provider_config, non_terminated_only,
                               retry_if_missing);
      },
      "cluster_name"_a, "cluster_name_on_cloud"_a, "provider_config"_a = py::none(), "non_terminated_only"_a = true,
      "retry_if_missing"_a = false);

  m.def(
      "get_cluster_info",
      [m](const py::object& region, const py::object& cluster_name_on_cloud, const py::object& provider_config) {
        return get_cluster_info(m, region, cluster_name_on_cloud, provider_config);
      },
      "region"_a, "cluster_name_on_cloud"_a, "provider_config"_a = py::none());

  // The record goes once the reservation is cancelled or already gone (404). A cancellation
  // that failed otherwise keeps it, so that a retried teardown cancels again instead of
  // reporting success while the reservation runs on.
  m.def(
      "terminate_instances",
      [m](const py::object& cluster_name_on_cloud, const py::object& provider_config, const py::object& worker_only) {
        terminate_instances(m, cluster_name_on_cloud, provider_config, worker_only);
      },
      "cluster_name_on_cloud"_a, "provider_config"_a = py::none(), "worker_only"_a = false);

  // The service has no stop: the orchestrator's clean-up after a failed launch calls this,
  // and it tears the reservation down exactly as terminate does.
  m.def(
      "stop_instances",
      [m](const py::object& cluster_name_on_cloud, const py::object& provider_config, const py::object& worker_only) {
        check_text(cluster_name_on_cloud, "cluster_name_on_cloud", false);
        check_provider_config(provider_config);
        // Called through the module attribute, so a replaced terminate_instances also serves stop.
        // With worker_only true it returns early there, and the reservation runs on.
        return m.attr("terminate_instances")("cluster_name_on_cloud"_a = cluster_name_on_cloud,
                                             "provider_config"_a = provider_config,
                                             "worker_only"_a = py::bool_(truth(worker_only)));
      },
      "cluster_name_on_cloud"_a, "provider_config"_a = py::none(), "worker_only"_a = false);
}
