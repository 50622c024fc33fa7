#include "cli/frontend.hpp"

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cli/config_loader.hpp"
#include "cli/default_config.hpp"
#include "cli/known_keys.hpp"
#include "common/failure.hpp"
#include "common/json_member.hpp"
#include "common/nearest_name.hpp"
#include "common/numbers.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace corvane::cli {

using common::Json;

// ---------------------------------------------------------------- Context

Context::Context(std::istream& in, std::ostream& out, std::ostream& err)
    : in_(in),
      out_(out),
      err_(err),
      config_(std::make_unique<Json>(Json::object())),
      args_(std::make_unique<Json>(Json::object())),
      registry_path_(default_registry_path()) {}

Context::~Context() = default;

struct Context::PendingConfig {
  std::once_flag once;
  std::function<Json()> load;
};

const Json& Context::config() const {
  if (pending_config_) {
    std::call_once(pending_config_->once, [this] {
      *config_ = pending_config_->load();
      pending_config_->load = nullptr;
    });
  }
  return *config_;
}
const Json& Context::args() const { return *args_; }

void Context::set_config(Json config, std::optional<std::string> path) {
  pending_config_.reset();
  *config_ = std::move(config);
  config_path_ = std::move(path);
}

void Context::set_config(std::function<Json()> load, std::optional<std::string> path) {
  pending_config_ = std::make_unique<PendingConfig>();
  pending_config_->load = std::move(load);
  *config_ = Json::object();
  config_path_ = std::move(path);
}

void Context::set_args(Json args) { *args_ = std::move(args); }

bool Context::has(std::string_view field) const { return common::member(*args_, field) != nullptr; }

