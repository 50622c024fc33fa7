#include "orchestrator_plugin/cli/commands.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "cli/frontend.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "environment/process.hpp"

namespace corvane::orchestrator_plugin {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr const char* kBuiltPackageDir = CORVANE_SKYPILOT_DIR;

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
constexpr const char* kBuiltSoabi = CORVANE_SKYPILOT_SOABI;
constexpr std::int64_t kPythonTimeout = 120;

// What the target interpreter says about itself; -I keeps the caller's PYTHONPATH and
// working directory out of it.
constexpr const char* kProbe =
    "import json, sys, sysconfig\n"
    "print(json.dumps({'soabi': sysconfig.get_config_var('SOABI'),\n"
    "                  'version': '%d.%d.%d' % sys.version_info[:3],\n"
    "                  'purelib': sysconfig.get_paths()['purelib'],\n"
    "                  'venv': sys.prefix != getattr(sys, 'base_prefix', sys.prefix)}))\n";

// Loading the package places the template and hook; asking each step again afterwards only
// compares the files and reports whether they are in place.
constexpr const char* kLoad =
    "import json\n"
    "import corvane_skypilot\n"
    "from corvane_skypilot import stencilset\n"
    "print(json.dumps({'template': bool(stencilset._install_jinja_template()),\n"
    "                  'hook': bool(stencilset._install_pth_file())}))\n";

std::string last_line(const std::string& text) {
  auto pos = text.find_last_of('\n');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// The interpreter's messages, each line once (the explicit re-checks repeat the load's).
void relay_messages(const std::string& text, std::ostream& err) {
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && seen.insert(line).second) err << line << "\n";
  }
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

int cmd_install_plugin(cli::Context& ctx) {
  std::string python = ctx.text("python").value_or("");
  auto probe = environment::run_command({python, "-I", "-c", kProbe}, kPythonTimeout);
  if (probe.returncode != 0) {
    ctx.err() << "Error: could not run " << python << ": "
              << (probe.stderr_text.empty() ? "exit status " + std::to_string(probe.returncode) : probe.stderr_text)
              << "\n";
    return 1;
  }
  auto facts = common::try_parse_json(last_line(probe.stdout_text));
  if (!facts || !facts->is_object() || !(*facts)["soabi"].is_string() || !(*facts)["purelib"].is_string()) {
    ctx.err() << "Error: " << python << " did not describe itself (is it a Python interpreter?)\n";
    return 1;
  }
  std::string soabi = (*facts)["soabi"].get<std::string>();
  std::string version = (*facts)["version"].is_string() ? (*facts)["version"].get<std::string>() : "?";
  if (soabi != kBuiltSoabi) {
    ctx.err() << "Error: " << python << " is Python " << version << " (" << soabi
              << "); the plug-in's modules were built for " << kBuiltSoabi
              << ". Use an environment made from that interpreter (for example /usr/bin/python3 -m venv).\n";
    return 1;
  }
  // Everything is decided before anything is written.
  if (!(*facts)["venv"].is_boolean() || !(*facts)["venv"].get<bool>()) {
    ctx.err() << "Error: " << python
              << " is not the interpreter of a virtual environment; the plug-in is installed only into one, never "
                 "into a system Python. Make one (for example /usr/bin/python3 -m venv DIR) and give DIR/bin/python."
              << " Nothing was written.\n";
    return 1;
  }
  // Only a real directory the interpreter named: an empty or relative answer would point the
  // copy (and the removal of an older copy) at the working directory.
  const fs::path site((*facts)["purelib"].get<std::string>());
  std::error_code ec;
  if (!site.is_absolute() || !fs::is_directory(site, ec)) {
    ctx.err() << "Error: " << python << " named no existing package directory (purelib "
              << common::dumps(Json((*facts)["purelib"])) << "). Nothing was written.\n";
    return 1;
  }
  fs::path target = site / "corvane_skypilot";
  try {
    copy_package(package_dir(), target);
  } catch (const fs::filesystem_error& e) {
    ctx.err() << "Error: could not copy the plug-in package to " << target.string() << ": " << e.code().message()
              << "\n";
    return 1;
  }
  ctx.out() << "Copied corvane_skypilot to " << target.string() << "\n";

  auto load = environment::run_command({python, "-I", "-c", kLoad}, kPythonTimeout);
  relay_messages(load.stderr_text, ctx.err());
  auto results = common::try_parse_json(last_line(load.stdout_text));
  if (load.returncode != 0 || !results || !results->is_object()) {
    ctx.err() << "Error: " << python << " could not load corvane_skypilot (exit status " << load.returncode << ")\n";
    return 1;
  }
  bool template_ok = (*results)["template"].is_boolean() && (*results)["template"].get<bool>();
  bool hook_ok = (*results)["hook"].is_boolean() && (*results)["hook"].get<bool>();
  ctx.out() << "Cluster template: " << (template_ok ? "installed" : "not installed") << "\n";
  ctx.out() << "Start-up hook: " << (hook_ok ? "installed" : "not installed") << "\n";
  return template_ok && hook_ok ? 0 : 1;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& group = frontend.add_command("sky", "The SkyPilot orchestrator plug-in (the \"corvane\" cloud)");
  group.add_command("install-plugin", "Install the corvane_skypilot package into a Python environment's site-packages")
      .option(
          "--python",
          {.help = "the environment's interpreter (for example .venv/bin/python)", .required = true, .metavar = "PY"})
      .handler(cmd_install_plugin);
}

}  // namespace corvane::orchestrator_plugin
