/*
 * Keeps a mutex-guarded registry of checks and picks those that suit a run level, the capabilities
 * held and the include and exclude lists. A check arrives either complete, with its runner, or as
 * fixed options plus a factory, whose full spec is built the first time a lookup needs it.
 * Registration rejects unknown words and duplicate names by throwing; listing reads either form
 * without building anything. The last functions derive the capabilities that selection compares
 * with each check's requirements.
 */
#include "checks/base/base.hpp"

#include <algorithm>

namespace corvane::checks {

// Linear search in insertion order: if a key occurs twice, the first value wins.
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
  // The separator depends on whether anything has been written yet, so the words full and quick
  // give "full", "quick" with no leading comma.
  for (const auto& w : words) out += (out.empty() ? "\"" : ", \"") + std::string(w) + "\"";
  return out;
}

void require_word(const std::set<std::string, std::less<>>& allowed, std::string_view word, std::string_view check,
                  const char* what) {
  if (!allowed.contains(word)) {
    throw CheckRegistrationError("check " + std::string(check) + ": unknown " + what + " \"" + std::string(word) +
                                 "\" (expected " + listing(allowed) + ")");
  }
}

// The checks of every registration: a name, a known stage, at least one run level, known words.
template <typename Words>
void require_valid(std::string_view name, std::string_view stage, const Words& runlevels, const Words& requirements) {
  // Tested first because the later messages quote the name.
  if (name.empty()) throw CheckRegistrationError("check name must not be empty");
  require_word(kStages, stage, name, "stage");
  if (runlevels.empty()) throw CheckRegistrationError("check " + std::string(name) + ": no run level given");
  for (const auto& r : runlevels) require_word(kRunlevels, r, name, "run level");
  for (const auto& r : requirements) require_word(kRequirements, r, name, "requirement");
}