std::optional<std::string> Context::text(std::string_view field) const {
  const Json* v = common::member(*args_, field);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> Context::integer(std::string_view field) const {
  const Json* v = common::member(*args_, field);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<double> Context::real(std::string_view field) const {
  const Json* v = common::member(*args_, field);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool Context::flag(std::string_view field) const {
  const Json* v = common::member(*args_, field);
  // Declared flags are always present; anything else is a misspelt name in the handler.
  if (v == nullptr || !v->is_boolean()) {
    throw std::logic_error("the command has no flag \"" + std::string(field) + "\"");
  }
  return v->get<bool>();
}

std::vector<std::string> Context::texts(std::string_view field) const {
  std::vector<std::string> out;
  const Json* v = common::member(*args_, field);
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const auto& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// ---------------------------------------------------------------- parsing helpers

namespace {

enum class Kind { option, flag, positional };

constexpr const char* kHelpFlag = "-h,--help";
constexpr const char* kHelpText = "Print this help message and exit";
constexpr const char* kDefaultGroup = "Subcommands";  // CLI11's heading for commands without one
constexpr const char* kHelpHint = "Run with --help for more information.";
constexpr const char* kGroupFooter =
    "Exit status: that of the command run (see its --help); 0 for this help; 2 for usage errors (no such command).";

struct Field {
  Kind kind = Kind::option;
  std::string field;    // key in Context::args()
  std::string display;  // "--gpu-count" or "node"
  ValueType type = ValueType::text;
  std::optional<std::string> default_value;
  std::vector<std::string> choices;
  bool repeatable = false;
  bool many = false;  // positional: every word; option: several words per occurrence
  bool remainder = false;
  bool required = false;
  std::string help;
  std::string metavar;
  std::string names;           // a flag's "-v,--verbose" when it has a short name
  CLI::Option* opt = nullptr;  // null until the command's parser options are made
};

std::string field_name(std::string_view name) {
  std::size_t start = 0;
  while (start < name.size() && name[start] == '-') ++start;
  std::string out(name.substr(start));
  for (auto& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::string type_label(ValueType t) {
  switch (t) {
    case ValueType::integer:
      return "INT";
    case ValueType::real:
      return "FLOAT";
    default:
      return "TEXT";
  }
}

Json convert_value(const Field& f, const std::string& raw) {
  switch (f.type) {
    case ValueType::integer: {
      auto v = common::parse_int(raw);
      if (!v) throw UsageError(f.display + " takes a whole number; got '" + raw + "'");
      return Json(*v);
    }
    case ValueType::real: {
      auto v = common::parse_real(raw, /*allow_special=*/true);
      if (!v) throw UsageError(f.display + " takes a number; got '" + raw + "'");
      return Json(*v);
    }
    default:
      return Json(raw);
  }
}

Json checked_value(const Field& f, const std::string& raw) {
  Json v = convert_value(f, raw);
  if (!f.choices.empty()) {
    bool found = false;
    for (const auto& c : f.choices) {
      if (convert_value(f, c) == v) found = true;
    }
    if (!found) {
      std::string allowed;
      for (const auto& c : f.choices) allowed += (allowed.empty() ? "'" : ", '") + c + "'";
      throw UsageError(f.display + " takes one of " + allowed + "; got '" + raw + "'");
    }
  }
  return v;
}

using common::nearest_name;

}  // namespace

// ---------------------------------------------------------------- Command

struct FrontEndRegistry {
  std::map<const CLI::App*, Command*> commands;
  // Declarations of options, positionals and footers are dropped (FrontEnd::declare_commands_only),
  // or kept only by the command of this name and those within it (FrontEnd::declare_only_command).
  bool commands_only = false;
  std::optional<std::string> only_command;
};

struct Command::Impl {
  // Null for a nested command until its group is entered: most runs never enter a group.
  CLI::App* app = nullptr;
  Impl* parent = nullptr;  // the group, for a nested command
  std::string name;
  std::string description;
  std::vector<std::unique_ptr<Field>> fields;
  Handler handler;
  bool config_may_be_missing = false;
  FrontEndRegistry* registry = nullptr;
  std::vector<std::unique_ptr<Command>> children;
  bool conceal = false;  // usage errors never repeat the command line's words
  std::string footer;
  std::string group;                     // heading in the program's help; empty: CLI11's default
  std::optional<std::size_t> help_rank;  // place in the program's help (FrontEnd::group_commands)
  // The parser options of fields[0, built) exist. The rest are made when the command is entered
  // (or app() is asked for): most runs use one command, and building every command's options
  // would cost each start more than the command itself does.
  std::size_t built = 0;
};

namespace {

// Whether what the command declares is kept (see FrontEnd::declare_commands_only and
// FrontEnd::declare_only_command): for the latter, by the command of the program it is in.
bool keeps_declarations(const Command::Impl& impl) {
  const FrontEndRegistry& registry = *impl.registry;
  if (registry.commands_only) return false;
  if (!registry.only_command) return true;
  const Command::Impl* top = &impl;
  while (top->parent != nullptr && top->parent->parent != nullptr) top = top->parent;
  return top->parent != nullptr && top->name == *registry.only_command;
}

// The index of the next word of the command line from `from` on that may name a command: not
// an option nor the value of --config or --registry, and before "--"; argv.size() for none.
std::size_t next_command_word(const std::vector<std::string>& argv, std::size_t from) {
  for (std::size_t i = from; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      if (word == "--config" || word == "--registry") ++i;
      continue;
    }
    return i;
  }
  return argv.size();
}

}  // namespace

namespace {

void build_option(CLI::App& app, Field& f) {
  CLI::Option* opt = app.add_option(f.display)->description(f.help);
  if (f.many) {
    // Without extra arguments allowed CLI11 takes one word per occurrence whatever the count.
    opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
  } else {
    opt->expected(1);
  }
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string label = !f.metavar.empty() ? f.metavar : type_label(f.type);
  if (!f.choices.empty()) {
    label = "{";
    for (std::size_t i = 0; i < f.choices.size(); ++i) label += (i ? "," : "") + f.choices[i];
    label += "}";
  }
  opt->type_name(label);
  if (f.default_value) opt->default_str(*f.default_value);
  if (f.required) opt->required();
  f.opt = opt;
}

void build_positional(CLI::App& app, Field& f) {
  if (f.remainder) {
    // Everything from the first positional on is left unparsed and collected after parsing.
    // Without fall-through: the words must stay with this command, not go to the parent
    // (global options then go before the command's name).
    app.prefix_command();
    app.fallthrough(false);
    // A positional that accepts no word (it only names the remainder in the help) keeps a "--"
    // before the first word with this command (CLI11 would hand it and the rest to the parent);
    // the words themselves still go to the remainder. collect() drops that "--".
    app.validate_positionals();
    app.add_option(common::to_upper_ascii(f.field))
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->check(CLI::Validator([](std::string&) { return std::string("not a remainder word"); }, ""))
        ->description(f.help);
    return;
  }
  CLI::Option* opt = app.add_option(f.display)->description(f.help);
  opt->type_name(type_label(f.type));
  if (f.many) {
    // Every positional word, not just the first (CLI11 gives a positional one word per
    // occurrence unless it may take extra ones).
    opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
  } else {
    opt->expected(1);
  }
  if (f.required) opt->required();
  f.opt = opt;
}

void build_on_entry(Command::Impl& impl);

// Makes the parsers of a group's commands that have none yet, in declaration order.
void make_children(Command::Impl& group) {
  for (const auto& child : group.children) {
    Command::Impl& impl = child->impl();
    if (impl.app != nullptr) continue;
    impl.app = group.app->add_subcommand(impl.name, impl.description);
    impl.registry->commands[impl.app] = child.get();
    build_on_entry(impl);
  }
}

// The help's formatter: CLI11's layout, with every line fitted to the terminal's width when it
// has one (at blanks: descriptions continued under their column, usage and footer lines under
// their start) and the list of sub-commands grouped under their headings as CLI11 groups them
// (headings in the order first seen, compared without regard to case) but with the headings
// lower-cased once each, not a character at a time through the C++ locale, which was a third of
// what `corvane --help` cost. The program never changes the C++ global locale, so std::tolower
// with it is ASCII lower-casing: the text is the same. A command group without a footer of its
// own (the program's included) gets kGroupFooter.
class HelpFormatter : public CLI::Formatter {
 public:
  // Columns the help may use; 0: no limit (a pipe, a test's stream).
  void set_width(std::size_t width) { width_ = width; }

  std::string make_description(const CLI::App* app) const override {
    return fitted(CLI::Formatter::make_description(app), "");
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (listing(app) && !made_named(app)) {
      // The marker CLI11 adds for the sub-commands a parser has; theirs are not made.
      const bool optional = app->get_require_subcommand_min() == 0;
      const bool one = app->get_require_subcommand_max() < 2 || app->get_require_subcommand_min() > 1;
      usage.insert(usage.size() - 1, std::string(" ") + (optional ? "[" : "") +
                                         get_label(one ? "SUBCOMMAND" : "SUBCOMMANDS") + (optional ? "]" : ""));
    }
    return fitted(usage, "    ");
  }

  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    if (footer.empty() && has_commands(app)) footer = std::string(kGroupFooter) + "\n";
    return fitted(footer, "");
  }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    if (width_ == 0) return CLI::Formatter::make_option(opt, is_positional);
    return entry(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
  }

  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::ostringstream out;
    if (listing(app) && mode != CLI::AppFormatMode::All) {
      list_entries(out, listed_entries());
      return out.str();
    }
    const std::vector<const CLI::App*> subcommands = app->get_subcommands({});
    std::vector<Entry> entries;
    entries.reserve(subcommands.size());
    for (const CLI::App* command : subcommands) {
      if (command->get_name().empty()) {
        if (!command->get_group().empty()) out << make_expanded(command);
        continue;
      }
      entries.push_back({command->get_display_name(true), command->get_description(), command->get_group(), command});
    }
    list_entries(out, entries, mode);
    return out.str();
  }

  // The program's help lists `program`'s commands from what they were declared with, their
  // parsers made or not: the list needs no command's parser or options.
  void list_commands_of(const Command::Impl* program) { listed_ = program; }

 private:
  // A command's line in the list of sub-commands.
  struct Entry {
    std::string name;
    std::string description;
    std::string group;
    const CLI::App* app = nullptr;  // for the help that shows every command's options
  };

  // The program's help before every command's parser is made (made, they are listed as CLI11
  // lists them).
  bool listing(const CLI::App* app) const {
    if (listed_ == nullptr || app != listed_->app) return false;
    for (const auto& child : listed_->children) {
      if (child->impl().app == nullptr) return true;
    }
    return false;
  }

  static bool made_named(const CLI::App* app) {
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (!sub->get_disabled() && !sub->get_name().empty()) return true;
    }
    return false;
  }

  // The program's commands in the order its parser lists them once made (ProgramApp::sort_commands):
  // those with a heading in the heading's order, then the others as declared, under CLI11's
  // default heading.
  std::vector<Entry> listed_entries() const {
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, Entry>> ranked;
    for (std::size_t i = 0; i < listed_->children.size(); ++i) {
      const Command::Impl& impl = listed_->children[i]->impl();
      ranked.push_back({impl.help_rank ? std::pair<std::size_t, std::size_t>{0, *impl.help_rank}
                                       : std::pair<std::size_t, std::size_t>{1, i},
                        Entry{impl.name, impl.description, impl.group.empty() ? kDefaultGroup : impl.group}});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> entries;
    entries.reserve(ranked.size());
    for (auto& r : ranked) entries.push_back(std::move(r.second));
    return entries;
  }

  // The entries grouped under their headings as CLI11 groups them (headings in the order first
  // seen, compared without regard to case), each heading lower-cased once.
  void list_entries(std::ostream& out, const std::vector<Entry>& entries,
                    CLI::AppFormatMode mode = CLI::AppFormatMode::Normal) const {
    std::vector<std::string> lowered;  // each command's heading, lower-cased
    lowered.reserve(entries.size());
    std::vector<std::size_t> headings;  // the commands whose heading is seen first, in order
    for (std::size_t i = 0; i < entries.size(); ++i) {
      lowered.push_back(common::to_lower_ascii(entries[i].group));
      if (entries[i].group.empty()) continue;
      bool seen = false;
      for (const std::size_t h : headings) seen = seen || lowered[h] == lowered[i];
      if (!seen) headings.push_back(i);
    }
    for (const std::size_t h : headings) {
      out << "\n" << entries[h].group << ":\n";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& command = entries[i];
        if (lowered[i] != lowered[h]) continue;
        if (mode == CLI::AppFormatMode::All) {
          out << command.app->help(command.app->get_name(), CLI::AppFormatMode::Sub) << "\n";
        } else if (width_ == 0) {
          // make_subcommand's line, made as a string and written in one piece.
          out << unwrapped_entry(command.name, command.description, get_column_width());
        } else {
          out << entry(command.name, command.description);
        }
      }
    }
  }

  bool has_commands(const CLI::App* app) const {
    if (listing(app) && !listed_->children.empty()) return true;
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (!sub->get_name().empty()) return true;
    }
    return false;
  }

  // `text` with each of its lines wrapped to the width, continuation lines after `indent`.
  std::string fitted(const std::string& text, const std::string& indent) const {
    if (width_ == 0 || text.empty()) return text;
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      const bool last = end == std::string::npos;
      if (last) end = text.size();
      const std::vector<std::string> lines = hanging(std::string_view(text).substr(start, end - start), indent);
      for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() || !last ? "\n" : "");
      start = end + 1;
    }
    return out;
  }

  // One line wrapped to the width: its first piece, then the rest after `indent`.
  std::vector<std::string> hanging(std::string_view line, const std::string& indent) const {
    std::vector<std::string> lines = common::wrap_text(line, width_);
    if (lines.size() < 2 || indent.empty() || indent.size() * 2 >= width_) return lines;
    // The words after the first line, wrapped again in what the indentation leaves.
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i) rest += (i > 1 ? " " : "") + lines[i];
    std::vector<std::string> out = {lines.front()};
    for (const std::string& piece : common::wrap_text(rest, width_ - indent.size())) out.push_back(indent + piece);
    return out;
  }

  // The line CLI::detail::format_help writes for a command: "  " and the name padded to the
  // description column (the description on the next line, there, when the name reaches it), and
  // each further line of the description indented to that column.
  static std::string unwrapped_entry(const std::string& name, const std::string& description, std::size_t column) {
    std::string out = "  " + name;
    if (out.size() < column) out.append(column - out.size(), ' ');
    if (!description.empty()) {
      if (name.size() + 2 >= column) out.append(1, '\n').append(column, ' ');
      for (const char c : description) {
        out += c;
        if (c == '\n') out.append(column, ' ');
      }
    }
    out += '\n';
    return out;
  }

  // An option or command line: its name from the third column, its description from the
  // description column (on the next line when the name reaches it), each wrapped to the width.
  std::string entry(const std::string& name, const std::string& description) const {
    const std::size_t column = std::min(get_column_width(), width_ / 2);
    const std::string pad(column, ' ');
    std::vector<std::string> name_lines = hanging("  " + name, "      ");
    std::vector<std::string> desc_lines;
    std::size_t start = 0;
    while (!description.empty() && start <= description.size()) {
      std::size_t end = description.find('\n', start);
      if (end == std::string::npos) end = description.size();
      for (std::string& piece :
           common::wrap_text(std::string_view(description).substr(start, end - start), width_ - column)) {
        desc_lines.push_back(std::move(piece));
      }
      start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < name_lines.size(); ++i) out += name_lines[i] + "\n";
    const std::string& last = name_lines.back();
    // The description starts beside the name when the name leaves it room, else on the next line.
    const bool beside = !desc_lines.empty() && last.size() < column;
    out += beside ? last + std::string(column - last.size(), ' ') + desc_lines.front() : last;
    out += "\n";
    const std::size_t first_desc = beside ? 1 : 0;
    for (std::size_t i = first_desc; i < desc_lines.size(); ++i) out += pad + desc_lines[i] + "\n";
    return out;
  }

  std::size_t width_ = 0;
  const Command::Impl* listed_ = nullptr;
};

