#pragma once
// The `corvane` front end: global options, the sub-command registry that every module extends,
// and the run loop that parses a command line, loads the configuration and calls a handler.
//
// A module adds its commands in its own `void add_commands(corvane::cli::FrontEnd&)`, declared in
// src/<module>/cli/commands.hpp and called from app::register_all_commands() in app/commands.cpp:
//
//   void add_commands(cli::FrontEnd& fe) {
//     fe.add_command("connect", "Register this cluster with the hosted backend")
//         .option("--api-url", {.help = "API base URL", .default_value = "https://..."})
//         .option("--gpu-count", {.help = "GPUs", .type = cli::ValueType::integer})
//         .option("--metadata", {.help = "key=value", .repeatable = true})
//         .flag("--local-only", "Do not contact the backend")
//         .handler(cmd_connect);
//   }
//   common::ExitStatus cmd_connect(cli::Context& ctx) {
//     if (ctx.flag("local_only")) { ctx.out() << "...\n"; return common::kExitOk; }
//     auto url = ctx.text("api_url");              // std::optional<std::string>
//     for (const auto& m : ctx.texts("metadata")) ...
//     const common::Json& config = ctx.config();   // empty object without --config
//     ...
//   }
//
// Parsed options are stored under their field name: the long name without the leading dashes,
// "-" replaced by "_" (`--gpu-count` -> `gpu_count`). A field is absent when its option was not
// given and has no default; flags are always present (true or false).
//
// Exit codes: the handler's result; a common::Failure that reaches the front end is reported
// once (see common/failure.hpp) with its own exit code; 1 with one error line on standard
// error when another exception reaches the front end (a configuration that cannot be used
// included); 2 for every
// usage error: a command line that does not parse (unknown command or option, a missing or bad
// value) and one whose values do not fit together (a handler's usage_error() or a thrown
// UsageError), all in one shape, the error line and "Run with --help for more information." on
// standard error; 0 for --help, --version, and a bare `corvane` or command group, which print
// help. A word where a command name belongs that names none is a usage error even with --help
// ("unknown command 'lauch'; did you mean 'launch'?"), so a typo never passes for the program's
// help. The parser's own wording never reaches the operator: every message is the front end's.
//
// Help pages on a terminal are wrapped at blanks to its width (COLUMNS, else the window size),
// option descriptions continued under their column; in a pipe they are written unwrapped.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

// What a handler gets: the global options, the loaded configuration, the parsed options of
// its command, and the streams to write to (the process's, or a test's).
class Context {
 public:
  Context(std::istream& in, std::ostream& out, std::ostream& err);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The project configuration: the front end's default configuration (see
  // FrontEnd::set_default_config; an empty object unless one was set) with the --config file
  // read over it. The file is read once, before the handler runs; the handler gets the same
  // map every call.
  const common::Json& config() const;
  // The --config path as given, or nullopt.
  const std::optional<std::string>& config_path() const { return config_path_; }
  // The trust-registry file: --registry, else $CORVANE_REGISTRY when set and non-empty,
  // else ~/.corvane/trust.db.
  const std::string& registry_path() const { return registry_path_; }
  bool no_color() const { return no_color_; }

  // Parsed options of the chosen command (a JSON object, field -> value, in declaration order).
  const common::Json& args() const;
  bool has(std::string_view field) const;
  // Typed reads of a field; nullopt when the field is absent (or holds another type).
  std::optional<std::string> text(std::string_view field) const;
  std::optional<int64_t> integer(std::string_view field) const;
  std::optional<double> real(std::string_view field) const;  // integers read as reals too
  // A declared flag's value; throws std::logic_error for a field that is not a declared flag.
  bool flag(std::string_view field) const;
  std::vector<std::string> texts(std::string_view field) const;  // repeatable / many; empty when absent

  std::istream& in() const { return in_; }
  std::ostream& out() const { return out_; }
  std::ostream& err() const { return err_; }

  // Used by the front end (and by tests that call a handler directly).
  void set_config(common::Json config, std::optional<std::string> path);
  // The configuration read by `load` when config() is first asked for (once, from whichever
  // thread asks first); an exception from `load` reaches that caller, and the next call tries
  // again.
  void set_config(std::function<common::Json()> load, std::optional<std::string> path);
  void set_registry_path(std::string path) { registry_path_ = std::move(path); }
  void set_no_color(bool on) { no_color_ = on; }
  void set_args(common::Json args);

 private:
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  struct PendingConfig;
  std::unique_ptr<common::Json> config_;
  std::unique_ptr<PendingConfig> pending_config_;  // set until a configuration given to be read is read
  std::unique_ptr<common::Json> args_;
  std::optional<std::string> config_path_;
  std::string registry_path_;
  bool no_color_ = false;
};

using Handler = std::function<common::ExitStatus(Context&)>;

enum class ValueType { text, integer, real };

// An option that takes a value. Integers follow Python int(), reals Python float(); a value
// that does not convert or is not among `choices` is a usage error.
// Fields in this order for designated initializers: help, type, default_value, choices,
// repeatable, required, metavar, many.
struct OptionSpec {
  std::string help{};
  ValueType type = ValueType::text;
  std::optional<std::string> default_value{};  // given as text, converted like a given value
  std::vector<std::string> choices{};          // allowed values (as text), empty = any
  bool repeatable = false;                     // every occurrence, in command-line order, as a list
  bool required = false;
  std::string metavar{};  // shown in help instead of the type name
  bool many = false;      // one occurrence takes several words (`--nodes a b c`)
};

