/*
 * Writes throwaway scripts that stand in for command-line tools, and builds the HOME and PATH
 * through which the code under test finds them. Settings collect in member lists; each change
 * rewrites the login profiles at once, while this process sees it only after activate() or
 * reactivate() computes the variables again. Scripts and test talk through files under the kit's
 * root: the scripts leave call records there, and the test reads them back or writes the next
 * answers.
 */
#include "support/fake_tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/shell.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support {
namespace fs = std::filesystem;

namespace {

// A name becomes a single path component under bin/ and other directories of the kit, so anything
// that could point elsewhere or cut the path short is refused with invalid_argument.
void check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::invalid_argument("bad fake tool name: " + name);
  }
}

// NUL ends a part rather than separating two, so empty arguments survive and no extra one appears:
// "a", NUL, NUL gives {"a", ""}. Empty data gives no parts, and a last part without its NUL is
// still returned.
std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    parts.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

FakeTools::FakeTools() : dir_("corvane-fakes") {
  fs::create_directories(bin());
  fs::create_directories(home());
  write_profiles();
}

void FakeTools::write_profiles() const {
  std::string path = common::shell_quote(bin().string());
  for (const auto& dir : path_dirs_) path += ":" + common::shell_quote(dir);
  // "$PATH" stays unexpanded in the file: the login shell fills in its own value when it reads the
  // profile.
  path += only_fakes_ ? ":" + common::shell_quote(host_bin().string()) : std::string(":\"$PATH\"");
  std::string profile = "# written by the test harness\nexport PATH=" + path + "\n";
  for (const auto& line : profile_lines_) profile += line + "\n";
  write_file(home() / ".bash_profile", profile);
  write_file(home() / ".profile", profile);
}

void FakeTools::add_profile_line(const std::string& line) {
  profile_lines_.push_back(line);
  write_profiles();
}

void FakeTools::set_env(const std::string& name, const std::string& value) {
  // PATH and HOME are refused because env_overrides() lets these entries replace its own, which
  // would hide the fakes.
  if (name.empty() || name == "PATH" || name == "HOME" || name.find_first_of("= \t\n'\"$") != std::string::npos) {
    throw std::invalid_argument("set_env cannot set " + name);
  }
  // env_ keeps one entry per name, the latest. The profile keeps the older export line too, and
  // the later one wins when the shell runs them in order.
  std::erase_if(env_, [&](const auto& entry) { return entry.first == name; });
  env_.emplace_back(name, value);
  profile_lines_.push_back("export " + name + "=" + common::shell_quote(value));
  write_profiles();
}

void FakeTools::add_to_path(const std::filesystem::path& dir) {
  if (dir.string().find(':') != std::string::npos) throw std::invalid_argument("a PATH entry cannot hold ':'");
  path_dirs_.push_back(dir.string());
  write_profiles();
}

void FakeTools::only_fakes_on_path(const std::vector<std::string>& host_tools) {
  fs::create_directories(host_bin());
  std::vector<std::string> names = host_tools;
  // bash is linked even when host_tools is empty.
  names.insert(names.begin(), "bash");
  for (const std::string& name : names) {
    check_name(name);
    // symlink_status looks at the link itself, so a name linked by an earlier call, as bash is on
    // a second one, is skipped instead of making create_symlink fail.
    if (fs::exists(fs::symlink_status(host_bin() / name))) continue;
    // The first directory holding the tool wins; a tool found in none of them gets no link.
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      const fs::path real = dir + name;
      if (fs::exists(real)) {
        fs::create_symlink(real, host_bin() / name);
        break;
      }
    }
  }
  only_fakes_ = true;
  write_profiles();
}

std::string FakeTools::search_path() const {
  std::string path = bin().string();
  for (const auto& dir : path_dirs_) path += ":" + dir;
  if (only_fakes_) return path + ":" + host_bin().string();
  const char* inherited = std::getenv("PATH");
  return path + ":" + (inherited && *inherited ? inherited : "/usr/local/bin:/usr/bin:/bin");
}

fs::path FakeTools::add(const std::string& name, const std::string& script) {
  check_name(name);
  std::string text = script.rfind("#!", 0) == 0 ? script : "#!/bin/bash\n" + script;
  if (text.empty() || text.back() != '\n') text += '\n';
  auto path = bin() / name;
  write_file(path, text, true);
  return path;
}

fs::path FakeTools::add_python(const std::string& name, const std::string& code) {
  return add(name, "#!/usr/bin/python3\n" + code);
}