// The program's parser. Its commands are made as command lines need them, one at a time; the
// help lists them in the order they were declared whatever the order they were made in.
class ProgramApp : public CLI::App {
 public:
  using CLI::App::App;

  void sort_commands(const std::vector<std::unique_ptr<Command>>& declared) {
    if (subcommands_.size() < 2) return;
    // Commands with a heading first, in the order given there; the others in declaration order.
    std::map<const CLI::App*, std::pair<std::size_t, std::size_t>> rank;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      const Command::Impl& impl = declared[i]->impl();
      rank[impl.app] = impl.help_rank ? std::pair<std::size_t, std::size_t>{0, *impl.help_rank}
                                      : std::pair<std::size_t, std::size_t>{1, i};
    }
    std::stable_sort(subcommands_.begin(), subcommands_.end(),
                     [&rank](const CLI::App_p& a, const CLI::App_p& b) { return rank[a.get()] < rank[b.get()]; });
  }
};

// Makes the parser of a command of the program (whose Impl has no parent).
void make_top_level(Command::Impl& program, Command::Impl& impl, bool sort = true) {
  if (impl.app != nullptr) return;
  impl.app = program.app->add_subcommand(impl.name, impl.description);
  if (!impl.group.empty()) impl.app->group(impl.group);
  for (const auto& child : program.children) {
    if (&child->impl() == &impl) impl.registry->commands[impl.app] = child.get();
  }
  build_on_entry(impl);
  if (sort) static_cast<ProgramApp*>(program.app)->sort_commands(program.children);
}

