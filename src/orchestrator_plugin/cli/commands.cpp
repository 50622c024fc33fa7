#include "orchestrator_plugin/cli/commands.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/frontend.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "orchestrator_plugin/cli/built_paths.hpp"
#include "orchestrator_plugin/installer_files.hpp"  // the names only: its functions would link the module

namespace corvane::orchestrator_plugin {

namespace fs = std::filesystem;
using common::Json;

namespace {

// The package to install: the one installed beside this program (PREFIX/lib/corvane/python,
// for PREFIX/bin/corvane), else the one this build made.
fs::path package_dir() {
  std::error_code ec;
  const fs::path program = common::own_program_path();
  if (!program.empty()) {
    fs::path installed = program.parent_path().parent_path() / "lib" / "corvane" / "python" / "corvane_skypilot";
    if (fs::is_regular_file(installed / "__init__.py", ec)) return installed;
  }
  return kBuiltPackageDir;
}
constexpr std::int64_t kPythonTimeout = 120;

// What the target interpreter says about itself; -I keeps the caller's PYTHONPATH and
// working directory out of it. Whether it has SkyPilot is asked without importing it
// (find_spec runs none of its code).
constexpr const char* kProbe =
    "import importlib.util, json, sys, sysconfig\n"
    "print(json.dumps({'soabi': sysconfig.get_config_var('SOABI'),\n"
    "                  'version': '%d.%d.%d' % sys.version_info[:3],\n"
    "                  'purelib': sysconfig.get_paths()['purelib'],\n"
    "                  'venv': sys.prefix != getattr(sys, 'base_prefix', sys.prefix),\n"
    "                  'sky': importlib.util.find_spec('sky') is not None}))\n";

// Loading the package places the template and hook; asking each step again afterwards only
// compares the files and reports whether they are in place.
// It also says where the two files go, so that a failed install can take them away again.
constexpr const char* kLoad =
    "import json, os\n"
    "import corvane_skypilot\n"
    "from corvane_skypilot import stencilset\n"
    "hook_dir = stencilset._site_packages_dir()\n"
    "try:\n"
    "    import sky\n"
    "    template_path = os.path.join(os.path.dirname(os.path.realpath(os.path.abspath(sky.__file__))),\n"
    "                                 'templates', stencilset._TEMPLATE_NAME)\n"
    "except ImportError:\n"
    "    template_path = None\n"
    "print(json.dumps({'template': bool(stencilset._install_jinja_template()),\n"
    "                  'hook': bool(stencilset._install_pth_file()),\n"
    "                  'hook_path': None if hook_dir is None else str(hook_dir / stencilset._PTH_FILENAME),\n"
    "                  'template_path': template_path}))\n";

std::string last_line(const std::string& text) {
  auto pos = text.find_last_of('\n');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// The interpreter's messages, each line once (the explicit re-checks repeat the load's), each
// made safe to show on a terminal.
std::string distinct_lines(const std::string& text) {
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (!line.empty() && seen.insert(line).second) kept += common::terminal_line(line) + "\n";
  }
  return kept;
}

void copy_package(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "__pycache__") {
      it.disable_recursion_pending();
      continue;
    }
    fs::path dest = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(dest);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing);
    }
  }
}

// What a failed install takes back: the environment is left as it was before. An earlier copy
// of the package is kept aside until the new one is in place, and put back after a failure (with
// the hook and template it came with); a first install that failed removes the package and the
// hook and template it placed (each only when it holds our content), so that no interpreter of
// the environment starts by importing a plug-in that is not there.
class InstallUndo {
 public:
  struct Placed {
    std::optional<fs::path> hook;
    std::optional<fs::path> template_file;
  };
  InstallUndo(fs::path site, fs::path target)
      : site_(std::move(site)), target_(std::move(target)), aside_(site_ / ".corvane_skypilot.earlier") {}
  ~InstallUndo() {
    std::error_code ec;
    if (kept_ && committed_) fs::remove_all(aside_, ec);
  }
  InstallUndo(const InstallUndo&) = delete;
  InstallUndo& operator=(const InstallUndo&) = delete;