fs::path FakeTools::add_canned(const std::string& name, const FakeOutput& output) {
  check_name(name);
  auto data = root() / "fakes" / name;
  write_file(data / "out", output.out);
  write_file(data / "err", output.err);
  // Written by bash's own printf, so that the fake works on a PATH of fakes alone; a text
  // holding a NUL byte (which a shell word cannot) is copied from its file by cat.
  auto emit = [](const std::string& text, const fs::path& file, const char* redirect) -> std::string {
    if (text.empty()) return "";
    if (text.find('\0') == std::string::npos) return "printf '%s' " + common::shell_quote(text) + redirect + "\n";
    return "cat " + common::shell_quote(file.string()) + redirect + "\n";
  };
  return add(name, emit(output.out, data / "out", "") + emit(output.err, data / "err", " >&2") + "exit " +
                       std::to_string(output.exit_code) + "\n");
}

// Builds a bash script that claims a numbered directory under calls/<name>, fills it, marks it
// done and only then answers. It runs mkdir, env and cat as programs, so after only_fakes_on_path
// these must still be reachable on PATH.
fs::path FakeTools::add_recorder(const std::string& name, const FakeOutput& output, const std::string& after_record,
                                 bool read_stdin) {
  check_name(name);
  auto data = root() / "fakes" / name;
  write_file(data / "out", output.out);
  write_file(data / "err", output.err);
  const std::string calls_dir = common::shell_quote((root() / "calls" / name).string());
  std::string s;
  s += "__d=" + calls_dir + "\n";
  s += "mkdir -p \"$__d\"\n";
  s += "__n=1\n";
  // mkdir fails when the directory exists, so it both tests and claims a number in one step: with
  // 1 and 2 taken the next call gets 3, and two calls at once cannot share one.
  s += "while ! mkdir \"$__d/$__n\" 2>/dev/null; do __n=$((__n+1)); done\n";
  // Without arguments printf would still write one NUL, which split_nul would read back as one
  // empty argument; hence the separate branch.
  s += "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\" >\"$__d/$__n/args\"; else : >\"$__d/$__n/args\"; fi\n";
  s += "printf '%s' \"$PWD\" >\"$__d/$__n/cwd\"\n";
  s += "env -0 >\"$__d/$__n/env\"\n";
  if (read_stdin) {
    s += "if [ -t 0 ]; then : >\"$__d/$__n/stdin\"; else cat >\"$__d/$__n/stdin\"; fi\n";
  } else {
    s += ": >\"$__d/$__n/stdin\"\n";
  }
  // The marker comes after every record file, since calls() skips directories without it, and
  // before after_record, so a call that is still waiting or exits there already counts.
  s += ": >\"$__d/$__n/done\"\n";
  if (!after_record.empty()) s += after_record + "\n";
  s += "cat " + common::shell_quote((data / "out").string()) + "\n";
  s += "cat " + common::shell_quote((data / "err").string()) + " >&2\n";
  s += "exit " + std::to_string(output.exit_code) + "\n";
  return add(name, s);
}

std::vector<FakeCall> FakeTools::calls(const std::string& name) const {
  check_name(name);
  std::vector<std::pair<long, FakeCall>> found;
  auto dir = root() / "calls" / name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto id = entry.path().filename().string();
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (!fs::exists(entry.path() / "done")) continue;  // still being recorded
    FakeCall call;
    call.args = split_nul(read_file(entry.path() / "args"));
    call.input = read_file(entry.path() / "stdin");
    call.cwd = read_file(entry.path() / "cwd");
    for (const auto& kv : split_nul(read_file(entry.path() / "env"))) {
      // Only the first '=' splits: "A=b=c" becomes A with the value "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) call.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    found.emplace_back(std::stol(id), std::move(call));
  }
  // Directory order is unspecified, and sorting by number puts call 10 after call 9, which sorting
  // by text would not.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FakeCall> out;
  for (auto& [id, call] : found) out.push_back(std::move(call));
  return out;
}

ScopedEnv FakeTools::activate() const {
  ScopedEnv env;
  for (const auto& [name, value] : env_overrides()) env.set(name, *value);
  return env;
}

void FakeTools::reactivate(ScopedEnv& active) const {
  // The old values must be back before activate() runs: search_path() reads PATH from this process
  // and would otherwise stack bin/ on an already faked PATH. It also empties the saved list, so
  // the assignment below has nothing left to restore over the new values.
  active.restore();
  active = activate();
}

std::map<std::string, std::optional<std::string>> FakeTools::env_overrides() const {
  std::map<std::string, std::optional<std::string>> vars = {{"HOME", home().string()}, {"PATH", search_path()}};
  for (const auto& [name, value] : env_) vars[name] = value;
  return vars;
}