// Makes the command's parser (and its group's, and their siblings') if not made yet. A
// command of the program is made alone: a command line names one of them at most.
void make_app(Command::Impl& impl) {
  if (impl.app != nullptr) return;
  Command::Impl& group = *impl.parent;
  if (group.parent == nullptr) return make_top_level(group, impl);
  make_app(group);
  make_children(group);
}

// Makes the parser options of the fields declared since the last call, in declaration order,
// and the parsers of the command's own sub-commands.
void build_fields(Command::Impl& impl) {
  make_app(impl);
  if (impl.app->get_help_ptr() == nullptr) impl.app->set_help_flag(kHelpFlag, kHelpText);
  make_children(impl);
  if (!impl.footer.empty()) {
    impl.app->footer(impl.footer);
    impl.footer.clear();
  }
  for (; impl.built < impl.fields.size(); ++impl.built) {
    Field& f = *impl.fields[impl.built];
    switch (f.kind) {
      case Kind::option:
        build_option(*impl.app, f);
        break;
      case Kind::flag:
        // "--yes=no" would otherwise count as --yes: a flag takes no value.
        f.opt = impl.app->add_flag(f.names.empty() ? f.display : f.names)->description(f.help)->disable_flag_override();
        break;
      case Kind::positional:
        build_positional(*impl.app, f);
        break;
    }
  }
}

// A command's options (and sub-commands) are made when the parser enters it.
void build_on_entry(Command::Impl& impl) {
  impl.app->preparse_callback([&impl](std::size_t) { build_fields(impl); });
}

// Every option and sub-command of a command, for a help text that shows them all.
void build_all(Command::Impl& impl) {
  build_fields(impl);
  for (const auto& child : impl.children) build_all(child->impl());
}

}  // namespace

namespace {

// The command of that name added before, for a group that several modules extend; a leaf
// command (one with a handler) added a second time is a registration fault.
Command* existing_command(const std::vector<std::unique_ptr<Command>>& commands, std::string_view name) {
  for (const auto& command : commands) {
    if (command->name() != name) continue;
    if (command->impl().handler) {
      throw std::logic_error("the command '" + std::string(name) + "' is registered twice");
    }
    return command.get();
  }
  return nullptr;
}

}  // namespace

