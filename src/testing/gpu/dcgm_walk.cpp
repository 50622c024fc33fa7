// Flattening of a DCGM diagnostic document into status entries, and test-name identifiers.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "testing/gpu/gpu_checks.hpp"

namespace corvane::qualification::gpu {

namespace {

using common::Json;

constexpr std::string_view kGpuIdKeys[] = {"gpuId", "gpu_id", "gpu", "gpuIndex", "entityId"};
constexpr std::string_view kNameKeys[] = {"name", "testName", "test", "subtest"};

// A document value as text: texts unchanged, integers in decimal, reals in their shortest
// form, booleans as True / False, anything else as its JSON text.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return common::float_repr(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return common::dumps(value);
}

// The part of a path after its last "." (all of it without one).
std::string_view last_component(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// Only the last component of a node's path ever names an entry, so the walk carries that
// component rather than the whole path: linear work however long the keys above it are.
void walk(const Json& node, const std::string& tail, const std::optional<std::string>& inherited,
          std::size_t depth, std::vector<DcgmStatusEntry>& out) {
  if (depth > kDcgmWalkMaxDepth) return;
  if (node.is_object()) {
    std::optional<std::string> gpu_id = inherited;
    for (std::string_view key : kGpuIdKeys) {
      const auto it = node.find(key);
      if (it == node.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
        continue;
      }
      gpu_id = value_text(*it);
      break;
    }
    const auto status = node.find("status");
    if (status != node.end() && status->is_string()) {
      std::string name;
      bool named = false;
      for (std::string_view key : kNameKeys) {
        const auto it = node.find(key);
        if (it != node.end() && environment::is_truthy(*it)) {
          name = value_text(*it);
          named = true;
          break;
        }
      }
      if (!named) name = tail.empty() ? std::string("dcgm") : tail;
      out.push_back({std::move(name), status->get<std::string>(), gpu_id});
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->is_object() && !it->is_array()) continue;  // scalars yield nothing
      walk(*it, std::string(last_component(it.key())), gpu_id, depth + 1, out);
    }
    return;
  }
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      const Json& child = node[i];
      if (!child.is_object() && !child.is_array()) continue;
      walk(child, tail + "[" + std::to_string(i) + "]", inherited, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<DcgmStatusEntry> walk_dcgm_statuses(const common::Json& payload, std::string_view path,
                                                const std::optional<std::string>& gpu_id) {
  std::vector<DcgmStatusEntry> out;
  walk(payload, std::string(last_component(path)), gpu_id, 0, out);
  return out;
}

std::string sanitize_dcgm_name(std::string_view raw) {
  // Only a-z and 0-9 survive, so the lower-case mapping matters for ASCII letters and the two
  // characters whose lower-case forms hold one: KELVIN SIGN (k) and capital I with dot above
  // (i followed by a combining dot, which becomes a separator).
  std::string out;
  bool pending_sep = false;
  auto put = [&](char c) {
    if (pending_sep && !out.empty()) out += '_';
    pending_sep = false;
    out += c;
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    const char32_t cp = common::utf8_next(raw, i);
    if (cp >= 'A' && cp <= 'Z') {
      put(static_cast<char>(cp - 'A' + 'a'));
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      put(static_cast<char>(cp));
    } else if (cp == U'\u212A') {
      put('k');
    } else if (cp == U'\u0130') {
      put('i');
      pending_sep = true;
    } else {
      pending_sep = true;
    }
  }
  return out.empty() ? std::string("dcgm_test") : out;
}

}  // namespace corvane::qualification::gpu