template <typename Words>
bool holds(const Words& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Copies the views and spans of the fixed form into owning strings and containers.
CheckOptions FixedOptions::options() const {
  CheckOptions out{.stage = std::string(stage),
                   .runlevels = {runlevels.begin(), runlevels.end()},
                   .requires_ = {requires_.begin(), requires_.end()},
                   .priority = priority,
                   .timeout_s = timeout_s};
  if (cost_category) out.cost_category = std::string(*cost_category);
  if (remediation) out.remediation = std::string(*remediation);
  out.emits_metrics.reserve(emits_metrics.size());
  for (const FixedMetric& m : emits_metrics) {
    out.emits_metrics.push_back({std::string(m.name), std::string(m.unit), m.higher_is_better});
  }
  // An empty threshold list still yields a present, empty Thresholds, distinct from none given.
  if (thresholds) {
    out.thresholds.emplace();
    for (const FixedLevel& level : *thresholds) out.thresholds->static_.emplace_back(level.name, level.value);
  }
  return out;
}

// Exactly one form backs a row: the built spec if there was one at listing time, otherwise the
// fixed options.
bool CheckListing::runs_at(std::string_view runlevel) const {
  return spec_ != nullptr ? spec_->options.runlevels.contains(std::string(runlevel))
                          : holds(fixed_->runlevels, runlevel);
}

bool CheckListing::needs(std::string_view requirement) const {
  return spec_ != nullptr ? spec_->options.requires_.contains(std::string(requirement))
                          : holds(fixed_->requires_, requirement);
}

// The caller holds mutex_ from this test until the entry is added, so two threads cannot both
// register one name.
void CheckRegistry::require_new_name(std::string_view name) const {
  for (const Entry& e : checks_) {
    if (e.name == name) throw CheckRegistrationError("check " + std::string(name) + " is already registered");
  }
}

// The returned reference survives later registrations: each spec has its own heap allocation, and
// growing checks_ moves only the pointer to it.
const CheckSpec& CheckRegistry::check(std::string name, CheckOptions options, CheckRunner runner) {
  require_valid(name, options.stage, options.runlevels, options.requires_);
  if (!runner) throw CheckRegistrationError("check " + name + ": no runner given");
  std::lock_guard lock(mutex_);
  require_new_name(name);
  auto spec = std::make_unique<CheckSpec>(CheckSpec{
      .name = std::move(name),
      .options = std::move(options),
      .runner = std::move(runner),
      .order = checks_.size(),
  });
  // Taken from the string inside the heap-allocated spec, so the view stays valid when the
  // unique_ptr moves into the entry.
  const std::string_view kept = spec->name;
  checks_.push_back({.name = kept, .spec = std::move(spec)});
  return *checks_.back().spec;
}

void CheckRegistry::check_fixed(std::string_view name, const FixedOptions& options,
                                std::function<CheckRunner()> make_runner) {
  require_valid(name, options.stage, options.runlevels, options.requires_);
  if (!make_runner) throw CheckRegistrationError("check " + std::string(name) + ": no runner given");
  std::lock_guard lock(mutex_);
  require_new_name(name);
  // Only the address of the options is kept, so they must outlive their use by the registry. The
  // factory is not called here.
  checks_.push_back({.name = name, .fixed = &options, .make_runner = std::move(make_runner)});
}

// Call with mutex_ held, since it may fill in the entry. The factory runs under that lock, so it
// must not call back into the registry. If it throws or returns an empty runner, the entry stays
// unbuilt and the next lookup tries again.
const CheckSpec& CheckRegistry::spec_of(Entry& entry) const {
  if (entry.spec == nullptr) {
    CheckRunner runner = entry.make_runner();
    if (!runner) throw CheckRegistrationError("check " + std::string(entry.name) + ": no runner given");
    entry.spec = std::make_unique<CheckSpec>(CheckSpec{
        .name = std::string(entry.name),
        .options = entry.fixed->options(),
        .runner = std::move(runner),
        .order = static_cast<size_t>(&entry - checks_.data()),
    });
    // Releases the factory and whatever it captured; the spec now answers every later call.
    entry.make_runner = nullptr;
  }
  return *entry.spec;
}

std::vector<CheckListing> CheckRegistry::listing() const {
  std::lock_guard lock(mutex_);
  std::vector<CheckListing> out;
  out.reserve(checks_.size());
  for (const Entry& e : checks_) {
    CheckListing row;
    row.name_ = e.name;
    // The index in checks_ is the registration order, the same number a built spec carries.
    row.order_ = static_cast<size_t>(&e - checks_.data());
    row.spec_ = e.spec.get();
    if (row.spec_ != nullptr) {
      row.stage_ = row.spec_->options.stage;
      row.priority_ = row.spec_->options.priority;
    } else {
      row.fixed_ = e.fixed;
      row.stage_ = e.fixed->stage;
      row.priority_ = e.fixed->priority;
    }
    out.push_back(row);
  }
  return out;
}

std::vector<CheckSpec> CheckRegistry::select(std::string_view runlevel, const SelectOptions& options) const {
  if (!kRunlevels.contains(runlevel)) {
    throw std::invalid_argument("unknown run level \"" + std::string(runlevel) + "\" (expected \"quick\" or \"full\")");
  }
  std::vector<CheckSpec> out;
  {
    std::lock_guard lock(mutex_);
    for (Entry& e : checks_) {
      // Built before any filter is applied, so even checks that end up left out have their
      // factories run.
      const CheckSpec* s = &spec_of(e);
      if (!s->options.runlevels.contains(std::string(runlevel))) continue;
      if (options.caps && !std::all_of(s->options.requires_.begin(), s->options.requires_.end(),
                                       [&](const std::string& r) { return options.caps->has(r); })) {
        continue;
      }
      // An absent or empty include list admits every check; a name in both lists is left out, as
      // exclude is tested afterwards.
      if (options.include && !options.include->empty() && !options.include->count(s->name)) continue;
      if (options.exclude && options.exclude->count(s->name)) continue;
      out.push_back(*s);
    }
  }
  // Lower priority numbers come first, ties in registration order: (priority 10, order 2), (5, 3),
  // (10, 0) become orders 3, 0, 2.
  std::stable_sort(out.begin(), out.end(), [](const CheckSpec& a, const CheckSpec& b) {
    if (a.options.priority != b.options.priority) return a.options.priority < b.options.priority;
    return a.order < b.order;
  });
  return out;
}

std::vector<CheckSpec> CheckRegistry::specs() const {
  std::lock_guard lock(mutex_);
  std::vector<CheckSpec> out;
  out.reserve(checks_.size());
  for (Entry& e : checks_) out.push_back(spec_of(e));
  return out;
}

// The pointers refer to specs the registry owns and are valid no longer than it is.
std::vector<const CheckSpec*> CheckRegistry::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<const CheckSpec*> out;
  out.reserve(checks_.size());
  for (Entry& e : checks_) out.push_back(&spec_of(e));
  return out;
}

// Builds at most the matching entry and returns a copy.
std::optional<CheckSpec> CheckRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (Entry& e : checks_) {
    if (e.name == name) return spec_of(e);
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

// Unknown ECC support counts as present; only an explicit false drops it.
bool should_include_ecc(const ProfileCapabilities& profile) { return profile.has_ecc.value_or(true); }

// One GPU or fewer never qualifies. With 8, a link seen at run time overrides a profile that says
// false, and an unset profile value counts as true.
bool should_include_nvlink(const ProfileCapabilities& profile, int64_t expected_count) {
  if (expected_count <= 1) return false;
  return profile.runtime_has_nvlink || profile.has_nvlink.value_or(true);
}

}  // namespace corvane::checks
