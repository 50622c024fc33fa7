#include "checks/cli/commands.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <string_view>
#include <vector>

#include "cli/frontend.hpp"

namespace corvane::checks {

namespace {

// The words joined by ",", or "-" for none.
template <typename Words>
std::string join_words(const Words& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ',';
    out += w;
  }
  return out.empty() ? std::string("-") : out;
}

std::string runlevel_text(const std::set<std::string>& levels) {
  std::vector<std::string_view> words;
  for (const char* level : {"quick", "full"}) {
    if (levels.contains(level)) words.emplace_back(level);
  }
  return join_words(words);
}

}  // namespace

void write_check_list(std::ostream& out, const CheckRegistry& registry, const std::optional<std::string>& runlevel) {
  // In run order: select gives it for one run level; every check is sorted here by priority
  // (registration order among equals), through pointers to the registry's own entries.
  std::vector<CheckSpec> selected;
  std::vector<const CheckSpec*> ordered;
  if (runlevel) {
    selected = registry.select(*runlevel);
    ordered.reserve(selected.size());
    for (const CheckSpec& spec : selected) ordered.push_back(&spec);
  } else {
    ordered = registry.entries();
  }
  if (ordered.empty()) {
    out << "No checks registered.\n";
    return;
  }
  if (!runlevel) {
    // The entries come in registration order, which breaks ties of priority.
    std::sort(ordered.begin(), ordered.end(), [](const CheckSpec* a, const CheckSpec* b) {
      if (a->options.priority != b->options.priority) return a->options.priority < b->options.priority;
      return a->order < b->order;
    });
  }
  // Each row's cells are made once: the column widths come from them, then the table is
  // written in one piece.
  constexpr std::size_t kColumns = 5;
  struct Row {
    std::string_view name, stage;
    std::string levels, priority, requires_;
    std::array<std::string_view, kColumns> cells() const { return {name, stage, levels, priority, requires_}; }
  };
  std::vector<Row> rows;
  rows.reserve(ordered.size() + 1);
  rows.push_back({"NAME", "STAGE", "RUN LEVELS", "PRIORITY", "REQUIRES"});
  for (const CheckSpec* spec : ordered) {
    const CheckOptions& o = spec->options;
    rows.push_back(
        {spec->name, o.stage, runlevel_text(o.runlevels), std::to_string(o.priority), join_words(o.requires_)});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    const auto cells = row.cells();
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  std::size_t line_size = 0;
  for (const std::size_t width : widths) line_size += width + 2;
  std::string text;
  text.reserve(rows.size() * line_size);
  for (const Row& row : rows) {
    const auto cells = row.cells();
    for (std::size_t i = 0; i < kColumns; ++i) {
      text += cells[i];
      if (i + 1 < kColumns) text.append(widths[i] - cells[i].size() + 2, ' ');
    }
    text += '\n';
  }
  out << text;
}

void add_commands(cli::FrontEnd& frontend, const CheckRegistry& registry) {
  frontend.add_command("checks", "List the registered qualification checks in run order")
      .footer(
          "Lists every registered check of the quick and full run levels (or of --runlevel) in the order a "
          "run takes them: name, stage, run levels, priority and what it requires.\n"
          "Exit status: 0, 2 for usage errors.")
      .option("--runlevel", {.help = "Only the checks of this run level", .choices = {"quick", "full"}})
      .handler([&registry](cli::Context& ctx) {
        write_check_list(ctx.out(), registry, ctx.text("runlevel"));
        return common::kExitOk;
      });
}

}  // namespace corvane::checks