Command::Command(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Command::~Command() = default;

const std::string& Command::name() const { return impl_->name; }
CLI::App& Command::app() {
  build_fields(*impl_);
  return *impl_->app;
}

Command& Command::option(std::string_view long_name, OptionSpec spec) {
  if (!keeps_declarations(*impl_)) return *this;
  auto f = std::make_unique<Field>();
  f->kind = Kind::option;
  f->field = field_name(long_name);
  f->display = std::string(long_name);
  f->type = spec.type;
  f->default_value = std::move(spec.default_value);
  f->choices = std::move(spec.choices);
  f->repeatable = spec.repeatable;
  f->many = spec.many;
  f->required = spec.required;
  f->help = std::move(spec.help);
  f->metavar = std::move(spec.metavar);
  impl_->fields.push_back(std::move(f));
  return *this;
}

Command& Command::flag(std::string_view long_name, std::string_view help) {
  if (!keeps_declarations(*impl_)) return *this;
  auto f = std::make_unique<Field>();
  f->kind = Kind::flag;
  if (const auto comma = long_name.find(','); comma != std::string_view::npos) {
    f->names = std::string(long_name);
    long_name = long_name.substr(comma + 1);
  }
  f->field = field_name(long_name);
  f->display = std::string(long_name);
  f->help = std::string(help);
  impl_->fields.push_back(std::move(f));
  return *this;
}

Command& Command::positional(std::string_view name, PositionalSpec spec) {
  if (!keeps_declarations(*impl_)) return *this;
  auto f = std::make_unique<Field>();
  f->kind = Kind::positional;
  f->field = field_name(name);
  f->display = std::string(name);
  f->type = spec.type;
  f->many = spec.many || spec.remainder;
  f->remainder = spec.remainder;
  f->required = spec.required;
  f->help = std::move(spec.help);
  impl_->fields.push_back(std::move(f));
  return *this;
}

Command& Command::footer(std::string_view text) {
  if (!keeps_declarations(*impl_)) return *this;
  impl_->footer = std::string(text);
  return *this;
}

Command& Command::conceal_arguments() {
  impl_->conceal = true;
  return *this;
}

Command& Command::handler(Handler h) {
  if (impl_->handler) throw std::logic_error("the command '" + impl_->name + "' is registered twice");
  impl_->handler = std::move(h);
  return *this;
}

Command& Command::config_may_be_missing() {
  impl_->config_may_be_missing = true;
  return *this;
}

Command& Command::add_command(std::string_view name, std::string_view description) {
  if (Command* existing = existing_command(impl_->children, name)) return *existing;
  auto impl = std::make_unique<Impl>();
  impl->parent = impl_.get();
  impl->name = std::string(name);
  impl->description = std::string(description);
  impl->registry = impl_->registry;
  auto* cmd = new Command(std::move(impl));
  impl_->children.emplace_back(cmd);
  return *cmd;
}

// ---------------------------------------------------------------- FrontEnd

struct FrontEnd::Impl {
  ProgramApp app;
  FrontEndRegistry registry;
  Command::Impl program;  // the program as a group: its children are the commands
  std::string config;
  Json default_config = Json::object();
  std::function<Json()> load_default_config;  // set until the default configuration is read
  std::function<void()> before_handlers;      // set until the first handler runs
  std::string registry_path;
  bool no_color = false;
  CLI::Option* config_opt = nullptr;
  CLI::Option* registry_opt = nullptr;
  std::string version_text;                                                      // what --version prints
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();  // every command's

  // The steps of FrontEnd::run, in their order (defined below).
  bool answer_alone(const std::vector<std::string>& argv, std::ostream& out);
  std::optional<common::ExitStatus> parse(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);
  common::ExitStatus refuse(const std::vector<std::string>& argv, const std::vector<Command*>& chain,
                            const std::string& message, std::ostream& err);
  void give_config(const std::vector<Command*>& chain, Context& ctx);
  common::ExitStatus show_group_help(const std::vector<Command*>& chain, std::ostream& out);
  common::ExitStatus call_handler(Command& command, Context& ctx);

  void read_default_config() {
    if (!load_default_config) return;
    default_config = load_default_config();
    load_default_config = nullptr;
  }

  explicit Impl(const std::string& name)
      : app("Corvane: qualification, monitoring and trust history for GPU cluster nodes", name) {
    program.app = &app;
    program.name = name;
    program.registry = &registry;
    formatter->list_commands_of(&program);
  }

  // Every command's parser, for a help text that lists them.
  void make_all() {
    bool made = false;
    for (const auto& command : program.children) {
      made = made || command->impl().app == nullptr;
      make_top_level(program, command->impl(), false);
    }
    if (made) app.sort_commands(program.children);
  }
  // The parser of the command a command line names: the first word that is not an option (nor
  // the value of --config or --registry); none when there is no such word (the help that may
  // follow makes them). When that word, or the word after a group that takes no words of its
  // own, names no command: the usage error to give, before --help could show any help.
  std::optional<std::string> make_named(const std::vector<std::string>& argv) {
    Command::Impl* group = &program;
    std::string path;
    for (std::size_t i = next_command_word(argv, 1); i < argv.size(); i = next_command_word(argv, i + 1)) {
      const std::string& word = argv[i];
      Command::Impl* named = nullptr;
      for (const auto& command : group->children) {
        if (command->name() == word) named = &command->impl();
      }
      if (named == nullptr) return unknown_command(*group, path, word);
      if (group == &program) make_top_level(program, *named);
      path += word + " ";
      // Only a group that takes no words (nor options) of its own needs one of its commands next.
      if (named->children.empty() || !named->fields.empty()) break;
      group = named;
    }
    return std::nullopt;
  }

  std::string unknown_command(const Command::Impl& group, const std::string& path, const std::string& word) const {
    std::vector<std::string> names;
    for (const auto& command : group.children) names.push_back(command->name());
    // The program's own commands are offered in the order its help lists them.
    if (&group == &program) {
      std::stable_sort(names.begin(), names.end(),
                       [this](const std::string& a, const std::string& b) { return help_order(a) < help_order(b); });
    }
    // Words typed where a concealing group's commands belong may be a secret typed in the wrong
    // place: not repeated.
    std::string message = group.conceal ? "unknown command after '" + path.substr(0, path.size() - 1) +
                                              "' (not repeated here: it may hold a secret)"
                                        : "unknown command '" + path + word + "'";
    if (const auto near = nearest_name(word, names)) return message + "; did you mean '" + path + *near + "'?";
    return message;
  }

  std::pair<std::size_t, std::size_t> help_order(std::string_view name) const {
    for (std::size_t i = 0; i < program.children.size(); ++i) {
      const Command::Impl& impl = program.children[i]->impl();
      if (impl.name != name) continue;
      return impl.help_rank ? std::pair<std::size_t, std::size_t>{0, *impl.help_rank}
                            : std::pair<std::size_t, std::size_t>{1, i};
    }
    return {2, 0};
  }
};

FrontEnd::FrontEnd(const std::string& program) : impl_(std::make_unique<Impl>(program)) {
  CLI::App& app = impl_->app;
  // Commands made from here on copy these settings.
  app.formatter(impl_->formatter);
  app.fallthrough();  // global options may also follow the sub-command
  app.require_subcommand(0, 1);
  // A command copies its parent's help flag when it is made; commands get theirs when a command
  // line enters them instead (build_fields), and the program gets its own and the global options
  // before the first parse (add_global_options).
  app.set_help_flag();
}

FrontEnd::~FrontEnd() = default;

void FrontEnd::add_global_options() {
  if (impl_->config_opt != nullptr) return;
  CLI::App& app = impl_->app;
  app.set_help_flag(kHelpFlag, kHelpText);
  impl_->version_text = "corvane " + std::string(common::version());
  app.set_version_flag("--version", impl_->version_text, "Show the version and exit");
  impl_->config_opt = app.add_option("--config", impl_->config, "Project configuration file (YAML)")->type_name("PATH");
  impl_->registry_opt = app.add_option("--registry", impl_->registry_path,
                                       "Trust-registry file (default: $CORVANE_REGISTRY, else ~/.corvane/trust.db)")
                            ->type_name("PATH");
  app.add_flag("--no-color", impl_->no_color, "Plain output without colours");
}

CLI::App& FrontEnd::app() {
  add_global_options();
  return impl_->app;
}

void FrontEnd::set_default_config(Json config) {
  impl_->default_config = std::move(config);
  impl_->load_default_config = nullptr;
}

void FrontEnd::set_default_config(std::function<Json()> load) { impl_->load_default_config = std::move(load); }
std::string FrontEnd::help() {
  add_global_options();
  impl_->make_all();
  return impl_->app.help();
}

bool FrontEnd::lists_commands_only(const std::vector<std::string>& argv) {
  return argv.size() == 1 || (argv.size() == 2 && (argv[1] == "--help" || argv[1] == "-h"));
}

void FrontEnd::declare_commands_only() { impl_->registry.commands_only = true; }

std::string_view FrontEnd::named_command(const std::vector<std::string>& argv) {
  const std::size_t at = next_command_word(argv, 1);
  return at < argv.size() ? std::string_view(argv[at]) : std::string_view();
}

void FrontEnd::declare_only_command(std::string name) { impl_->registry.only_command = std::move(name); }

void FrontEnd::before_handlers(std::function<void()> prepare) { impl_->before_handlers = std::move(prepare); }

void FrontEnd::group_commands(std::string_view heading, const std::vector<std::string_view>& names) {
  std::size_t next_rank = 0;
  for (const auto& command : impl_->program.children) {
    if (command->impl().help_rank) next_rank = std::max(next_rank, *command->impl().help_rank + 1);
  }
  for (const std::string_view name : names) {
    Command::Impl* found = nullptr;
    for (const auto& command : impl_->program.children) {
      if (command->name() == name) found = &command->impl();
    }
    if (found == nullptr) {
      throw std::logic_error("no command '" + std::string(name) + "' to list under " + std::string(heading));
    }
    if (found->help_rank) throw std::logic_error("the command '" + std::string(name) + "' has a heading already");
    found->group = std::string(heading);
    found->help_rank = next_rank++;
    if (found->app != nullptr) found->app->group(found->group);
  }
  impl_->app.sort_commands(impl_->program.children);
}

std::vector<std::string> FrontEnd::ungrouped_commands() const {
  std::vector<std::string> names;
  for (const auto& command : impl_->program.children) {
    if (!command->impl().help_rank) names.push_back(command->name());
  }
  return names;
}

Command& FrontEnd::add_command(std::string_view name, std::string_view description) {
  // Several modules may add sub-commands to one group (`sky`): the first description stays.
  if (Command* existing = existing_command(impl_->program.children, name)) return *existing;
  // The parser is made when a command line names the command (make_named) or help lists it.
  auto impl = std::make_unique<Command::Impl>();
  impl->parent = &impl_->program;
  impl->name = std::string(name);
  impl->description = std::string(description);
  impl->registry = &impl_->registry;
  auto* cmd = new Command(std::move(impl));
  impl_->program.children.emplace_back(cmd);
  return *cmd;
}

namespace {

// "corvane slurm cancel" for the command `cancel` of the group `slurm`.
std::string command_path_of(const Command::Impl& impl) {
  std::string path = impl.name;
  for (const Command::Impl* up = impl.parent; up != nullptr; up = up->parent) path = up->name + " " + path;
  return path;
}

// The parsed options of one command, in declaration order.
void collect_fields(Command::Impl& impl, Json& args) {
  build_fields(impl);
  for (const auto& fp : impl.fields) {
    const Field& f = *fp;
    switch (f.kind) {
      case Kind::flag:
        args[f.field] = f.opt->count() > 0;
        break;
      case Kind::option: {
        const auto& raw = f.opt->results();
        if (raw.empty()) {
          if (f.default_value) args[f.field] = checked_value(f, *f.default_value);
        } else if (f.repeatable) {
          Json list = Json::array();
          for (const auto& r : raw) list.push_back(checked_value(f, r));
          args[f.field] = std::move(list);
        } else {
          args[f.field] = checked_value(f, raw.back());
        }
        break;
      }
      case Kind::positional: {
        if (f.remainder) {
          auto rest = impl.app->remaining();
          if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
          if (rest.empty() && f.required) throw UsageError("missing " + f.display + " for " + command_path_of(impl));
          Json list = Json::array();
          for (const auto& r : rest) list.push_back(checked_value(f, r));
          args[f.field] = std::move(list);
        } else {
          const auto& raw = f.opt->results();
          if (f.many) {
            Json list = Json::array();
            for (const auto& r : raw) list.push_back(checked_value(f, r));
            if (!raw.empty()) args[f.field] = std::move(list);
          } else if (!raw.empty()) {
            args[f.field] = checked_value(f, raw.back());
          }
        }
        break;
      }
    }
  }
}

// The chain of commands the parser entered, outermost first (after a parse error too: a
// sub-command counts as entered before its own words are parsed).
std::vector<Command*> entered_commands(CLI::App& app, const FrontEndRegistry& registry) {
  std::vector<Command*> chain;
  for (CLI::App* cur = &app;;) {
    auto selected = cur->get_subcommands();
    if (selected.empty()) break;
    cur = selected.front();
    auto it = registry.commands.find(cur);
    if (it == registry.commands.end()) break;
    chain.push_back(it->second);
  }
  return chain;
}

// "unknown option '--quik'; did you mean '--quick'?" for the first word of the command line that
// looks like a long option and is none of the entered commands' (nor the program's); nothing
// when no such word is near an option name.
std::optional<std::string> nearest_option_message(CLI::App& app, const std::vector<Command*>& chain,
                                                  const std::vector<std::string>& argv) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> known;
  auto add_names = [&](const CLI::App& from) {
    for (const CLI::Option* opt : from.get_options()) {
      for (const std::string& name : opt->get_lnames()) {
        if (known.insert(name).second) names.push_back(name);
      }
    }
  };
  if (!chain.empty() && chain.back()->impl().app != nullptr) add_names(*chain.back()->impl().app);
  for (Command* c : chain) {
    if (c->impl().app != nullptr) add_names(*c->impl().app);
  }
  add_names(app);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") break;
    if (word.size() < 3 || !word.starts_with("--")) continue;
    const std::string name =
        word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    if (known.contains(name)) continue;
    const auto near = nearest_name(name, names);
    if (!near) return std::nullopt;
    return "unknown option '--" + name + "'; did you mean '--" + *near + "'?";
  }
  return std::nullopt;
}

