// Drawing primitives and colour roles of the full-screen console.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/terminal.hpp"
#include "common/text.hpp"
#include "console/screen.hpp"

namespace corvane::console {

namespace {

constexpr int kMinWrapWidth = 8;
constexpr int kTabSize = 8;
constexpr wchar_t kReplacement = 0xFFFD;

// Colour of each role from "muted" on (pair number = position); background -1, the terminal's.
constexpr std::array<short, 6> kRoleForegrounds{COLOR_CYAN, COLOR_GREEN, COLOR_YELLOW,
                                                COLOR_RED,  COLOR_BLUE,  COLOR_CYAN};

// One terminal cell in the current locale's encoding (a UTF-8 locale for the console).
bool fits_one_cell(wchar_t c) {
  if (wcwidth(c) != 1) return false;
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  return std::wcrtomb(bytes, c, &state) != static_cast<std::size_t>(-1);
}

// What is drawn for one character, so that every character takes exactly one cell and nothing
// reaches the terminal as a control: what is unsafe on a terminal (common/terminal.hpp) and
// characters the locale cannot show or that are not one cell wide become U+FFFD, or "?" where
// even that cannot be shown (a non-UTF-8 locale).
wchar_t drawable(char32_t c) {
  const bool unsafe = common::unsafe_on_terminal(c);
  const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  if (!unsafe && !surrogate && (c < 0x7F || fits_one_cell(static_cast<wchar_t>(c)))) return static_cast<wchar_t>(c);
  return fits_one_cell(kReplacement) ? kReplacement : L'?';
}

struct Chunk {
  std::string text;
  std::size_t length = 0;  // characters
  bool gap = false;
};

// Tabs expanded (columns counted from the last line feed or carriage return), then every
// tab, line feed, vertical tab, form feed and carriage return turned into one blank, then
// split into maximal runs of blanks (gaps) and of everything else (words).
std::vector<Chunk> chunks_of(std::string_view text) {
  std::vector<Chunk> chunks;
  auto add = [&chunks](bool gap, std::string_view piece, std::size_t count) {
    if (chunks.empty() || chunks.back().gap != gap) chunks.push_back({"", 0, gap});
    chunks.back().text.append(piece);
    chunks.back().length += count;
  };
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = common::utf8_next(text, i);
    if (c == U'\t') {
      const std::size_t spaces = kTabSize - column % kTabSize;
      add(true, std::string(spaces, ' '), spaces);
      column += spaces;
    } else if (c == U' ' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r') {
      add(true, " ", 1);
      column = (c == U'\n' || c == U'\r') ? 0 : column + 1;
    } else {
      add(false, text.substr(start, i - start), 1);
      ++column;
    }
  }
  return chunks;
}

}  // namespace

attr_t Colors::get(std::string_view role) const {
  for (const auto& [name, attr] : roles) {
    if (name == role) return attr;
  }
  return 0;
}

ColorCalls ColorCalls::screen_library() {
  return {
      .has_colors = [] { return ::has_colors(); },
      .start_color = [] { return ::start_color(); },
      .use_default_colors = [] { return ::use_default_colors(); },
      .init_pair = [](short pair, short fg, short bg) { return ::init_pair(pair, fg, bg); },
      .color_pair = [](int pair) { return static_cast<attr_t>(::COLOR_PAIR(pair)); },
  };
}

Colors init_colors(const ColorCalls& calls) {
  Colors colors;
  for (std::string_view role : kColorRoles) colors.roles.emplace_back(std::string(role), 0);
  if (!calls.has_colors()) return colors;
  if (calls.start_color() == ERR) throw std::runtime_error("the terminal's colours could not be started");
  (void)calls.use_default_colors();  // refused: pairs with the default background may be refused too
  for (std::size_t index = 1; index < colors.roles.size(); ++index) {
    const short pair = static_cast<short>(index);
    attr_t attr = 0;
    if (calls.init_pair(pair, kRoleForegrounds[index - 1], -1) != ERR) attr = calls.color_pair(pair);
    colors.roles[index].second = attr;
  }
  return colors;
}

void safe_addstr(WINDOW* window, int y, int x, std::string_view text, attr_t attr) {
  if (window == nullptr) return;
  int height = 0;
  int width = 0;
  getmaxyx(window, height, width);
  if (y < 0 || y >= height || x >= width) return;
  const long long room = std::max<long long>(0, static_cast<long long>(width) - x - 1);
  std::wstring clipped;
  for (std::size_t i = 0; i < text.size() && static_cast<long long>(clipped.size()) < room;) {
    clipped.push_back(drawable(common::utf8_next(text, i)));
  }
  if (clipped.empty()) return;
  attr_t old_attr = 0;
  short old_pair = 0;
  wattr_get(window, &old_attr, &old_pair, nullptr);
  wattr_set(window, attr & ~A_COLOR, static_cast<short>(PAIR_NUMBER(static_cast<int>(attr))), nullptr);
  (void)mvwaddnwstr(window, y, x, clipped.c_str(), static_cast<int>(clipped.size()));  // a refusal draws nothing
  wattr_set(window, old_attr, old_pair, nullptr);
}

std::vector<std::string> wrap(std::string_view text, int width) {
  const std::size_t limit = static_cast<std::size_t>(std::max(width, kMinWrapWidth));
  std::vector<Chunk> chunks = chunks_of(text);
  std::vector<std::string> lines;
  std::size_t next = 0;
  while (next < chunks.size()) {
    // A gap opening a line is dropped, except before the first line.
    if (chunks[next].gap && !lines.empty()) {
      ++next;
      continue;
    }
    std::vector<const Chunk*> line;
    std::size_t length = 0;
    while (next < chunks.size() && length + chunks[next].length <= limit) {
      length += chunks[next].length;
      line.push_back(&chunks[next++]);
    }
    // A piece longer than the width is never broken: it takes an empty line by itself.
    if (line.empty() && next < chunks.size() && chunks[next].length > limit) line.push_back(&chunks[next++]);
    if (!line.empty() && line.back()->gap) line.pop_back();
    if (line.empty()) continue;
    std::string joined;
    for (const Chunk* chunk : line) joined += chunk->text;
    lines.push_back(std::move(joined));
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

int draw_wrapped(WINDOW* window, int start_y, int start_x, int width, std::string_view text, attr_t attr) {
  int y = start_y;
  for (const auto& line : wrap(text, width)) {
    safe_addstr(window, y, start_x, line, attr);
    ++y;
  }
  return y;
}

void draw_box(WINDOW* window, std::string_view title, attr_t color) {
  if (window == nullptr) return;
  int height = 0;
  int width = 0;
  getmaxyx(window, height, width);
  if (height < 2 || width < 2) return;
  if (box(window, 0, 0) == ERR) return;
  if (!title.empty()) safe_addstr(window, 0, 2, " " + std::string(title) + " ", color | A_BOLD);
}

}  // namespace corvane::console
