// The `corvane credentials set|list` and `corvane config default` commands.
#include "config/cli/commands.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/default_config.hpp"
#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/stop_signals.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "config/credentials.hpp"

namespace corvane::config {

namespace {

constexpr std::size_t kMaxKeyLine = 64 * 1024;

// First line of `in` (without its line break), at most kMaxKeyLine bytes; nullopt when the
// input is empty or the line is longer.
std::optional<std::string> read_key_line(std::istream& in) {
  std::string line;
  char c;
  // Tells empty input from an empty first line: no bytes at all gives nullopt, a lone line break
  // gives an empty string.
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') break;
    // Checked before the append, so a line of exactly kMaxKeyLine bytes still passes. One byte
    // more refuses the whole line instead of returning a shortened key.
    if (line.size() >= kMaxKeyLine) return std::nullopt;
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

// An empty variable counts as unset, the same rule load_api_key follows, so the messages here
// agree with the key that is really used.
std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> read_secret_line(int fd, std::string_view prompt) {
  // This call also serves as the terminal test: it fails for a pipe or a file, and the function
  // returns before any setting is changed or any prompt written.
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the user still sees the line end
  // Ctrl-C must not leave the terminal without echo: it cuts the read short, the echo comes
  // back, and then it is raised again.
  common::InterruptAfterUndo ctrl_c;
  // Echo goes off before the prompt appears, so nothing typed after it is ever shown.
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  if (!prompt.empty() && ::write(fd, prompt.data(), prompt.size()) < 0) {
    // No prompt shown; reading still works.
  }

  std::string line;
  bool got_any = false;
  for (;;) {
    // Waiting before every single-byte read gives Ctrl-C a point to end the loop, so control
    // reaches the code that restores the echo.
    if (!ctrl_c.wait_readable(fd)) break;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line, and the bytes read so far still count as the
    // answer.
    if (n <= 0) break;
    got_any = true;
    if (c == '\n' || line.size() >= kMaxKeyLine) break;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (ctrl_c.came()) {
    // The partly typed key is overwritten before the interrupt is raised again, because by default
    // that signal ends the process and nothing after it would run.
    std::fill(line.begin(), line.end(), '\0');
    ctrl_c.pass_on();
    return std::nullopt;
  }
  ctrl_c.pass_on();
  // Pressing Enter at once yields an empty string, while end of input before any byte yields
  // nullopt.
  if (!got_any) return std::nullopt;
  return line;
}

common::ExitStatus cmd_credentials_set(const std::string& provider, std::istream& in, std::ostream& out,
                                       std::ostream& err) {
  const auto line = read_key_line(in);
  // Missing input, an overlong line and a line that strips down to nothing all become an empty key
  // here, and so share one error message.
  const std::string key = line ? common::strip(*line) : std::string();
  if (key.empty()) {
    return cli::failure(err, "no API key given (pass it on standard input, never on the command line)");
  }
  std::filesystem::path path;
  try {
    // Throws when the provider name or the key cannot be stored or the file cannot be written; the
    // success message below is therefore reached only after the new file is in place.
    path = store_api_key(provider, key);
  } catch (const std::exception& e) {
    return cli::failure(err, e.what());
  }
  // redact shows the last four characters only for keys of at least 12 characters; an 11-character
  // key prints as *** alone.
  out << "Stored the API key for " << provider << " (" << redact(key) << ") in " << path.string() << "\n";
  // load_api_key looks at this variable first, so without the note a user could store a new key
  // and wonder why the old one is still in use.
  const std::string var = env_var_for(provider);
  if (env_value(var)) {
    out << "Note: " << var << " is set in the environment and takes precedence over the stored key.\n";
  }
  return common::kExitOk;
}

common::ExitStatus cmd_credentials_set_stdin(const std::string& provider, std::ostream& out, std::ostream& err) {
  if (::isatty(STDIN_FILENO)) {
    auto key = read_secret_line(STDIN_FILENO, "API key for " + provider + ": ");
    // The typed key is wrapped in a stream so that it passes the same stripping and checks as
    // piped input. A nullopt becomes an empty stream and ends in the "no API key given" failure.
    std::istringstream in(key.value_or(""));
    const common::ExitStatus rc = cmd_credentials_set(provider, in, out, err);
    if (key) std::fill(key->begin(), key->end(), '\0');
    return rc;
  }
  return cmd_credentials_set(provider, std::cin, out, err);
}

// Builds the table in two passes: first the providers in the key file, then the environment
// variables that no stored provider accounts for. A missing key file is no error, since
// stored_keys then returns an empty list.
common::ExitStatus cmd_credentials_list(std::ostream& out, std::ostream& err) {
  std::filesystem::path path;
  std::vector<std::pair<std::string, std::string>> stored;
  try {
    path = default_credentials_path();
    stored = stored_keys(path);
  } catch (const std::exception& e) {
    return cli::failure(err, e.what());
  }

  // Cells hold text that is already quoted and redacted, so the column widths are measured on
  // exactly what is printed.
  struct Row {
    std::string provider, key, source;
  };
  std::vector<Row> rows;
  std::vector<std::string> covered;  // variables already shown through a stored provider
  for (const auto& [provider, key] : stored) {
    const std::string var = env_var_for(provider);
    // Recorded whether or not the variable is set; when it is set, this keeps the second pass from
    // listing the same provider again.
    covered.push_back(var);
    // The environment wins over the file, as in load_api_key, so the row shows the key a lookup
    // would return.
    if (auto value = env_value(var)) {
      rows.push_back({common::OutsideText(provider).quoted_name(), redact(common::strip(*value)),
                      common::OutsideText(var).quoted_name() + " (overrides the file)"});
    } else {
      rows.push_back({common::OutsideText(provider).quoted_name(), redact(key), "file"});
    }
  }
  constexpr std::string_view kPrefix = "CORVANE_", kSuffix = "_API_KEY";
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const auto eq = kv.find('=');
    // Skips entries without "=" and those with nothing after it, in line with env_value treating
    // an empty variable as unset.
    if (eq == std::string_view::npos || eq + 1 == kv.size()) continue;
    const std::string name(kv.substr(0, eq));
    // The length test must come along with the two affix tests. CORVANE_API_KEY has 15 characters
    // and matches both prefix and suffix by sharing an underscore, but the affixes together need
    // 16, so the length computed for the middle below would wrap around. Requiring more than 16
    // also rules out an empty provider name.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    if (std::find(covered.begin(), covered.end(), name) != covered.end()) continue;
    covered.push_back(name);
    // For CORVANE_MY_CLOUD_API_KEY, 24 - 8 - 8 leaves the 8 characters MY_CLOUD, listed as
    // my-cloud. The mapping is not reversible: env_var_for turns both my-cloud and my_cloud into
    // the same name, and the hyphen form is the one shown.
    const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    rows.push_back({common::OutsideText(common::replace_all(common::to_lower_ascii(middle), "_", "-")).quoted_name(),
                    redact(common::strip(kv.substr(eq + 1))), common::OutsideText(name).quoted_name()});
  }

  if (rows.empty()) {
    out << "No API keys found in the environment or in " << path.string() << ".\n";
    return common::kExitOk;
  }
  Row header{"PROVIDER", "KEY", "SOURCE"};
  // Widths start from the header and only grow, so the subtractions in print cannot go below zero
  // for the header or any row.
  std::size_t w1 = header.provider.size(), w2 = header.key.size();
  for (const auto& r : rows) {
    w1 = std::max(w1, r.provider.size());
    w2 = std::max(w2, r.key.size());
  }
  auto print = [&](const Row& r) {
    // Pads to the widest cell plus two spaces: with w1 at 12, an 8-byte provider is followed by 6
    // spaces.
    out << r.provider << std::string(w1 - r.provider.size() + 2, ' ') << r.key
        << std::string(w2 - r.key.size() + 2, ' ') << r.source << "\n";
  };
  out << "Key file: " << path.string() << "\n";
  print(header);
  for (const auto& r : rows) print(r);
  return common::kExitOk;
}

namespace {

common::ExitStatus handle_set(cli::Context& ctx) {
  // Words after the provider would be a key typed on the command line (and so in the shell
  // history and the process list): refuse them without repeating them.
  if (!ctx.texts("unexpected").empty()) {
    return cli::usage_error(ctx,
                            "the API key is never taken from the command line; pipe it on standard input or enter "
                            "it at the prompt");
  }
  const std::string provider = ctx.text("provider").value_or("");
  // Only the process's own standard input can be a terminal to prompt on, so the stream is
  // compared by address; any other stream in the context is read directly.
  if (&ctx.in() == &std::cin) return cmd_credentials_set_stdin(provider, ctx.out(), ctx.err());
  return cmd_credentials_set(provider, ctx.in(), ctx.out(), ctx.err());
}

common::ExitStatus handle_list(cli::Context& ctx) { return cmd_credentials_list(ctx.out(), ctx.err()); }

common::ExitStatus handle_config_default(cli::Context& ctx) {
  std::string_view text = cli::default_config_text();
  ctx.out() << text;
  // Adds a line break only when the text lacks one, so the output ends in a full line; an empty
  // text prints nothing.
  if (!text.empty() && text.back() != '\n') ctx.out() << "\n";
  return common::kExitOk;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& group = frontend.add_command("credentials", "Store and list GPU provider API keys");
  // Whatever is typed here may be a key: usage errors never repeat it.
  group.conceal_arguments();
  // The optional, repeatable "unexpected" positional exists so that extra words reach handle_set,
  // which answers with its own explanation. Being optional, it leaves the normal call with just a
  // provider valid.
  group
      .add_command("set",
                   "Store a provider's API key, read from standard input (or prompted for without echo on a "
                   "terminal), in ~/.corvane/credentials.yaml")
      .positional("provider", {.help = "Provider name, e.g. kestrane"})
      .positional("unexpected",
                  {.help = "Refused: the key is never read from the command line", .required = false, .many = true})
      .footer(
          "The key is read from standard input (or prompted for without echo on a terminal), never from the "
          "command line, and stored in ~/.corvane/credentials.yaml (mode 0600).\n"
          "Exit status: 0 when stored, 1 when the key or the file is refused or cannot be written, 2 for "
          "usage errors (also a key given on the command line).")
      .handler(handle_set);
  // Takes no provider argument, because the handler always reports on the whole key file and
  // environment.
  group.add_command("list", "List provider API keys from the environment and the key file, redacted")
      .footer(
          "Lists each provider's key from CORVANE_<PROVIDER>_API_KEY and ~/.corvane/credentials.yaml, "
          "redacted.\n"
          "Exit status: 0 when listed, 1 when the key file cannot be read, 2 for usage errors.")
      .handler(handle_list);

  auto& config = frontend.add_command("config", "Show Corvane's project configuration");
  // The handler prints built-in text and opens no key file, which is why its footer, unlike those
  // above, names no exit status 1.
  config
      .add_command("default",
                   "Print the built-in configuration (the thresholds the built-in checks need); a --config "
                   "file is read over it key by key")
      .footer(
          "Prints the built-in configuration as YAML with its comments; docs/configuration.md names every "
          "key.\n"
          "Exit status: 0, 2 for usage errors.")
      .handler(handle_config_default);
}

}  // namespace corvane::config