// The message of a usage error of a command that conceals its arguments: unchanged when it
// quotes no word of the command line (nor the value after "=" of one), else one naming the
// command only. The command names themselves may appear.
std::string concealed_message(const std::string& message, const std::vector<std::string>& argv,
                              const std::string& program, const std::vector<Command*>& chain) {
  std::set<std::string, std::less<>> names;
  std::string command = program;
  for (const Command* c : chain) {
    names.insert(c->name());
    command += " " + c->name();
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::vector<std::string_view> parts = {argv[i]};
    if (const auto eq = argv[i].find('='); eq != std::string::npos) {
      parts.push_back(std::string_view(argv[i]).substr(eq + 1));
    }
    for (const std::string_view part : parts) {
      if (part.empty() || names.contains(part)) continue;
      if (message.find(part) != std::string::npos) {
        return "unexpected or invalid arguments for " + command + " (not repeated here: they may hold a secret)";
      }
    }
  }
  return message;
}

}  // namespace

namespace {

// The parsed options of the chosen commands, in declaration order, the outermost's first.
Json parsed_fields(const std::vector<Command*>& chain) {
  Json parsed = Json::object();
  for (Command* c : chain) collect_fields(c->impl(), parsed);
  return parsed;
}

// "corvane slurm cancel": the program and the commands entered.
std::string command_path(const CLI::App& app, const std::vector<Command*>& chain) {
  std::string path = app.get_name();
  for (const Command* c : chain) path += " " + c->name();
  return path;
}

// The parser of every command entered and the program's, the innermost first: where an option
// named on the command line is looked for.
std::vector<CLI::App*> entered_parsers(CLI::App& app, const std::vector<Command*>& chain) {
  std::vector<CLI::App*> parsers;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->impl().app != nullptr) parsers.push_back((*it)->impl().app);
  }
  parsers.push_back(&app);
  return parsers;
}