// A positional argument. `many` collects one or more (zero or more unless required) into a
// list; `remainder` takes everything from the first positional on verbatim, options
// included (a command to run).
struct PositionalSpec {
  std::string help{};
  ValueType type = ValueType::text;
  bool required = true;
  bool many = false;
  bool remainder = false;
};

class FrontEnd;

// A command line that parses but cannot be used as given: options that exclude each other, a
// value out of range. Thrown from a handler it is reported as usage_error() reports it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one report of a usage error: the error line of common::report_failure and "Run with
// --help for more information." on `err`. Returns kExitUsage (2), the exit status of every
// usage error.
common::ExitStatus usage_error(std::ostream& err, std::string_view message);
common::ExitStatus usage_error(const Context& ctx, std::string_view message);

// A failure: common::report_failure's error line on `err`. Returns kExitFailed (1). A handler that needs
// another exit status or a hint after the line throws Failure{message, {.hint, .exit_code}}.
using common::Failure;
using common::FailureDetail;
common::ExitStatus failure(std::ostream& err, std::string_view message);
common::ExitStatus failure(const Context& ctx, std::string_view message);

// One sub-command (or command group). Obtained from FrontEnd::add_command or
// Command::add_command; owned by the front end.
class Command {
 public:
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  Command& option(std::string_view long_name, OptionSpec spec = {});
  // A flag; "-v,--verbose" gives it a short name as well (the field is the long name's).
  Command& flag(std::string_view long_name, std::string_view help = {});
  Command& positional(std::string_view name, PositionalSpec spec = {});
  // Throws std::logic_error when the command has a handler already (registered twice).
  Command& handler(Handler h);
  // The command also runs when the --config file does not exist yet (it creates it, or names a
  // file on another host): Context::config() is then an empty map and config_path() the path.
  Command& config_may_be_missing();
  // Text shown after the options in the command's --help.
  Command& footer(std::string_view text);
  // A nested sub-command (`corvane group name ...`); see FrontEnd::add_command for a name
  // added twice.
  Command& add_command(std::string_view name, std::string_view description);

  // The words given to this command (and its sub-commands) may hold secrets: a usage error
  // never repeats them. Messages that would quote a word of the command line are replaced
  // by one that names the command only.
  Command& conceal_arguments();

  const std::string& name() const;
  // The underlying CLI11 parser, for what the methods above do not cover (include
  // <CLI/CLI.hpp> to use it), with the options declared so far. Values bound this way do not
  // reach Context::args(). The options of a command are otherwise made only when a command
  // line enters it, so prefer the methods above: this makes them at once.
  CLI::App& app();

  struct Impl;  // internal to the front end
  Impl& impl() { return *impl_; }

 private:
  friend class FrontEnd;
  explicit Command(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class FrontEnd {
 public:
  explicit FrontEnd(const std::string& program = "corvane");
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // A command line that only lists the commands: the program alone, or with --help or -h. It
  // needs the commands' names, descriptions and headings, not their options.
  static bool lists_commands_only(const std::vector<std::string>& argv);
  // From now on the options, positionals and footers commands declare are dropped: for a front
  // end that runs one command line that lists_commands_only() (another one is a failure, exit 1),
  // which then costs no declaration that list does not show.
  void declare_commands_only();
  // The command of the program a command line names: its first word that is not an option (nor
  // the value of --config or --registry), before any "--"; empty when there is none.
  static std::string_view named_command(const std::vector<std::string>& argv);
  // From now on only the command `name` and the commands within it keep the options,
  // positionals and footers they declare: for a front end that runs one command line whose
  // named_command() is `name` (another one is a failure, exit 1). Only the command a line names
  // is parsed, so that line costs no declaration of the others.
  void declare_only_command(std::string name);

  // Runs once, before the first handler runs (not for --help, --version or a usage error):
  // set-up that only running a command needs.
  void before_handlers(std::function<void()> prepare);

  // Adds a top-level sub-command; the returned reference stays valid for the front end's life.
  // A name added before gives the command added then, so that modules can share a group such
  // as `sky`; when that command has a handler already (a leaf command registered twice, say by
  // a module added twice) it throws std::logic_error instead: start-up fails loudly rather than
  // one registration silently taking the other's place.
  Command& add_command(std::string_view name, std::string_view description);

  // Lists the named top-level commands under `heading` in the program's help (CLI11's groups),
  // in this order. Headings appear in the order of the calls; commands not named in any call
  // follow under "Subcommands". Throws std::logic_error for a name that is no command (yet) or
  // one already given a heading.
  void group_commands(std::string_view heading, const std::vector<std::string_view>& names);
  // The top-level command names without a heading, in registration order.
  std::vector<std::string> ungrouped_commands() const;

  // The configuration every command sees: alone without --config, else with the file read over
  // it key by key (merge_config in cli/default_config.hpp). Empty unless set.
  void set_default_config(common::Json config);
  // The same, read from `load` when a command first needs it (a --config file is given, or the
  // handler asks Context::config()): --help, --version, usage errors and commands that never
  // read the configuration then cost no parsing. An exception from `load` fails that command
  // like a configuration error (exit 1).
  void set_default_config(std::function<common::Json()> load);

  // Parses argv (argv[0] is the program name), loads the configuration, runs the chosen
  // handler and returns the process exit status. Never throws.
  common::ExitStatus run(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err);
  common::ExitStatus run(const std::vector<std::string>& argv);  // on the process's streams

  std::string help();
  CLI::App& app();

 private:
  void add_global_options();  // once, before the first parse or help

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The registry path used when --registry is not given.
std::string default_registry_path();

}  // namespace corvane::cli
