#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "topology/helpers.hpp"
#include "topology/topology.hpp"

namespace corvane::topology {

// ---- Splitting --------------------------------------------------------------------------

std::vector<std::string> split_slurm_node_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t depth = 0;
  std::size_t start = 0;
  const auto flush = [&](std::size_t end) {
    std::string entry = common::strip(value.substr(start, end - start));
    if (!entry.empty()) out.push_back(std::move(entry));
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      flush(i);
      start = i + 1;
    }
  }
  flush(value.size());
  return out;
}

// ---- Expansion --------------------------------------------------------------------------
//
// An entry is read as a chain of levels: each level is the (left-trimmed) text up to and
// including the first bracket group "[content]" (content: one or more characters other than
// "]"), and the chain ends with the remainder that holds no group. A level yields heads
// (prefix + each comma item, numeric ranges counted out), and the entry's names are every
// combination of one head per level, outer levels varying slowest, followed by the remainder.
// A level without any head ends the chain there: it and everything after it contribute
// nothing (the names of the levels before it stand alone).
//
// Counts and sizes are worked out before anything is built, on saturating arithmetic, and
// range ends of any length are compared and subtracted as decimal strings, so no input can
// overflow a number or build more than the limits allow.

namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digit strings without leading zeros ("0" for zero).
std::string normalize_digits(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

int compare_digits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a - b for a >= b (both normalised), or kSaturated when the difference has more than 18
// digits.
uint64_t difference(std::string_view a, std::string_view b) {
  std::string out(a.size(), '0');
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t ia = a.size() - 1 - i;
    int d = (a[ia] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    out[ia] = static_cast<char>('0' + (d + 10 * borrow));
  }
  const std::string diff = normalize_digits(out);
  if (diff.size() > 18) return kSaturated;
  return std::stoull(diff);
}

// digits + 1, in place.
void increment(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

struct Item {
  bool range = false;
  std::string text;       // literal item (trimmed)
  std::string first;      // range start, normalised
  std::string last;       // range end, normalised
  std::size_t width = 0;  // characters of the start token
  uint64_t count = 0;     // names of this item (saturating)
};

struct Level {
  std::string_view prefix;
  std::vector<Item> items;
  uint64_t count = 0;
};

// Skips Python white space at the front of t[from, end).
std::size_t skip_space(std::string_view t, std::size_t from) {
  while (from < t.size()) {
    std::size_t next = from;
    if (!common::is_py_space(common::utf8_next(t, next))) break;
    from = next;
  }
  return from;
}

// The first group at or after `from`: the leftmost "[" followed by at least one character other
// than "]" and then a "]".
bool find_group(std::string_view t, std::size_t from, std::size_t& open, std::size_t& close) {
  for (std::size_t i = t.find('[', from); i != std::string_view::npos; i = t.find('[', i + 1)) {
    if (i + 1 < t.size() && t[i + 1] != ']') {
      const std::size_t j = t.find(']', i + 1);
      if (j == std::string_view::npos) return false;
      open = i;
      close = j;
      return true;
    }
  }
  return false;
}

Level read_level(std::string_view prefix, std::string_view content, uint64_t max_names) {
  Level level;
  level.prefix = prefix;
  for (std::size_t from = 0; from <= content.size();) {
    std::size_t comma = content.find(',', from);
    if (comma == std::string_view::npos) comma = content.size();
    const std::string_view part = content.substr(from, comma - from);
    from = comma + 1;
    Item item;
    item.text = common::strip(part);
    item.count = 1;
    const std::size_t dash = item.text.find('-');
    if (dash != std::string::npos) {
      const std::string_view start = std::string_view(item.text).substr(0, dash);
      const std::string_view end = std::string_view(item.text).substr(dash + 1);
      if (all_ascii_digits(start) && all_ascii_digits(end)) {
        item.range = true;
        item.first = normalize_digits(start);
        item.last = normalize_digits(end);
        item.width = start.size();
        if (compare_digits(item.first, item.last) > 0) {
          item.count = 0;
        } else {
          const uint64_t diff = difference(item.last, item.first);
          item.count = diff > max_names ? kSaturated : diff + 1;
        }
      }
    }
    level.count = sat_add(level.count, item.count);
    level.items.push_back(std::move(item));
    if (level.count > max_names) break;  // over the limit already: the rest cannot matter
  }
  return level;
}

// Total characters of the heads of one level (only called when its count is small).
uint64_t level_bytes(const Level& level) {
  uint64_t bytes = 0;
  for (const Item& item : level.items) {
    if (!item.range) {
      bytes = sat_add(bytes, level.prefix.size() + item.text.size());
      continue;
    }
    if (item.count == 0) continue;
    bytes = sat_add(bytes, sat_mul(item.count, level.prefix.size()));
    // Values of each digit length between the two ends, written at least `width` wide.
    for (std::size_t len = item.first.size(); len <= item.last.size(); ++len) {
      const std::string lo = len == item.first.size() ? item.first : "1" + std::string(len - 1, '0');
      const std::string hi = len == item.last.size() ? item.last : std::string(len, '9');
      const uint64_t n = sat_add(difference(hi, lo), 1);
      bytes = sat_add(bytes, sat_mul(n, std::max(len, item.width)));
    }
  }
  return bytes;
}

std::vector<std::string> level_heads(const Level& level) {
  std::vector<std::string> heads;
  heads.reserve(static_cast<std::size_t>(level.count));
  for (const Item& item : level.items) {
    if (!item.range) {
      heads.push_back(std::string(level.prefix) + item.text);
      continue;
    }
    std::string value = item.first;
    for (uint64_t k = 0; k < item.count; ++k) {
      std::string head(level.prefix);
      if (value.size() < item.width) head.append(item.width - value.size(), '0');
      head += value;
      heads.push_back(std::move(head));
      increment(value);
    }
  }
  return heads;
}

}  // namespace

namespace detail {

std::vector<std::string> expand_with_budget(std::string_view pattern, ExpansionBudget& budget) {
  const std::string trimmed = common::strip(pattern);
  const std::string_view t = trimmed;
  const auto literal = [&]() {
    budget.names = budget.names > 0 ? budget.names - 1 : 0;
    budget.bytes = budget.bytes > t.size() ? budget.bytes - t.size() : 0;
    return std::vector<std::string>{trimmed};
  };

  // Read the chain of levels up to the first level without heads.
  std::vector<Level> levels;
  std::size_t pos = 0;
  std::size_t open = 0;
  std::size_t close = 0;
  bool ended_empty = false;  // a level without heads cut the chain
  uint64_t total = 1;
  while (find_group(t, pos, open, close)) {
    Level level = read_level(t.substr(pos, open - pos), t.substr(open + 1, close - open - 1), budget.names);
    pos = skip_space(t, close + 1);
    if (level.count == 0) {
      ended_empty = true;
      break;
    }
    total = sat_mul(total, level.count);
    // Later levels can only multiply the count (or end the chain after this level).
    if (total > budget.names) return literal();
    levels.push_back(std::move(level));
  }
  if (levels.empty()) {
    if (ended_empty || t.empty()) return {};
    return literal();  // no group at all: the entry is its own name
  }
  const std::string_view tail = ended_empty ? std::string_view() : t.substr(pos);

  if (total == kSaturated) return literal();
  uint64_t bytes = sat_mul(total, tail.size());
  for (const Level& level : levels) bytes = sat_add(bytes, sat_mul(level_bytes(level), total / level.count));
  if (bytes > budget.bytes || bytes == kSaturated) return literal();
  budget.names -= total;
  budget.bytes -= bytes;

  // Levels with a single head are constants: fold them into the next varying level (or the
  // tail), so the product below runs over at most log2(total) factors.
  std::vector<std::vector<std::string>> factors;
  std::string pending;
  for (const Level& level : levels) {
    std::vector<std::string> heads = level_heads(level);
    if (heads.size() == 1) {
      pending += heads.front();
      continue;
    }
    if (!pending.empty()) {
      for (std::string& head : heads) head.insert(0, pending);
      pending.clear();
    }
    factors.push_back(std::move(heads));
  }
  pending += tail;

  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(total));
  std::vector<std::size_t> index(factors.size(), 0);
  while (true) {
    std::string name;
    for (std::size_t f = 0; f < factors.size(); ++f) name += factors[f][index[f]];
    name += pending;
    out.push_back(std::move(name));
    std::size_t f = factors.size();
    while (f > 0) {
      --f;
      if (++index[f] < factors[f].size()) break;
      index[f] = 0;
      if (f == 0) return out;
    }
    if (factors.empty()) return out;
  }
}

}  // namespace detail

