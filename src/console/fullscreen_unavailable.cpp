// run_console for builds without the terminal screen library.
#include <stdexcept>
#include <string>

#include "console/fullscreen.hpp"

namespace corvane::console {

bool fullscreen_available() { return false; }

common::ExitStatus run_console(std::string_view /*initial_step*/) {
  throw std::runtime_error(std::string(kCursesUnavailableMessage));
}

}  // namespace corvane::console
