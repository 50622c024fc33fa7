#pragma once
// The `corvane credentials` and `corvane config` command groups.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/exit_status.hpp"

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::config {

// Adds `credentials set PROVIDER`, `credentials list` and `config default` to the front end.
void add_commands(cli::FrontEnd& frontend);

// Front-end commands. Messages go to `out`, a failure's report (cli::failure) to `err`; the
// result is the exit status.
//
// `corvane credentials set PROVIDER`: reads the key from the first line of `in`.
common::ExitStatus cmd_credentials_set(const std::string& provider, std::istream& in, std::ostream& out,
                                       std::ostream& err);
// Same, reading from the process's standard input: a prompt without echo on a terminal,
// else the first line of the input. The key is never taken from the command line.
common::ExitStatus cmd_credentials_set_stdin(const std::string& provider, std::ostream& out, std::ostream& err);
// `corvane credentials list`: every provider in the key file and every provider key in the
// environment, redacted.
common::ExitStatus cmd_credentials_list(std::ostream& out, std::ostream& err);

// Reads one line from the terminal on `fd` with echo switched off, after writing `prompt`
// to it. nullopt at end of input or when `fd` is not a terminal.
std::optional<std::string> read_secret_line(int fd, std::string_view prompt);

}  // namespace corvane::config