std::vector<std::string> expand_slurm_nodes(std::string_view pattern, const ExpansionLimits& limits) {
  detail::ExpansionBudget budget{limits.max_names, limits.max_bytes};
  return detail::expand_with_budget(pattern, budget);
}

// ---- topology.conf ----------------------------------------------------------------------

namespace {

struct ConfNode {
  std::string name;
  std::string first_switch;
  std::string last_switch;
};

const common::Regex& field_regex() {
  // key=value pairs; a key is a run of word characters (letters and digits of any script, "_").
  static const common::Regex re(R"(([\p{L}\p{N}_]+)=([^ \t]+))");
  return re;
}

}  // namespace

Json parse_slurm_topology_conf(std::string_view text, const ExpansionLimits& limits) {
  detail::ExpansionBudget budget{limits.max_names, limits.max_bytes};
  std::vector<ConfNode> nodes;
  std::unordered_map<std::string, std::size_t> node_index;
  std::vector<std::pair<std::string, std::vector<std::string>>> switches;
  std::unordered_map<std::string, std::size_t> switch_index;

  for (const std::string& raw : common::splitlines(text)) {
    const std::string line = common::strip(raw);
    if (line.empty() || line.front() == '#' || line.find("SwitchName=") == std::string::npos) continue;

    const std::string* name = nullptr;
    const std::string* children = nullptr;
    const std::string* node_list = nullptr;
    const std::vector<common::RegexMatch> fields = field_regex().find_all(line);
    for (const common::RegexMatch& m : fields) {  // a key met twice keeps its last value
      const std::string& key = m.str(1);
      if (key == "SwitchName")
        name = &m.str(2);
      else if (key == "Switches")
        children = &m.str(2);
      else if (key == "Nodes")
        node_list = &m.str(2);
    }
    if (name == nullptr) continue;

    if (switch_index.emplace(*name, switches.size()).second) {
      std::vector<std::string> list;
      if (children != nullptr) list = as_list(Json(*children));
      switches.emplace_back(*name, std::move(list));
    }
    if (node_list == nullptr) continue;
    for (const std::string& entry : split_slurm_node_list(*node_list)) {
      for (std::string& node : detail::expand_with_budget(entry, budget)) {
        const auto [it, added] = node_index.try_emplace(node, nodes.size());
        if (added)
          nodes.push_back({std::move(node), *name, *name});
        else
          nodes[it->second].last_switch = *name;
      }
    }
  }

  Json node_map = Json::object();
  node_map.get_ref<Json::object_t&>().reserve(nodes.size());
  for (ConfNode& n : nodes) {
    Json metadata = Json::object();
    detail::append_new_key(metadata, "slurm_switch", std::move(n.last_switch));
    Json entry = Json::object();
    detail::append_new_key(entry, "metadata", std::move(metadata));
    detail::append_new_key(entry, "switch", std::move(n.first_switch));
    detail::append_new_key(node_map, std::move(n.name), std::move(entry));
  }
  Json switch_map = Json::object();
  for (auto& [name, children] : switches) {
    Json entry = Json::object();
    entry["children"] = std::move(children);
    detail::append_new_key(switch_map, name, std::move(entry));
  }
  Json out = Json::object();
  out["nodes"] = std::move(node_map);
  out["switches"] = std::move(switch_map);
  return out;
}

}  // namespace corvane::topology
