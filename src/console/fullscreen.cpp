// The full-screen console's entry point and main loop.
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "common/exit_status.hpp"
#include "common/stop_signals.hpp"
#include "console/fullscreen.hpp"
#include "console/scenes.hpp"
#include "console/screen.hpp"

namespace corvane::console {

namespace {

constexpr int kKeyTab = 9;
constexpr int kKeyDelete = 127;
constexpr int kKeyCtrlH = 8;
constexpr int kKeyLineFeed = 10;
constexpr int kKeyCarriageReturn = 13;
constexpr int kFirstPrintable = 32;
constexpr int kLastPrintable = 126;
// How long a lone Escape waits for the rest of a key sequence; the library's default is 1 s.
constexpr int kEscapeDelayMs = 25;

// The signals that end the console (the terminal is restored first): Ctrl-C, termination, a
// hung-up terminal and Ctrl-\. 128 + the number is the result. They are taken between key reads,
// which wait at most kKeyWaitMs.
sigset_t console_stop_signals() {
  sigset_t signals = common::StopSignals::set();
  sigaddset(&signals, SIGQUIT);
  return signals;
}

// The program's locale for the run (so that "·" and "σ" are single characters of the
// terminal's encoding); the previous one afterwards.
class LocaleFromEnvironment {
 public:
  LocaleFromEnvironment() {
    if (const char* current = std::setlocale(LC_ALL, nullptr)) previous_ = current;
    std::setlocale(LC_ALL, "");
  }
  ~LocaleFromEnvironment() {
    if (previous_) std::setlocale(LC_ALL, previous_->c_str());
  }
  LocaleFromEnvironment(const LocaleFromEnvironment&) = delete;
  LocaleFromEnvironment& operator=(const LocaleFromEnvironment&) = delete;

 private:
  std::optional<std::string> previous_;
};

std::string term_name() {
  const char* term = std::getenv("TERM");
  return term != nullptr ? term : "";
}

// Full-screen mode on the process's terminal; left again (echo and line input as before) on
// every way out.
class FullScreen {
 public:
  FullScreen() {
    screen_ = newterm(nullptr, stdout, stdin);  // unlike initscr, returns null instead of exiting
    if (screen_ == nullptr) {
      throw std::runtime_error("cannot open the terminal (TERM=" + term_name() + "); use 'corvane console --snapshot'");
    }
    set_term(screen_);
    // A terminal that cannot place the cursor (TERM=dumb) would show a jumble of lines.
    char* cursor_address = tigetstr(const_cast<char*>("cup"));
    if (cursor_address == nullptr || cursor_address == reinterpret_cast<char*>(-1)) {
      endwin();
      delscreen(screen_);
      throw std::runtime_error("the terminal (TERM=" + term_name() +
                               ") cannot position the cursor; use 'corvane console --snapshot'");
    }
  }
  ~FullScreen() {
    endwin();
    delscreen(screen_);
  }
  FullScreen(const FullScreen&) = delete;
  FullScreen& operator=(const FullScreen&) = delete;

 private:
  SCREEN* screen_ = nullptr;
};

struct WindowDeleter {
  void operator()(WINDOW* window) const {
    if (window != nullptr) delwin(window);
  }
};
using PaneWindow = std::unique_ptr<WINDOW, WindowDeleter>;

void remove_last_character(std::string& text) {
  if (text.empty()) return;
  std::size_t end = text.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // UTF-8 continuation
  text.erase(end);
}

}  // namespace

bool fullscreen_available() { return true; }

bool handle_key(TerminalConsole& app, int key) {
  if (key == ERR) return false;
  if (key == 'q' || key == 'Q') return true;
  if (key == KEY_RESIZE) return false;  // the next frame reads the new size
  if (key >= '1' && key <= '3') {
    const auto index = static_cast<std::size_t>(key - '1');
    if (index < STEP_ORDER.size()) app.switch_to(STEP_ORDER[index]);
    return false;
  }
  if (key == 'r' || key == 'R') {
    app.animate(true);
    app.message = kReplayMessage;
    return false;
  }
  if (key == kKeyTab) {
    app.cycle_step(1);
    return false;
  }
  if (key == KEY_BTAB) {
    app.cycle_step(-1);
    return false;
  }
  if (key == KEY_BACKSPACE || key == kKeyDelete || key == kKeyCtrlH) {
    remove_last_character(app.input_buffer);
    return false;
  }
  if (key == KEY_ENTER || key == kKeyLineFeed || key == kKeyCarriageReturn) return app.handle_command();
  if (key >= kFirstPrintable && key <= kLastPrintable) app.input_buffer.push_back(static_cast<char>(key));
  return false;  // everything else is ignored
}

void draw_frame(WINDOW* screen, TerminalConsole& app, const Colors& colors) {
  werase(screen);
  int height = 0;
  int width = 0;
  getmaxyx(screen, height, width);
  if (width < kMinColumns || height < kMinRows) {
    render_small(screen, colors);
    return;
  }
  const int centre = width - kLeftWidth - kRightWidth;
  // Derived windows share the screen's cells; made anew for every frame and deleted after it.
  const PaneWindow left(derwin(screen, height - 1, kLeftWidth, 0, 0));
  const PaneWindow middle(derwin(screen, height - 1, centre, 0, kLeftWidth));
  const PaneWindow right(derwin(screen, height - 1, kRightWidth, 0, kLeftWidth + centre));
  if (left) render_left(left.get(), app, colors);
  if (middle) render_center(middle.get(), app, colors);
  if (right) render_right(right.get(), app, colors);
  wrefresh(screen);
  for (WINDOW* pane : {left.get(), middle.get(), right.get()}) {
    if (pane != nullptr) wnoutrefresh(pane);
  }
  doupdate();
}

common::ExitStatus main_loop(WINDOW* screen, std::string_view initial_step, common::StopSignals* signals) {
  (void)curs_set(1);  // a terminal that cannot show the cursor refuses; that is fine
  noecho();
  cbreak();
  keypad(screen, TRUE);
  wtimeout(screen, kKeyWaitMs);
  set_escdelay(kEscapeDelayMs);
  const Colors colors = init_colors();
  TerminalConsole app(initial_step);
  for (;;) {
    if (const int stop = signals != nullptr ? signals->next(-1, 0) : 0) return common::exit_after_signal(stop);
    draw_frame(screen, app, colors);
    const int key = wgetch(screen);
    if (const int stop = signals != nullptr ? signals->next(-1, 0) : 0) return common::exit_after_signal(stop);
    if (handle_key(app, key)) return common::kExitOk;
  }
}

common::ExitStatus run_console(std::string_view initial_step) {
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0)
    throw std::runtime_error(std::string(kNeedsTerminalMessage));
  (void)STEPS.at(initial_step);  // an unknown pillar fails before the terminal is touched
  std::fflush(stdout);
  const LocaleFromEnvironment locale;
  // Blocked from before the screen is set up until after it is left, and taken between key reads.
  common::StopSignals signals(common::StopSignals::Afterwards::ignore, console_stop_signals());
  common::ExitStatus result = common::kExitOk;
  {
    const FullScreen screen;
    result = main_loop(stdscr, initial_step, &signals);
  }
  // A stop signal that arrived while the screen was being left still ends the run as one.
  if (result == common::kExitOk) {
    if (const int stop = signals.next(-1, 0)) result = common::exit_after_signal(stop);
  }
  return result;
}

}  // namespace corvane::console
