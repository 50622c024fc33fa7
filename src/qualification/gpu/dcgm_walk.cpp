// Flattening of a DCGM diagnostic document into status entries, and test-name identifiers.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "qualification/gpu/gpu_checks.hpp"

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

bool present(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// The GPU an object names: the first present classic key; else an "entity_id" of a GPU entity
// (no "entity_group", or "GPU"); else "gpu_ids" (one id, or several joined with "_").
std::optional<std::string> own_gpu_id(const Json& node) {
  for (std::string_view key : kGpuIdKeys) {
    const auto it = node.find(key);
    if (it != node.end() && present(*it)) return value_text(*it);
  }
  if (const auto it = node.find("entity_id"); it != node.end() && present(*it)) {
    const auto group = node.find("entity_group");
    if (group == node.end() || (group->is_string() && group->get_ref<const std::string&>() == "GPU")) {
      return value_text(*it);
    }
  }
  if (const auto it = node.find("gpu_ids"); it != node.end()) {
    if (!it->is_array()) return present(*it) ? std::optional(value_text(*it)) : std::nullopt;
    std::vector<std::string> ids;
    for (const Json& id : *it) {
      if (present(id)) ids.push_back(value_text(id));
    }
    if (!ids.empty()) return common::join(ids, "_");
  }
  return std::nullopt;
}

std::optional<std::string> own_name(const Json& node) {
  for (std::string_view key : kNameKeys) {
    const auto it = node.find(key);
    if (it != node.end() && common::is_truthy(*it)) return value_text(*it);
  }
  return std::nullopt;
}

struct Inherited {
  std::optional<std::string> gpu_id{};
  std::optional<std::string> test_name{};  // the nearest enclosing object's own name
};

// Only the last component of a node's path ever names an entry, so the walk carries that
// component rather than the whole path: linear work however long the keys above it are.
// Diagnostic documents put the test's name on the test object and the statuses on per-GPU
// entries in its result lists, so an unnamed status entry takes the enclosing test's name,
// and a test's "test_summary" is that test's "<name>_summary".
void walk(const Json& node, const std::string& tail, const Inherited& inherited, std::size_t depth,
          std::vector<DcgmStatusEntry>& out) {
  if (depth > kDcgmWalkMaxDepth) return;
  if (node.is_object()) {
    Inherited here = inherited;
    if (std::optional<std::string> gpu_id = own_gpu_id(node)) here.gpu_id = std::move(gpu_id);
    std::optional<std::string> name = own_name(node);
    const auto status = node.find("status");
    if (status != node.end() && status->is_string()) {
      std::string entry_name;
      if (name) {
        entry_name = *name;
      } else if (inherited.test_name) {
        entry_name = tail == "test_summary" ? *inherited.test_name + "_summary" : *inherited.test_name;
      } else {
        entry_name = tail.empty() ? std::string("dcgm") : tail;
      }
      out.push_back({std::move(entry_name), status->get<std::string>(), here.gpu_id});
    }
    if (name) here.test_name = std::move(name);
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->is_object() && !it->is_array()) continue;  // scalars yield nothing
      walk(*it, std::string(last_component(it.key())), here, depth + 1, out);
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
  walk(payload, std::string(last_component(path)), Inherited{.gpu_id = gpu_id}, 0, out);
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
