/*
 * Writes a list of node names as one compact Slurm host list. Names are split into a prefix and a
 * trailing number, grouped by prefix and digit count, and runs of consecutive numbers become
 * ranges. For example node01, node02, node03 and node7 give "node[01-03],node7".
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "topology/topology.hpp"

namespace corvane::topology {

namespace {

// Numbers longer than this stay literal (they would not fit the arithmetic below).
constexpr std::size_t kMaxDigits = 18;

// Restores the leading zeros lost in the conversion to a number: 7 at width 3 gives "007". A
// number already wider than the width is left whole.
std::string padded(uint64_t number, std::size_t width) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

bool fits_slurm_host_list(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 names, pass instead of comparing as
    // negative values below 0x20.
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '[' || c == ']') return false;
  }
  return true;
}

std::string compress_slurm_nodes(const std::vector<std::string>& names) {
  // (prefix, digit count) -> numbers; names without a trailing number stay whole.
  std::map<std::pair<std::string, std::size_t>, std::vector<uint64_t>> groups;
  // The sort key is the entry's first node name. Sorting by text would put "node[01-03]" after
  // "node7", since "[" sorts after the digits.
  std::vector<std::pair<std::string, std::string>> entries;  // (sort key, entry text)
  for (const std::string& name : names) {
    if (!fits_slurm_host_list(name)) {
      throw std::invalid_argument("\"" + name + "\" cannot be written in a Slurm host list");
    }
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    const std::size_t width = name.size() - start;
    if (width == 0 || width > kMaxDigits) {
      entries.emplace_back(name, name);
      continue;
    }
    // At most 18 digits reach this point, so stoull can neither overflow nor fail. The width in
    // the key keeps "n1" and "n01" apart.
    groups[{name.substr(0, start), width}].push_back(std::stoull(name.substr(start)));
  }
  for (auto& [key, numbers] : groups) {
    const auto& [prefix, width] = key;
    std::sort(numbers.begin(), numbers.end());
    // Repeated names must go before the run search, which expects each number to exceed the one
    // before it.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    const std::string first = prefix + padded(numbers.front(), width);
    if (numbers.size() == 1) {
      entries.emplace_back(first, first);
      continue;
    }
    std::string ranges;
    for (std::size_t i = 0; i < numbers.size();) {
      std::size_t j = i;
      while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
      if (!ranges.empty()) ranges += ',';
      ranges += padded(numbers[i], width);
      if (j > i) ranges += '-' + padded(numbers[j], width);
      i = j + 1;
    }
    entries.emplace_back(first, prefix + "[" + ranges + "]");
  }
  std::sort(entries.begin(), entries.end());
  // Numbered groups are already unique; this drops repeats among the names kept whole.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::string out;
  for (const auto& [sort_key, text] : entries) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

}  // namespace corvane::topology
