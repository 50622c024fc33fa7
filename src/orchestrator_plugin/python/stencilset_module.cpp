// corvane_skypilot.stencilset: places the cluster template in the orchestrator's templates
// directory and the start-up hook in the virtual environment, so that every interpreter of
// the environment (the orchestrator's server process included) loads the plug-in.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <string>

#include "orchestrator_plugin/installer_files.hpp"
#include "orchestrator_plugin/python/errors.hpp"

namespace py = pybind11;
namespace op = corvane::orchestrator_plugin;

namespace {

py::object path_of(const py::object& text) { return py::module_::import("pathlib").attr("Path")(text); }

// Going through os.fspath first accepts a str or a path object alike and raises TypeError for
// anything else, where str() alone would turn an unrelated object into a bogus path.
std::string text_of(const py::object& path) {
  return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

// Returns true when the target already holds the packaged bytes or has just been given them. The
// expected failures (sky absent, package data absent, target not writable) are logged and give
// false; every other error propagates to the caller.
bool install_template(const py::module_& m) {
  py::object log = m.attr("_log");
  py::object sky;
  try {
    sky = py::module_::import("sky");
  } catch (py::error_already_set& e) {
    // ModuleNotFoundError derives from ImportError, so an absent sky ends here quietly. Any other
    // exception raised while sky loads is passed on.
    if (!e.matches(PyExc_ImportError)) throw;
    log.attr("warning")("sky not importable \u2014 template not installed");
    return false;
  }
  py::module_ os_path = py::module_::import("os.path");
  // Symbolic links are resolved before the directory is taken, so a linked sky package receives
  // the template in its real location.
  py::object sky_file = os_path.attr("realpath")(os_path.attr("abspath")(sky.attr("__file__")));
  py::object target = path_of(os_path.attr("dirname")(sky_file)) / py::str("templates") / m.attr("_TEMPLATE_NAME");

  // The package data is a file in the templates package's directory. Read directly rather
  // than through importlib.resources, whose imports would double the cost of every
  // interpreter start in the environment.
  std::string wanted;
  try {
    py::object container = py::module_::import(py::str(m.attr("_PACKAGE")).cast<std::string>().c_str());
    // Only the first entry of the package's __path__ is consulted.
    py::object location = py::iter(container.attr("__path__")).attr("__next__")();
    std::filesystem::path resource =
        std::filesystem::path(text_of(location)) / py::str(m.attr("_TEMPLATE_NAME")).cast<std::string>();
    auto bytes = op::read_existing(resource);
    // An absent file comes back as an empty optional; raising it as ENOENT sends it to the handler
    // below that also deals with a missing-file error from the read itself.
    if (!bytes) throw op::StoreIoError(resource, ENOENT);
    wanted = std::move(*bytes);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    log.attr("warning")("corvane template missing in package: %s", e.value());
    return false;
  } catch (const op::StoreIoError& e) {
    if (e.error_number() != ENOENT) throw;
    log.attr("warning")("corvane template missing in package: %s", op::python::os_error(e));
    return false;
  }
  std::filesystem::path target_path = text_of(target);
  auto current = op::read_existing(target_path);
  // An identical copy is left untouched, so repeated installs write nothing. The read above stands
  // outside the try block, so its errors are not turned into the warning below.
  if (current && *current == wanted) return true;
  try {
    op::make_directories(target_path.parent_path());
    op::write_in_place(target_path, wanted);
  } catch (const op::StoreIoError& e) {
    log.attr("warning")(
        "could not install corvane template into %s (%s). Install SkyPilot in a writable venv or copy the file "
        "manually.",
        target, op::python::os_error(e));
    return false;
  }
  return true;
}

// Gives the first candidate that is an existing directory, or None. The site module's answers come
// before sys.path, and duplicates are harmless because the search stops at the first hit.
py::object site_packages_dir() {
  py::list candidates;
  py::module_ site = py::module_::import("site");
  if (py::hasattr(site, "getsitepackages")) {
    for (py::handle dir : site.attr("getsitepackages")()) candidates.append(dir);
  }
  for (py::handle entry : py::module_::import("sys").attr("path")) {
    // The type test must come first: sys.path may hold objects that are not strings and have no
    // endswith.
    if (py::isinstance<py::str>(entry) && entry.attr("endswith")("site-packages").cast<bool>())
      candidates.append(entry);
  }
  py::module_ os_path = py::module_::import("os.path");
  for (py::handle dir : candidates) {
    if (os_path.attr("isdir")(dir).cast<bool>()) return path_of(py::reinterpret_borrow<py::object>(dir));
  }
  return py::none();
}

// The checks run from cheapest to most specific, and nothing is written until the directory is
// known to lie within the environment's prefix. False covers both a deliberate skip and a failed
// write.
bool install_hook(const py::module_& m) {
  py::object log = m.attr("_log");
  py::module_ sys = py::module_::import("sys");
  if (sys.attr("prefix").equal(sys.attr("base_prefix"))) {
    log.attr("info")(
        "not running in a venv (sys.prefix == sys.base_prefix); .pth installer skipped to avoid polluting the system "
        "Python with an import that would fire on every interpreter start.");
    return false;
  }
  // Called through the module attribute rather than directly, so a replacement set from Python is
  // honoured.
  py::object dir = m.attr("_site_packages_dir")();
  if (dir.is_none()) {
    log.attr("warning")("no writable site-packages dir found \u2014 .pth not installed");
    return false;
  }
  py::object prefix = sys.attr("prefix");
  if (!op::is_within_prefix(text_of(dir), py::str(prefix).cast<std::string>())) {
    log.attr("info")(
        "site-packages %s is outside the venv prefix %s; refusing to install .pth there to avoid polluting the system "
        "Python",
        dir, prefix);
    return false;
  }
  py::object target = path_of(dir) / m.attr("_PTH_FILENAME");
  std::filesystem::path target_path = text_of(target);
  std::string content = py::str(m.attr("_PTH_CONTENT")).cast<std::string>();
  if (auto current = op::read_existing(target_path)) {
    // Read as UTF-8 text: a file that is not UTF-8 fails here with the interpreter's own error.
    std::string text = py::bytes(*current).attr("decode")("utf-8").cast<std::string>();
    // Newlines are normalized before the comparison, so a hook that differs only in its line ends
    // counts as installed and is not rewritten.
    if (op::normalize_newlines(text) == content) return true;
  }
  try {
    op::write_in_place(target_path, content);
  } catch (const op::StoreIoError& e) {
    log.attr("warning")(
        "could not install %s into %s (%s). `sky` CLI won't auto-load the corvane adapter \u2014 install in a writable "
        "venv or run `import corvane_skypilot` manually.",
        m.attr("_PTH_FILENAME"), target, op::python::os_error(e));
    return false;
  }
  return true;
}

}  // namespace

PYBIND11_MODULE(stencilset, m) {
  m.doc() = "Installs the corvane cluster template and the start-up hook that loads the plug-in.";
  op::python::register_error_translators();

  // These attributes are read back at each call, so changing one from Python alters what the next
  // install does.
  m.attr("_TEMPLATE_NAME") = std::string(op::kTemplateName);
  m.attr("_PACKAGE") = std::string(op::kTemplatePackage);
  m.attr("_PTH_FILENAME") = std::string(op::kHookFileName);
  m.attr("_PTH_CONTENT") = std::string(op::kHookContent);
  m.attr("_log") = py::module_::import("logging").attr("getLogger")("corvane_skypilot.stencilset");

  m.def("_install_jinja_template", [m]() { return install_template(m); });
  m.def("_site_packages_dir", []() { return site_packages_dir(); });
  m.def("_install_pth_file", [m]() { return install_hook(m); });
  m.def("install", [m]() {
    // Both results are taken before they are combined; putting the calls straight into the &&
    // would skip the hook whenever the template failed.
    bool template_ok = m.attr("_install_jinja_template")().cast<bool>();
    bool hook_ok = m.attr("_install_pth_file")().cast<bool>();
    return template_ok && hook_ok;
  });
}
