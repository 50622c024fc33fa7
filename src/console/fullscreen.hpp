#pragma once
// Entry point of the full-screen console. Declared whether or not the build has the terminal
// screen library (ncursesw); without it run_console fails with kCursesUnavailableMessage and the
// scenes and the plain snapshot keep working.
#include <string_view>

#include "common/exit_status.hpp"
#include "console/terminal_console.hpp"

namespace corvane::console {

inline constexpr std::string_view kCursesUnavailableMessage =
    "Interactive console requires the 'curses' module, which is not available on this platform. "
    "Use 'corvane console --snapshot' for plain-text output instead.";
inline constexpr std::string_view kNeedsTerminalMessage =
    "the console needs a terminal; use 'corvane console --snapshot'";

// True when this build has the full-screen console.
bool fullscreen_available();

// Runs the full-screen console on the process's terminal, opening on pillar `initial_step`, and
// returns 0 when the user leaves; 130, 143 or 129 when SIGINT, SIGTERM or SIGHUP ended it. The
// terminal is restored on every way out. Throws std::runtime_error with kCursesUnavailableMessage
// in a build without the screen library, with kNeedsTerminalMessage when standard input or
// output is not a terminal (both before anything is drawn), and std::out_of_range for a key
// that is not a pillar.
common::ExitStatus run_console(std::string_view initial_step = kDefaultStep);

}  // namespace corvane::console
