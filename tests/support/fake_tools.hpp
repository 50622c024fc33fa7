#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support {

// One recorded invocation of a recording fake (see FakeTools::add_recorder).
struct FakeCall {
  std::vector<std::string> args{};           // the arguments, without the program name
  std::string input{};                       // what it read on standard input ("" when stdin was a terminal)
  std::string cwd{};                         // its working directory
  std::map<std::string, std::string> env{};  // its whole environment
};

// Canned behaviour for add_canned / add_recorder.
struct FakeOutput {
  std::string out{};  // written to standard output, byte for byte
  std::string err{};  // written to standard error, byte for byte
  int exit_code = 0;
};

// A kit of fake command-line tools: a temporary bin/ directory and a temporary HOME whose
// .bash_profile (and .profile, for sh -l) put bin/ first on PATH. Debian's /etc/profile resets
// PATH for login shells, so a fake reaches `bash -lc ...` (a remote node's shell) only through
// HOME; commands on this host run with our own environment and find a fake only on our PATH.
// activate() sets both HOME and PATH so both kinds find the fakes, and so do the settings of
// set_env, add_to_path and only_fakes_on_path: each goes to the profile and to activate() /
// env_overrides() alike. add_profile_line alone reaches login shells only.
//
//   FakeTools tools;
//   tools.add("nvidia-smi", "echo 'GPU 0: fake'");
//   tools.add_recorder("scontrol", {.out = "ok\n"});
//   auto env = tools.activate();                 // HOME and PATH restored when env goes
//   ... run the code under test ...
//   EXPECT_EQ(tools.calls("scontrol").at(0).args, (std::vector<std::string>{"show", "node"}));
class FakeTools {
 public:
  FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  // Writes bin/<name>. A script starting with "#!" is written as given; otherwise it is a bash
  // body and gets "#!/bin/bash" put in front. Replaces an earlier fake of that name.
  std::filesystem::path add(const std::string& name, const std::string& script);
  // Writes bin/<name> as a Python program run by /usr/bin/python3.
  std::filesystem::path add_python(const std::string& name, const std::string& code);
  // A fake that prints `output.out` / `output.err` and exits with `output.exit_code`.
  std::filesystem::path add_canned(const std::string& name, const FakeOutput& output);
  // Like add_canned, and each call is recorded first (arguments, standard input, working
  // directory, environment); read them back with calls(). `after_record` is bash run after
  // recording and before the canned output (for a delay or a conditional exit, say).
  // When `read_stdin` is false, the fake leaves standard input alone (for callers that never
  // close it); it is also skipped when standard input is a terminal.
  std::filesystem::path add_recorder(const std::string& name, const FakeOutput& output = {},
                                     const std::string& after_record = "", bool read_stdin = true);
  // The calls of a recording fake so far, in call order.
  std::vector<FakeCall> calls(const std::string& name) const;

  // Appends a line to the login profile (after the PATH line), e.g. a banner; a line for login
  // shells only (a remote node's). A variable local commands need too goes through set_env.
  void add_profile_line(const std::string& line);
  // `name`=`value` for both kinds of shell: exported by the login profile (in call order with
  // add_profile_line) and set by activate() / env_overrides(). Not for PATH (add_to_path).
  void set_env(const std::string& name, const std::string& value);
  // `dir` on the search path right after bin/ (and the directories added before it), for both.
  void add_to_path(const std::filesystem::path& dir);
  // The search path from now on: bin/, the add_to_path directories and a directory of links to
  // this host's programs named in `host_tools` (bash always: commands on this host run through
  // it), and nothing of the inherited PATH, so the host's own tools stay out of sight; for both.
  void only_fakes_on_path(const std::vector<std::string>& host_tools = {});
  // The search path activate() and env_overrides() give: bin/, the add_to_path directories, then
  // the links of only_fakes_on_path or else our PATH (a default when it is unset or empty).
  std::string search_path() const;

  // Sets HOME to home(), PATH to search_path() and the set_env variables for this process until
  // the result is destroyed. Not thread-safe (see ScopedEnv).
  [[nodiscard]] ScopedEnv activate() const;
  // Puts `active` (an earlier activate()) back and activates afresh: settings made after it
  // then reach this process too.
  void reactivate(ScopedEnv& active) const;
  // The same variables as overrides for run_capture (RunOptions::env).
  std::map<std::string, std::optional<std::string>> env_overrides() const;

 private:
  void write_profiles() const;
  std::filesystem::path host_bin() const { return dir_.path() / "host-bin"; }
  TempDir dir_;
  std::vector<std::string> profile_lines_{};
  std::vector<std::pair<std::string, std::string>> env_{};
  std::vector<std::string> path_dirs_{};
  bool only_fakes_ = false;
};

// How an AnsweringFake picks the answer of a call.
struct AnsweringFakeOptions {
  // (argument text, key) pairs: a call whose `subject` is exactly the argument text answers
  // from that key's files; a call matching none prints "unexpected <name> call: <args>" on
  // standard error and exits 97. A key may use the call's words ("level$3"). With no pairs,
  // every call answers from the key "answer".
  std::vector<std::pair<std::string, std::string>> keys{};
  // The shell words matched against the argument texts: all arguments by default.
  std::string subject = "\"$*\"";
  // Keeps each call's standard input in the file `in` (input()).
  bool keep_input = false;
};

// A fake tool that answers from files the test writes: set(key, out, err, rc) makes the calls
// that pick `key` print `out` and `err` and exit with `rc` (files <key>.out, .err and .rc in a
// directory <root>/<name> of the kit). Every call's arguments are logged, one line a call.
//
//   AnsweringFake smi(tools, "nvidia-smi", {.keys = {{"topo -m", "topo"}}});
//   smi.set("topo", matrix_text);
//   smi.set("topo", "", "NVML: driver not loaded\n", 9);
class AnsweringFake {
 public:
  AnsweringFake(FakeTools& tools, const std::string& name, const AnsweringFakeOptions& options = {});

  // What the calls that pick `key` answer from now on.
  void set(const std::string& key, const std::string& out, const std::string& err = "", int rc = 0) const;
  // The same for a fake without keys.
  void set_answer(const std::string& out, const std::string& err = "", int rc = 0) const {
    set("answer", out, err, rc);
  }
  // The argument texts of every call so far.
  std::vector<std::string> calls() const;
  // The same, and forget them.
  std::vector<std::string> take_calls() const;
  void forget_calls() const;
  bool called() const;
  // The standard input of the latest call (with keep_input).
  std::string input() const;

 private:
  std::filesystem::path dir_;
};

// The bash body of an nvidia-smi that answers `--query-gpu=FIELDS --format=csv,noheader,nounits`
// as the tool does: one line a GPU, its values of the fields asked in the order asked, joined by
// ", "; a field it does not know (one missing from a GPU's map, or named in `refused`, as an older
// driver refuses the newer clock reasons' name) is refused with the tool's words and status 2,
// and so is any other call. `before` is bash run first (a call log, a delay).
std::string nvidia_smi_query_fake(const std::vector<std::map<std::string, std::string>>& gpus,
                                  const std::vector<std::string>& refused = {}, const std::string& before = "");

}  // namespace corvane::testing_support