  void keep_earlier() {
    std::error_code ec;
    fs::remove_all(aside_, ec);
    if (fs::exists(fs::symlink_status(target_, ec))) {
      fs::rename(target_, aside_);
      kept_ = true;
    }
  }
  void commit() { committed_ = true; }

  // Takes the install back; returns the line that says what was done.
  std::string roll_back(const Placed& placed) {
    std::error_code ec;
    fs::remove_all(target_, ec);
    if (kept_) {
      fs::rename(aside_, target_, ec);
      return (ec ? "The earlier corvane_skypilot could not be put back from " + aside_.string() + ": " + ec.message()
                 : std::string("The earlier corvane_skypilot was put back; nothing else was changed")) +
             "\n";
    }
    std::vector<std::string> removed = {target_.string()};
    const fs::path hook = placed.hook.value_or(site_ / std::string(kHookFileName));
    if (remove_if_ours(hook, std::string(kHookContent))) removed.push_back(hook.string());
    if (placed.template_file) {
      // Without the package's own template to compare with, a template found there is left alone.
      const auto wanted = text_of(package_dir() / "templates" / std::string(kTemplateName));
      if (wanted && remove_if_ours(*placed.template_file, *wanted)) removed.push_back(placed.template_file->string());
    }
    return "Nothing of the plug-in was left installed (removed " + common::join(removed, ", ") + ")\n";
  }

