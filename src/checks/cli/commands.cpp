#include "checks/cli/commands.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "cli/frontend.hpp"

namespace corvane::checks {

namespace {

std::string join_words(const std::vector<std::string>& words) {
  if (words.empty()) return "-";
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ",";
    out += w;
  }
  return out;
}

std::string runlevel_text(const std::set<std::string>& levels) {
  std::vector<std::string> words;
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
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CheckSpec* a, const CheckSpec* b) { return a->options.priority < b->options.priority; });
  }
  const std::vector<std::string> header = {"NAME", "STAGE", "RUN LEVELS", "PRIORITY", "REQUIRES"};
  std::vector<std::vector<std::string>> rows = {header};
  rows.reserve(ordered.size() + 1);
  for (const CheckSpec* ordered_spec : ordered) {
    const CheckSpec& spec = *ordered_spec;
    const CheckOptions& o = spec.options;
    rows.push_back({spec.name, o.stage, runlevel_text(o.runlevels), std::to_string(o.priority),
                    join_words({o.requires_.begin(), o.requires_.end()})});
  }
  std::vector<size_t> widths(header.size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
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