// The option of an entered command that `text` begins with (its name followed by ':' or a
// blank), or null.
const CLI::Option* option_named_at_start(const std::vector<CLI::App*>& parsers, const std::string& text) {
  const std::string name = text.substr(0, text.find_first_of(": "));
  if (name.empty()) return nullptr;
  // A flag given a value is named without its dashes.
  for (const std::string& form : {name, "--" + name}) {
    for (const CLI::App* parser : parsers) {
      for (const CLI::Option* opt : parser->get_options()) {
        if (opt->check_name(form)) return opt;
      }
    }
  }
  return nullptr;
}

// The first word of the command line that no command took, in the command line's order.
std::optional<std::string> first_unexpected_word(const std::vector<CLI::App*>& parsers,
                                                 const std::vector<std::string>& argv) {
  std::set<std::string, std::less<>> left;
  for (const CLI::App* parser : parsers) {
    for (const std::string& word : parser->remaining(false)) left.insert(word);
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (left.contains(argv[i])) return argv[i];
  }
  if (!left.empty()) return *left.begin();
  return std::nullopt;
}

// The operator's words for a command line the parser refused: the parser's own never reach the
// terminal (they name its internals: "1 required N missing").
std::string parse_error_message(const CLI::ParseError& error, CLI::App& app, const std::vector<Command*>& chain,
                                const std::vector<std::string>& argv) {
  const std::string command = command_path(app, chain);
  const std::vector<CLI::App*> parsers = entered_parsers(app, chain);
  const std::string text = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::optional<std::string> word = first_unexpected_word(parsers, argv);
    if (!word) return "unexpected arguments for " + command;
    if (word->size() > 1 && word->front() == '-') {
      return "unknown option '" + word->substr(0, word->find('=')) + "' for " + command;
    }
    return "unexpected argument '" + *word + "' for " + command;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (const auto at = text.rfind(" is required"); at != std::string::npos && at + 12 == text.size()) {
      return "missing " + text.substr(0, at) + " for " + command;
    }
    return "missing arguments for " + command;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr ||
      dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    if (const CLI::Option* opt = option_named_at_start(parsers, text)) {
      const std::string name = opt->get_name(false, true);
      if (opt->get_expected_min() == 0) return name + " takes no value";
      if (!opt->get_type_name().empty()) return name + " needs a value (" + opt->get_type_name() + ")";
      return name + " needs a value";
    }
  }
  return "the arguments given to " + command + " cannot be read";
}

}  // namespace

bool FrontEnd::Impl::answer_alone(const std::vector<std::string>& argv, std::ostream& out) {
  // A command line of --version or --help alone is answered as the parser would answer it, but
  // without it: the parser signals both by throwing, and finding where a thrown exception is
  // caught reads unwinding tables from all over the program (ten page faults of 120).
  if (argv.size() != 2 || (argv[1] != "--version" && argv[1] != "--help" && argv[1] != "-h")) return false;
  app.clear();  // help follows the command an earlier parse chose
  if (argv[1] == "--version") {
    out << version_text << "\n";
  } else {
    out << app.help();  // the list of commands needs none of their parsers
  }
  out.flush();
  return true;
}

