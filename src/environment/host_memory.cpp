/*
 * Turns the kernel's line-oriented text files into lookup structures and works out physical memory
 * from the system's page figures. Both table readers get their text from read_kernel_text, split
 * it into lines and keep what parses. No state is shared between calls, so each call reads afresh
 * and they may come in any order.
 */
#include "environment/host_memory.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace corvane::environment {
std::optional<std::string> read_kernel_text(const std::filesystem::path& path) {
  int fd = -1;
  // A signal can interrupt open() before it completes; EINTR means try again, while other errors
  // end the loop and give nullopt.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  // On Linux a directory opens read-only without error and fails at the first read, so that case
  // shows up here. The descriptor is closed before the error is looked at, which releases it on
  // both paths.
  const int error = common::read_to_end(fd, data);
  ::close(fd);
  if (error != 0) return std::nullopt;
  return common::utf8_drop_invalid(data);
}

MemInfo read_proc_meminfo() { return read_proc_meminfo("/"); }

MemInfo read_proc_meminfo(const std::filesystem::path& root) {
  MemInfo table;
  const auto path = root / "proc" / "meminfo";
  if (!common::path_exists(path)) return table;
  const auto text = read_kernel_text(path);
  if (!text) return table;
  for (const std::string& line : common::splitlines(*text)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string rest = common::strip(std::string_view(line).substr(colon + 1));
    // Only the first word is parsed, so a unit after it is ignored: "MemTotal: 16384 kB" stores
    // 16384 under "MemTotal".
    const auto words = common::split_whitespace(rest, 1);
    if (words.empty()) continue;
    const auto value = common::parse_int(words.front());
    if (!value) continue;
    table[line.substr(0, colon)] = *value;
  }
  return table;
}

common::Json read_pressure_snapshot() { return read_pressure_snapshot("/"); }

common::Json read_pressure_snapshot(const std::filesystem::path& root) {
  common::Json result = common::Json::object();
  const auto dir = root / "proc" / "pressure";
  if (!common::path_exists(dir)) return result;
  for (const char* resource : {"cpu", "memory", "io"}) {
    const auto path = dir / resource;
    if (!common::path_exists(path)) continue;
    const auto text = read_kernel_text(path);
    if (!text) continue;
    common::Json kinds = common::Json::object();
    for (const std::string& line : common::splitlines(*text)) {
      const auto words = common::split_whitespace(line);
      if (words.empty()) continue;
      common::Json fields = common::Json::object();
      // Word 0 names the line kind, so fields start at 1: "some avg10=0.12 total=345" gives "some"
      // -> {avg10: 0.12, total: 345.0}.
      for (size_t i = 1; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos) continue;
        const auto value = common::parse_real(std::string_view(words[i]).substr(eq + 1), true);
        if (!value) continue;
        fields[words[i].substr(0, eq)] = *value;
      }
      if (!fields.empty()) kinds[words.front()] = std::move(fields);
    }
    // Empty maps are dropped at both levels, so a resource that is present has at least one field
    // beneath it.
    if (!kinds.empty()) result[resource] = std::move(kinds);
  }
  return result;
}

std::optional<double> memory_gb_from_pages(std::optional<long> page_size, std::optional<long> pages) {
  // With 4096-byte pages and 4194304 of them the result is 17179869184 / 1073741824 = 16.0.
  if (!page_size || !pages || *page_size < 0 || *pages < 0) return std::nullopt;
  // Both factors are exact in a double for any real machine; the product is rounded once.
  return static_cast<double>(*page_size) * static_cast<double>(*pages) / 1073741824.0;
}

std::optional<double> os_memory_gb() {
  auto query = [](int name) -> std::optional<long> {
    errno = 0;
    const long value = ::sysconf(name);
    if (value < 0) return std::nullopt;
    return value;
  };
  return memory_gb_from_pages(query(_SC_PAGE_SIZE), query(_SC_PHYS_PAGES));
}

}  // namespace corvane::environment
