// The left, centre and right panes of the full-screen console and its small-terminal screen.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "console/scenes.hpp"
#include "console/screen.hpp"

namespace corvane::console {

namespace {

constexpr std::string_view kKeyHelp = "1/2/3 switch \u00b7 r replay \u00b7 q quit";
// The key help is 32 characters: from column 1 it fits a 34-column pane whole (from column 2,
// the frame's reserve would cut its last character).
constexpr int kKeyHelpColumn = 1;
constexpr std::string_view kPrompt = "corvane@ops:~$ ";
// The prompt's 15 characters start at column 2 and fill columns 2 to 16, so typed text at 18
// leaves column 17 blank. A longer prompt needs a larger value here.
constexpr int kInputColumn = 18;
// Rows of the centre pane that are not transcript: frame, blank, title, blank above it;
// blank, prompt, blank, message, frame below it.
constexpr int kCentreChromeRows = 9;

struct Size {
  int rows = 0;
  int columns = 0;
};

Size size_of(WINDOW* window) {
  Size s;
  if (window != nullptr) getmaxyx(window, s.rows, s.columns);
  return s;
}

// The pillar's title up to its first " before".
std::string short_title(const std::string& title) { return title.substr(0, title.find(" before")); }

}  // namespace

// One row counter y runs down the pane: draw_wrapped returns the row after its last line, so a
// notice or command that wraps pushes down what follows. Only the key help is placed from the
// bottom edge.
void render_left(WINDOW* window, TerminalConsole& app, const Colors& colors) {
  const ConsoleStep& step = app.current_step();
  draw_box(window, " Corvane ", colors.get("label"));
  const Size size = size_of(window);
  const int inner = size.columns - 4;

  // Before anything else: what the console shows is a script.
  int y = draw_wrapped(window, 2, 2, inner, kWalkthroughShortNotice, colors.get("warn") | A_BOLD);
  y += 1;
  safe_addstr(window, y, 2, "Pillars", colors.get("label") | A_BOLD);
  y += 1;
  for (std::size_t n = 0; n < STEP_ORDER.size(); ++n) {
    const std::string& key = STEP_ORDER[n];
    const bool active = key == step.key;
    // While active, the first pillar gives "> 1. Whole-node qualification". A title without "
    // before" stays whole, because find returns npos, and safe_addstr cuts it at the pane's edge.
    const std::string row =
        std::string(active ? ">" : " ") + " " + std::to_string(n + 1) + ". " + short_title(STEPS.at(key).title);
    safe_addstr(window, y, 2, row, active ? colors.get("good") | A_BOLD : colors.get("muted"));
    y += 1;
  }
  y += 1;
  safe_addstr(window, y, 2, "Suggested commands", colors.get("label") | A_BOLD);
  y += 1;
  for (const auto& command : step.commands) y = draw_wrapped(window, y, 2, inner, command, colors.get("command")) + 1;

  safe_addstr(window, std::max(size.rows - 3, 2), kKeyHelpColumn, kKeyHelp, colors.get("muted"));
}

void render_center(WINDOW* window, TerminalConsole& app, const Colors& colors) {
  const ConsoleStep& step = app.current_step();
  draw_box(window, " " + step.session + " ", colors.get("label"));
  const Size size = size_of(window);

  int y = 2;
  for (const auto& row : wrap(step.title, size.columns - 4)) {
    safe_addstr(window, y, 2, row, A_BOLD);
    y += 1;
  }
  y += 1;

  // A 34-row pane leaves 25 rows, which are rows 4 to 28 under a one-row title. The minimum of 1
  // keeps the cast from turning a negative number into a huge count.
  const std::size_t capacity = static_cast<std::size_t>(std::max(size.rows - kCentreChromeRows, 1));
  struct Row {
    // Points at the tone inside the scene table's transcript, which stays in place while the frame
    // is drawn, so wrapped rows of one line share it without a copy.
    const std::string* tone;
    std::string text;
  };
  std::vector<Row> rows;
  for (const auto& line : app.visible_transcript()) {
    for (auto& text : wrap(line.text, size.columns - 6)) rows.push_back({&line.tone, std::move(text)});
  }
  // Keeps the newest rows: with 30 rows and room for 25, drawing starts at index 5. The comparison
  // comes first because the unsigned subtraction would wrap around when everything fits.
  const std::size_t first = rows.size() > capacity ? rows.size() - capacity : 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const std::string& tone = *rows[i].tone;
    // Bold is added here because no role includes it. The tone "note" is not a role, so it comes
    // out plain.
    const attr_t attr = colors.get(tone) | (tone == "label" ? A_BOLD : 0);
    safe_addstr(window, y, 2, rows[i].text, attr);
    y += 1;
  }

  const int prompt_row = size.rows - 4;
  safe_addstr(window, prompt_row, 2, kPrompt, colors.get("good") | A_BOLD);
  safe_addstr(window, prompt_row, kInputColumn, app.input_buffer, 0);
  safe_addstr(window, size.rows - 2, 2, app.message, colors.get("muted"));
}

void render_right(WINDOW* window, TerminalConsole& app, const Colors& colors) {
  const ConsoleStep& step = app.current_step();
  draw_box(window, " Readout ", colors.get("label"));
  const Size size = size_of(window);
  const int inner = size.columns - 4;

  int y = 2;
  for (const auto& card : step.status) {
    safe_addstr(window, y, 2, card.title, colors.get(card.tone) | A_BOLD);
    y += 1;
    y = draw_wrapped(window, y, 2, inner, card.body, colors.get("muted"));
    y += 1;
  }
  safe_addstr(window, y, 2, "Why this step matters", colors.get("label") | A_BOLD);
  y += 1;
  y = draw_wrapped(window, y, 2, inner, step.summary, 0) + 1;
  safe_addstr(window, y, 2, "Difference", colors.get("label") | A_BOLD);
  y += 1;
  for (const auto& card : step.differences) {
    safe_addstr(window, y, 2, card.title, A_BOLD);
    y += 1;
    y = draw_wrapped(window, y, 2, inner, card.body, colors.get("muted")) + 1;
    // Tested after each card, so the first is always attempted and a card already begun is
    // finished. In a 34-row pane no further card starts once y has reached 31.
    if (y >= size.rows - 3) break;
  }
}

void render_small(WINDOW* screen, const Colors& colors) {
  werase(screen);
  safe_addstr(screen, 1, 2, "Corvane console needs a larger terminal.", A_BOLD);
  // The size is typed out, so a change to kMinColumns or kMinRows needs the same change in this
  // text.
  safe_addstr(screen, 3, 2, "Minimum recommended size: 120 columns x 34 rows.", colors.get("muted"));
  safe_addstr(screen, 5, 2, "Press q to quit.", colors.get("muted"));
  wrefresh(screen);
}

}  // namespace corvane::console
