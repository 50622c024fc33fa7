#include "checks/cli/commands.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cli/frontend.hpp"

namespace corvane::checks {

namespace {

// The run levels of a check in the order a run takes them, joined by ",".
std::string runlevel_text(const CheckListing& check) {
  std::string out;
  for (const char* level : {"quick", "full"}) {
    if (!check.runs_at(level)) continue;
    if (!out.empty()) out += ',';
    out += level;
  }
  return out.empty() ? std::string("-") : out;
}

// A check's requirements in word order, joined by "," ("-" for none).
std::string requirement_text(const CheckListing& check) {
  std::string out;
  for (const std::string& word : kRequirements) {
    if (!check.needs(word)) continue;
    if (!out.empty()) out += ',';
    out += word;
  }
  return out.empty() ? std::string("-") : out;
}

}  // namespace

void write_check_list(std::ostream& out, const CheckRegistry& registry, const std::optional<std::string>& runlevel) {
  // In run order: by priority, registration order among equals, of one run level or of all.
  // The registry's checks are read in place: listing them makes no spec.
  if (runlevel && !kRunlevels.contains(*runlevel)) {
    throw std::invalid_argument("unknown run level \"" + *runlevel + "\" (expected \"quick\" or \"full\")");
  }
  std::vector<CheckListing> ordered = registry.listing();
  if (runlevel) {
    std::erase_if(ordered, [&runlevel](const CheckListing& check) { return !check.runs_at(*runlevel); });
  }
  if (ordered.empty()) {
    out << "No checks registered.\n";
    return;
  }
  // The listing comes in registration order, which breaks ties of priority.
  std::sort(ordered.begin(), ordered.end(), [](const CheckListing& a, const CheckListing& b) {
    if (a.priority() != b.priority()) return a.priority() < b.priority();
    return a.order() < b.order();
  });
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
  for (const CheckListing& check : ordered) {
    rows.push_back(
        {check.name(), check.stage(), runlevel_text(check), std::to_string(check.priority()), requirement_text(check)});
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
