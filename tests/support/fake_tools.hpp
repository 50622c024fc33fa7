#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
// PATH for login shells, so a fake reaches `bash -lc ...` only through HOME; activate() sets both
// HOME and PATH so plain exec lookups and login shells alike find the fakes.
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

  // Appends a line to the login profile (after the PATH line), e.g. "export CUDA_VISIBLE_DEVICES=0".
  void add_profile_line(const std::string& line);

  // Sets HOME to home() and puts bin() first on PATH for this process until the result is
  // destroyed. Not thread-safe (see ScopedEnv).
  [[nodiscard]] ScopedEnv activate() const;
  // The same two variables as overrides for run_capture (RunOptions::env).
  std::map<std::string, std::optional<std::string>> env_overrides() const;

 private:
  void write_profiles() const;
  TempDir dir_;
  std::vector<std::string> profile_lines_{};
};

}  // namespace corvane::testing_support