AnsweringFake::AnsweringFake(FakeTools& tools, const std::string& name, const AnsweringFakeOptions& options)
    : dir_(tools.root() / name) {
  fs::create_directories(dir_);
  std::string script = "d=" + common::shell_quote(dir_.string()) + "\nprintf '%s\\n' \"$*\" >> \"$d/calls\"\n";
  if (options.keep_input) script += "cat > \"$d/in\"\n";
  if (options.keys.empty()) {
    script += "k=answer\n";
  } else {
    script += "case " + options.subject + " in\n";
    // The quoted text matches literally, while the key is unquoted so that the shell expands words
    // such as $3 in it. With {"topo -m", "topo"}, the call `topo -m` sets k=topo and answers from
    // topo.out, topo.err and topo.rc.
    for (const auto& [args, key] : options.keys) script += "  " + common::shell_quote(args) + ") k=" + key + ";;\n";
    script += "  *) echo \"unexpected " + name + " call: $*\" >&2; exit 97;;\nesac\n";
  }
  // The files are read at each call, so a later set() takes effect without rewriting the script. A
  // key never set prints nothing and exits 0.
  script +=
      "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
      "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
      "exit \"$(cat \"$d/$k.rc\" 2>/dev/null || echo 0)\"\n";
  tools.add(name, script);
}

void AnsweringFake::set(const std::string& key, const std::string& out, const std::string& err, int rc) const {
  write_file(dir_ / (key + ".out"), out);
  write_file(dir_ / (key + ".err"), err);
  write_file(dir_ / (key + ".rc"), std::to_string(rc));
}

std::vector<std::string> AnsweringFake::calls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ / "calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> AnsweringFake::take_calls() const {
  auto taken = calls();
  forget_calls();
  return taken;
}

// Removing the log also makes called() false until the next call creates it again; with no log
// there is nothing to remove and no error.
void AnsweringFake::forget_calls() const { fs::remove(dir_ / "calls"); }

bool AnsweringFake::called() const { return fs::exists(dir_ / "calls"); }

std::string AnsweringFake::input() const { return fs::exists(dir_ / "in") ? read_file(dir_ / "in") : std::string(); }

std::string nvidia_smi_query_fake(const std::vector<std::map<std::string, std::string>>& gpus,
                                  const std::vector<std::string>& refused, const std::string& before) {
  std::string script = before + "\n";
  script +=
      "refuse() { echo \"Field \\\"$1\\\" is not a valid field to query.\" >&2; echo >&2; "
      "echo \"Please run 'nvidia-smi --help-query-gpu' for help.\" >&2; exit 2; }\n";
  script +=
      "case \"$1 $2\" in --query-gpu=*' --format=csv,noheader,nounits') ;; *)\n"
      "  echo \"Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\"; exit 2 ;;\nesac\n";
  // Splits the list at commas: "--query-gpu=index,name" gives the fields index and name.
  script += "IFS=, read -r -a fields <<< \"${1#--query-gpu=}\"\n";
  // Each GPU becomes a bash associative array, gpu0, gpu1 and so on, from field name to value.
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    script += "declare -A gpu" + std::to_string(i) + "=(";
    for (const auto& [field, value] : gpus[i]) {
      script += "[" + common::shell_quote(field) + "]=" + common::shell_quote(value) + " ";
    }
    script += ")\n";
  }
  // Commas around both sides make only whole names match: refusing "index" leaves "pci.index"
  // alone. This runs before the check for no GPUs, so a refused field exits 2 even then.
  for (const std::string& field : refused)
    script += "[[ \",${1#--query-gpu=},\" == *" + common::shell_quote("," + field + ",") + "* ]] && refuse " +
              common::shell_quote(field) + "\n";
  if (gpus.empty()) script += "echo 'No devices were found'; exit 6\n";
  // Rows are held back until all are built, so a field missing from a later GPU exits without
  // printing earlier rows. The -v test tells a missing field from an empty value, and ", " goes in
  // only once the line has text: 0 and H100 give "0, H100". unset -n drops the reference, not the
  // array it names.
  script += "rows=()\n";
  script += "for ((i = 0; i < " + std::to_string(gpus.size()) +
            "; i++)); do\n"
            "  declare -n gpu=\"gpu$i\"; line=\n"
            "  for f in \"${fields[@]}\"; do\n"
            "    [[ -v gpu[$f] ]] || refuse \"$f\"\n"
            "    line+=\"${line:+, }${gpu[$f]}\"\n"
            "  done\n"
            "  rows+=(\"$line\"); unset -n gpu\n"
            "done\n"
            "[ ${#rows[@]} -eq 0 ] || printf '%s\\n' \"${rows[@]}\"\n";
  return script;
}

}  // namespace corvane::testing_support