 private:
  // The file's text, or nullopt when there is no readable regular file (at most 1 MiB).
  static std::optional<std::string> text_of(const fs::path& path) {
    try {
      std::string text = common::read_regular_file(path, std::size_t{1} << 20);
      std::erase(text, '\r');
      return text;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  static bool remove_if_ours(const fs::path& path, std::string content) {
    std::erase(content, '\r');
    if (text_of(path) != content) return false;
    std::error_code ec;
    return fs::remove(path, ec);
  }

  fs::path site_;
  fs::path target_;
  fs::path aside_;
  bool kept_ = false;
  bool committed_ = false;
};

common::ExitStatus cmd_install_plugin(cli::Context& ctx) {
  std::string python = ctx.text("python").value_or("");
  auto probe = environment::run_command({python, "-I", "-c", kProbe}, kPythonTimeout);
  if (probe.returncode != 0) {
    return cli::failure(
        ctx, "could not run " + python + ": " +
                 (probe.stderr_text.empty() ? "exit status " + std::to_string(probe.returncode) : probe.stderr_text));
  }
  auto facts = common::try_parse_json(last_line(probe.stdout_text));
  if (!facts || !facts->is_object() || !(*facts)["soabi"].is_string() || !(*facts)["purelib"].is_string()) {
    return cli::failure(ctx, python + " did not describe itself (is it a Python interpreter?)");
  }
  std::string soabi = (*facts)["soabi"].get<std::string>();
  std::string version = (*facts)["version"].is_string() ? (*facts)["version"].get<std::string>() : "?";
  if (soabi != kBuiltSoabi) {
    return cli::failure(ctx, python + " is Python " + version + " (" + soabi +
                                 "); the plug-in's modules were built for " + std::string(kBuiltSoabi) +
                                 ". Use an environment made from that interpreter (for example /usr/bin/python3 -m "
                                 "venv).");
  }
  // Everything is decided before anything is written.
  if (!(*facts)["venv"].is_boolean() || !(*facts)["venv"].get<bool>()) {
    return cli::failure(ctx, python +
                                 " is not the interpreter of a virtual environment; the plug-in is installed only "
                                 "into one, never into a system Python. Make one (for example /usr/bin/python3 -m "
                                 "venv DIR) and give DIR/bin/python. Nothing was written.");
  }
  // Only a real directory the interpreter named: an empty or relative answer would point the
  // copy (and the removal of an older copy) at the working directory.
  const fs::path site((*facts)["purelib"].get<std::string>());
  std::error_code ec;
  if (!site.is_absolute() || !fs::is_directory(site, ec)) {
    return cli::failure(ctx, python + " named no existing package directory (purelib " +
                                 common::dumps(Json((*facts)["purelib"])) + "). Nothing was written.");
  }
  // The plug-in is SkyPilot's: without it there the cluster template has nowhere to go.
  if ((*facts)["sky"].is_boolean() && !(*facts)["sky"].get<bool>()) {
    return cli::failure(ctx, "SkyPilot is not installed in the environment of " + python +
                                 " (it cannot import sky); install it there first (for example " +
                                 common::shell_quote(python) +
                                 " -m pip install skypilot), then run this again. Nothing was written.");
  }
  fs::path target = site / "corvane_skypilot";
  InstallUndo undo(site, target);
  try {
    undo.keep_earlier();
    copy_package(package_dir(), target);
  } catch (const fs::filesystem_error& e) {
    const std::string message = "could not copy the plug-in package to " + target.string() + ": " + e.code().message();
    throw cli::Failure(message, {.hint = undo.roll_back({})});
  }
  auto load = environment::run_command({python, "-I", "-c", kLoad}, kPythonTimeout);
  auto results = common::try_parse_json(last_line(load.stdout_text));
  if (load.returncode != 0 || !results || !results->is_object()) {
    // What the interpreter said follows the error line, then what was taken back.
    const std::string message =
        python + " could not load corvane_skypilot (exit status " + std::to_string(load.returncode) + ")";
    throw cli::Failure(message, {.hint = distinct_lines(load.stderr_text) + undo.roll_back({})});
  }
  ctx.err() << distinct_lines(load.stderr_text);
  bool template_ok = (*results)["template"].is_boolean() && (*results)["template"].get<bool>();
  bool hook_ok = (*results)["hook"].is_boolean() && (*results)["hook"].get<bool>();
  if (!template_ok || !hook_ok) {
    // What failed; what was placed beside it is taken back below, and the taking back is what
    // is said of it (a part named installed here would be gone a line later).
    if (!template_ok) ctx.out() << "Cluster template: not installed\n";
    if (!hook_ok) ctx.out() << "Start-up hook: not installed\n";
    auto text = [&](const char* key) -> std::optional<fs::path> {
      const Json& value = (*results)[key];
      if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
      return fs::path(value.get<std::string>());
    };
    const std::string missing = !template_ok && !hook_ok ? "its cluster template and start-up hook"
                                : !template_ok           ? "its cluster template"
                                                         : "its start-up hook";
    throw cli::Failure("the plug-in was not installed into " + site.string() + ": " + missing +
                           " could not be placed (see the messages above)",
                       {.hint = undo.roll_back({.hook = text("hook_path"), .template_file = text("template_path")})});
  }
  ctx.out() << "Copied corvane_skypilot to " << target.string() << "\n";
  ctx.out() << "Cluster template: installed\nStart-up hook: installed\n";
  undo.commit();
  return common::kExitOk;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& group = frontend.add_command("sky", "The SkyPilot orchestrator plug-in (the \"corvane\" cloud)");
  group.add_command("install-plugin", "Install the corvane_skypilot package into a Python environment's site-packages")
      .option(
          "--python",
          {.help = "the environment's interpreter (for example .venv/bin/python)", .required = true, .metavar = "PY"})
      .footer(
          "Installs the corvane_skypilot package (built for /usr/bin/python3) into the site-packages of the "
          "virtual environment of --python, loads it once so that it places its cluster template and start-up "
          "hook, and prints both results. SkyPilot must be installed in that environment first. A failed "
          "install leaves the environment as it was.\n"
          "Exit status: 0 when both are in place, 1 when --python is not a virtual environment's interpreter "
          "of the same Python version, SkyPilot is not installed there, or the package does not load or place "
          "both, 2 for usage errors.")
      .handler(cmd_install_plugin);
}

}  // namespace corvane::orchestrator_plugin
