#include "checks/base/base.hpp"

#include <algorithm>

namespace corvane::checks {

std::optional<double> Thresholds::get(std::string_view key) const {
  for (const auto& [k, v] : static_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

namespace {

template <typename Words>
std::string listing(const Words& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "\"" : ", \"") + std::string(w) + "\"";
  return out;
}

void require_word(const std::set<std::string, std::less<>>& allowed, const std::string& word, const std::string& check,
                  const char* what) {
  if (!allowed.contains(word)) {
    throw CheckRegistrationError("check " + check + ": unknown " + what + " \"" + word + "\" (expected " +
                                 listing(allowed) + ")");
  }
}

}  // namespace

const CheckSpec& CheckRegistry::check(std::string name, CheckOptions options, CheckRunner runner) {
  if (name.empty()) throw CheckRegistrationError("check name must not be empty");
  require_word(kStages, options.stage, name, "stage");
  if (options.runlevels.empty()) throw CheckRegistrationError("check " + name + ": no run level given");
  for (const auto& r : options.runlevels) require_word(kRunlevels, r, name, "run level");
  for (const auto& r : options.requires_) require_word(kRequirements, r, name, "requirement");
  if (!runner) throw CheckRegistrationError("check " + name + ": no runner given");
  std::lock_guard lock(mutex_);
  for (const auto& s : checks_) {
    if (s->name == name) throw CheckRegistrationError("check " + name + " is already registered");
  }
  auto entry = std::make_unique<CheckSpec>(CheckSpec{
      .name = std::move(name),
      .options = std::move(options),
      .runner = std::move(runner),
      .order = checks_.size(),
  });
  checks_.push_back(std::move(entry));
  return *checks_.back();
}

std::vector<CheckSpec> CheckRegistry::select(std::string_view runlevel, const SelectOptions& options) const {
  if (!kRunlevels.contains(runlevel)) {
    throw std::invalid_argument("unknown run level \"" + std::string(runlevel) + "\" (expected \"quick\" or \"full\")");
  }
  std::vector<CheckSpec> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : checks_) {
      if (!s->options.runlevels.contains(std::string(runlevel))) continue;
      if (options.caps && !std::all_of(s->options.requires_.begin(), s->options.requires_.end(),
                                       [&](const std::string& r) { return options.caps->has(r); })) {
        continue;
      }
      if (options.include && !options.include->empty() && !options.include->count(s->name)) continue;
      if (options.exclude && options.exclude->count(s->name)) continue;
      out.push_back(*s);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CheckSpec& a, const CheckSpec& b) {
    if (a.options.priority != b.options.priority) return a.options.priority < b.options.priority;
    return a.order < b.order;
  });
  return out;
}

std::vector<CheckSpec> CheckRegistry::specs() const {
  std::lock_guard lock(mutex_);
  std::vector<CheckSpec> out;
  for (const auto& s : checks_) out.push_back(*s);
  return out;
}

std::vector<const CheckSpec*> CheckRegistry::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<const CheckSpec*> out;
  out.reserve(checks_.size());
  for (const auto& s : checks_) out.push_back(s.get());
  return out;
}

std::optional<CheckSpec> CheckRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : checks_) {
    if (s->name == name) return *s;
  }
  return std::nullopt;
}

size_t CheckRegistry::size() const {
  std::lock_guard lock(mutex_);
  return checks_.size();
}

const CheckSpec& check(CheckRegistry& registry, std::string name, CheckOptions options, CheckRunner runner) {
  return registry.check(std::move(name), std::move(options), std::move(runner));
}

RuntimeCaps compute_runtime_caps(std::string_view /*node_id*/, const common::Json& /*config*/,
                                 const ProfileCapabilities& profile, int64_t expected_count) {
  RuntimeCaps caps;
  if (should_include_ecc(profile)) caps.holds.insert("ecc");
  if (expected_count > 1) caps.holds.insert("multi_gpu");
  if (should_include_nvlink(profile, expected_count)) caps.holds.insert("nvlink");
  return caps;
}

bool should_include_ecc(const ProfileCapabilities& profile) { return profile.has_ecc.value_or(true); }

bool should_include_nvlink(const ProfileCapabilities& profile, int64_t expected_count) {
  if (expected_count <= 1) return false;
  return profile.runtime_has_nvlink || profile.has_nvlink.value_or(true);
}

}  // namespace corvane::checks
