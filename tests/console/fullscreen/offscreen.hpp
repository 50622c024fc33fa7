#pragma once
// An off-screen terminal for drawing tests: a screen of the terminal library that writes to
// /dev/null, in a UTF-8 locale, whose windows' cells are read back.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "console/screen.hpp"

namespace corvane::console::test {

struct Cell {
  wchar_t ch = 0;
  attr_t attrs = 0;  // without the colour pair
  short pair = 0;
  bool bold() const { return (attrs & A_BOLD) != 0; }
};

inline Cell cell_at(WINDOW* window, int y, int x) {
  cchar_t value{};
  Cell cell;
  if (mvwin_wch(window, y, x, &value) == ERR) return cell;
  wchar_t text[CCHARW_MAX + 1] = {};
  getcchar(&value, text, &cell.attrs, &cell.pair, nullptr);
  cell.ch = text[0];
  cell.attrs &= ~A_COLOR;
  return cell;
}

// Characters of row y from column x, `count` of them (to the window's right edge by default).
inline std::wstring row_text(WINDOW* window, int y, int x = 0, int count = -1) {
  int height = 0;
  int width = 0;
  getmaxyx(window, height, width);
  (void)height;
  const int end = count < 0 ? width : std::min(width, x + count);
  std::wstring out;
  for (int column = x; column < end; ++column) out.push_back(cell_at(window, y, column).ch);
  return out;
}

inline bool row_blank(WINDOW* window, int y, int x, int count) {
  return row_text(window, y, x, count) == std::wstring(static_cast<std::size_t>(count), L' ');
}

class OffscreenTerminal {
 public:
  explicit OffscreenTerminal(int rows = kMinRows, int columns = kMinColumns, const char* term = "xterm-256color") {
    if (const char* current = std::setlocale(LC_ALL, nullptr)) locale_ = current;
    std::setlocale(LC_ALL, "C.UTF-8");
    out_ = std::fopen("/dev/null", "w");
    in_ = std::fopen("/dev/null", "r");
    screen_ = newterm(term, out_, in_);
    if (screen_ != nullptr) resizeterm(rows, columns);
  }
  ~OffscreenTerminal() {
    if (screen_ != nullptr) {
      endwin();
      delscreen(screen_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (in_ != nullptr) std::fclose(in_);
    std::setlocale(LC_ALL, locale_.c_str());
  }
  OffscreenTerminal(const OffscreenTerminal&) = delete;
  OffscreenTerminal& operator=(const OffscreenTerminal&) = delete;

  bool ok() const { return screen_ != nullptr; }
  WINDOW* screen() const { return stdscr; }

 private:
  std::string locale_ = "C";
  std::FILE* out_ = nullptr;
  std::FILE* in_ = nullptr;
  SCREEN* screen_ = nullptr;
};

// A window of the given size at the top-left corner, deleted with the object.
class Window {
 public:
  Window(int rows, int columns) : window_(newwin(rows, columns, 0, 0)) {}
  ~Window() {
    if (window_ != nullptr) delwin(window_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  WINDOW* get() const { return window_; }
  operator WINDOW*() const { return window_; }

 private:
  WINDOW* window_;
};

}  // namespace corvane::console::test