// The command line parsed: nothing when a handler is to be found, else the exit code of the
// help, the version or the usage error printed.
std::optional<common::ExitStatus> FrontEnd::Impl::parse(const std::vector<std::string>& argv, std::ostream& out,
                                                        std::ostream& err) {
  std::vector<std::string> args;
  for (std::size_t i = argv.size(); i > 1; --i) args.push_back(argv[i - 1]);
  try {
    app.parse(args);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    out << app.help();
  } catch (const CLI::CallForAllHelp&) {
    make_all();
    for (const auto& command : program.children) build_all(command->impl());
    out << app.help("", CLI::AppFormatMode::All);
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
  } catch (const CLI::ParseError& e) {
    const auto chain = entered_commands(app, registry);
    const bool conceal = std::any_of(chain.begin(), chain.end(), [](Command* c) { return c->impl().conceal; });
    if (!conceal && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      if (const auto near = nearest_option_message(app, chain, argv)) return usage_error(err, *near);
    }
    return refuse(argv, chain, parse_error_message(e, app, chain, argv), err);
  }
  out.flush();
  return common::kExitOk;
}

// A usage error of the command line; a concealing command's message repeats none of its words.
common::ExitStatus FrontEnd::Impl::refuse(const std::vector<std::string>& argv, const std::vector<Command*>& chain,
                                          const std::string& message, std::ostream& err) {
  const bool conceal = std::any_of(chain.begin(), chain.end(), [](Command* c) { return c->impl().conceal; });
  return usage_error(err, conceal ? concealed_message(message, argv, app.get_name(), chain) : message);
}

// The configuration the handler sees: the --config file over the defaults, or the defaults
// alone, read when first asked for.
void FrontEnd::Impl::give_config(const std::vector<Command*>& chain, Context& ctx) {
  if (config_opt->count() > 0) {
    read_default_config();
    std::error_code ec;
    const bool missing = std::filesystem::symlink_status(config, ec).type() == std::filesystem::file_type::not_found;
    if (missing && !chain.empty() && chain.back()->impl().config_may_be_missing) {
      // A command that writes the file (init) starts from nothing, not from the defaults.
      ctx.set_config(Json::object(), config);
    } else {
      Json file = load_config_file(config);
      warn_unknown_configuration_keys(file, config, ctx.err());
      ctx.set_config(merge_config(default_config, file), config);
    }
  } else if (load_default_config) {
    // Read when the command first asks for it: many never do (`corvane checks`), and reading
    // the built-in configuration was most of what such a command cost.
    ctx.set_config(
        [this] {
          read_default_config();
          return default_config;
        },
        std::nullopt);
  } else {
    ctx.set_config(default_config, std::nullopt);
  }
}

// A bare `corvane` or a command group without its sub-command: show what there is.
common::ExitStatus FrontEnd::Impl::show_group_help(const std::vector<Command*>& chain, std::ostream& out) {
  std::string prev = app.get_name();
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) prev += " " + chain[i]->name();
  out << (chain.empty() ? app.help() : chain.back()->impl().app->help(prev));
  out.flush();
  return common::kExitOk;
}

common::ExitStatus FrontEnd::Impl::call_handler(Command& command, Context& ctx) {
  if (before_handlers) {
    const auto prepare = std::move(before_handlers);
    before_handlers = nullptr;
    prepare();
  }
  const common::ExitStatus code = command.impl().handler(ctx);
  ctx.out().flush();
  ctx.err().flush();
  return code;
}

common::ExitStatus FrontEnd::run(const std::vector<std::string>& argv) {
  return run(argv, std::cin, std::cout, std::cerr);
}

common::ExitStatus FrontEnd::run(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
                                 std::ostream& err) {
  CLI::App& app = this->app();
  impl_->config.clear();
  impl_->registry_path.clear();
  impl_->no_color = false;
  // Help fits the terminal it is shown on; elsewhere its lines are kept whole.
  const bool terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  impl_->formatter->set_width(terminal ? common::terminal_columns() : 0);
  try {
    if (impl_->registry.commands_only && !lists_commands_only(argv)) {
      throw std::logic_error("the commands were declared without their options; this command line needs them");
    }
    if (impl_->registry.only_command && *impl_->registry.only_command != named_command(argv)) {
      throw std::logic_error("only the command '" + *impl_->registry.only_command +
                             "' was declared with its options; this command line needs another");
    }
    if (impl_->answer_alone(argv, out)) return common::kExitOk;
    // Before parsing: the parser still holds the commands of an earlier run.
    if (const auto unknown = impl_->make_named(argv)) return usage_error(err, *unknown);
    if (const auto code = impl_->parse(argv, out, err)) return *code;
    // The chain of chosen commands, outermost first.
    const std::vector<Command*> chain = entered_commands(app, impl_->registry);
    Context ctx(in, out, err);
    ctx.set_no_color(impl_->no_color);
    if (impl_->registry_opt->count() > 0) ctx.set_registry_path(impl_->registry_path);
    try {
      ctx.set_args(parsed_fields(chain));
    } catch (const UsageError& e) {
      return impl_->refuse(argv, chain, e.what(), err);
    }
    impl_->give_config(chain, ctx);
    if (chain.empty() || !chain.back()->impl_->handler) return impl_->show_group_help(chain, out);
    return impl_->call_handler(*chain.back(), ctx);
  } catch (const UsageError& e) {
    out.flush();
    return usage_error(err, e.what());
  } catch (const common::Failure& e) {
    out.flush();
    return common::report_failure(err, e.what(), e.detail());
  } catch (const std::exception& e) {
    out.flush();
    return failure(err, e.what());
  } catch (...) {
    out.flush();
    return failure(err, "unexpected failure");
  }
}

common::ExitStatus usage_error(std::ostream& err, std::string_view message) {
  return common::report_failure(err, message, {.hint = std::string(kHelpHint) + "\n", .exit_code = common::kExitUsage});
}

common::ExitStatus usage_error(const Context& ctx, std::string_view message) { return usage_error(ctx.err(), message); }

common::ExitStatus failure(std::ostream& err, std::string_view message) { return common::report_failure(err, message); }

common::ExitStatus failure(const Context& ctx, std::string_view message) { return failure(ctx.err(), message); }

std::string default_registry_path() {
  if (const char* env = std::getenv("CORVANE_REGISTRY"); env != nullptr && *env != '\0') return env;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return home + "/.corvane/trust.db";
}

}  // namespace corvane::cli
