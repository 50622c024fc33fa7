/*
 * Turns check and node results into JSON, either as map forms (to_json, recorded_metrics) or
 * directly as text (the dump functions), and merges in the fleet percentiles that each check holds
 * as a slice of a shared table. The merge exists in two versions that have to agree:
 * write_fleet_percentiles changes a map, while dump_percentiles writes the text such a map would
 * give. Reading functions leave the result as it is; only write_fleet_percentiles on a node result
 * stores the percentiles and drops the slices. Field order is part of the output, so a change to a
 * map form needs the same change in its dump function.
 */
#include "checks/results/results.hpp"

#include <ostream>

#include "common/json_into.hpp"
#include "common/timeutil.hpp"

namespace corvane::checks {

namespace {

using Object = common::Json::object_t;

// Used by both the map version and the text version of the merge, so the two cannot drift apart in
// the key.
const std::string kFleetPercentilesKey = "fleet_percentiles";

// A copy of `details` with `percentiles` written, made with room for them.
common::Json with_percentiles(const common::Json& details, const UnwrittenPercentiles& percentiles) {
  // With nothing to merge, or details that are no map, the result is a plain copy.
  if (percentiles.empty() || !details.is_object()) return details;
  const auto& held = details.get_ref<const Object&>();
  common::Json out = common::Json::object();
  auto& entries = out.get_ref<Object&>();
  // The extra place is for the percentile entry, so write_fleet_percentiles can append it without
  // first moving everything into a larger map.
  entries.reserve(held.size() + 1);
  // Keys of a map are already unique, so entries are appended without the lookup that operator[]
  // would do for each.
  for (const auto& [key, value] : held) entries.emplace_back(key, value);
  write_fleet_percentiles(out, percentiles);
  return out;
}

}  // namespace

int check_priority(std::string_view status) {
  if (status == kStatusFail) return 3;
  if (status == kStatusWarn) return 2;
  if (status == kStatusPass) return 1;
  // SKIP, START and unknown words all land here, below PASS.
  return 0;
}

std::string now_iso() { return common::utc_now_iso(); }

common::Json to_json(const CheckResult& result) {
  common::Json out = common::Json::object();
  // Objects keep insertion order, so the assignments below fix the order of the output, and
  // dump_into has to list the same fields in the same order.
  out.get_ref<common::Json::object_t&>().reserve(7);  // the seven fields below
  out["name"] = result.name;
  out["stage"] = result.stage;
  out["status"] = result.status;
  out["summary"] = result.summary;
  out["value"] = result.value;
  // An absent percentile is written as null, so the key is present before the fleet pass too.
  out["percentile"] = result.percentile ? common::Json(*result.percentile) : common::Json(nullptr);
  out["details"] = with_percentiles(result.details, result.unwritten_percentiles);  // a deep copy
  return out;
}

common::Json to_json(const NodeTestResult& result) {
  common::Json checks = common::Json::array();
  for (const auto& c : result.checks) checks.push_back(to_json(c));
  common::Json out = common::Json::object();
  out["node_id"] = result.node_id;
  out["mode"] = result.mode;
  out["status"] = result.status;
  out["started_at"] = result.started_at;
  out["finished_at"] = result.finished_at;
  out["checks"] = std::move(checks);
  // Merges into a copy, so converting a result to JSON leaves its slices and its flag as they
  // were.
  out["metrics"] = recorded_metrics(result);
  out["gpu_type"] = result.gpu_type;
  out["gpu_profile"] = result.gpu_profile;
  out["gpu_profile_summary"] = result.gpu_profile_summary;
  return out;
}

void write_fleet_percentiles(common::Json& details, const UnwrittenPercentiles& percentiles) {
  if (percentiles.empty() || !details.is_object()) return;
  auto& held = details.get_ref<common::Json::object_t&>();
  auto it = held.find(kFleetPercentilesKey);
  if (it == held.end()) {
    // A full map grows by moving its values into a larger one: its entries hold a const key, so
    // growing it in place would copy every value.
    if (held.size() == held.capacity()) {
      // With 4 entries and capacity 4, `grown` gets room for 5, takes the four values by move and
      // leaves one place for the append below. Assigning it to `held` replaces the content of
      // `details` itself, as `held` is a reference into it.
      common::Json::object_t grown;
      grown.reserve(held.size() + 1);
      for (auto& [key, value] : held) grown.emplace_back(key, std::move(value));
      held = std::move(grown);
    }
    held.emplace_back(kFleetPercentilesKey, common::Json::object());
    // Looked up again because the append, and the replacement of a full map, invalidate the
    // earlier iterator.
    it = held.end() - 1;
  }
  common::Json& fleet = it->second;
  if (!fleet.is_object()) fleet = common::Json::object();
  auto& entries = fleet.get_ref<common::Json::object_t&>();
  const FleetPercentileTable& table = *percentiles.table;
  // Room is reserved only while the map is empty; enlarging one with entries would copy them.
  if (entries.empty()) entries.reserve(percentiles.count);
  for (std::size_t i = percentiles.first; i < percentiles.first + percentiles.count; ++i) {
    // An existing entry is overwritten where it stands and a new one goes last, so a repeated
    // metric keeps its first position and its last value. With names {a, b}, metric {0, 1, 0} and
    // percentile {10, 20, 30} the map becomes a: 30, b: 20. The dump functions reproduce this
    // rule.
    entries[table.names[table.metric[i]]] = table.percentile[i];
  }
}

namespace {

// The map forms of the result's checks in `metrics`, one per check, or null.
common::Json::array_t* check_forms(common::Json& metrics, std::size_t checks) {
  if (!metrics.is_object()) return nullptr;
  auto it = metrics.find("checks");
  // Forms and checks are paired by index alone, so a list of another length cannot be matched and
  // is left untouched.
  if (it == metrics.end() || !it->is_array() || it->size() != checks) return nullptr;
  return &it->get_ref<common::Json::array_t&>();
}

// Writes each check's unwritten percentiles into the details of its map form in `metrics`.
void write_into_forms(common::Json& metrics, const std::vector<CheckResult>& checks) {
  auto* forms = check_forms(metrics, checks.size());
  if (forms == nullptr) return;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].unwritten_percentiles.empty() || !(*forms)[i].is_object()) continue;
    auto details = (*forms)[i].find("details");
    // A form without details is not given any.
    if (details != (*forms)[i].end()) write_fleet_percentiles(*details, checks[i].unwritten_percentiles);
  }
}

}  // namespace

void write_fleet_percentiles(NodeTestResult& result) {
  // The forms have to be written first, since the loop below clears the slices they are written
  // from.
  if (result.metrics_miss_percentiles) write_into_forms(result.metrics, result.checks);
  result.metrics_miss_percentiles = false;
  for (auto& check : result.checks) {
    write_fleet_percentiles(check.details, check.unwritten_percentiles);
    // Makes a second call do nothing and gives up this check's share of the table, which is freed
    // with its last owner.
    check.unwritten_percentiles = {};
  }
}

common::Json recorded_metrics(const NodeTestResult& result) {
  // Without the flag the forms lack nothing, so the metrics are copied as they stand.
  if (!result.metrics_miss_percentiles || !result.metrics.is_object()) return result.metrics;
  // Copied entry by entry, each check's map form with its details made with room for its
  // percentiles.
  const auto& held = result.metrics.get_ref<const Object&>();
  common::Json metrics = common::Json::object();
  auto& entries = metrics.get_ref<Object&>();
  entries.reserve(held.size());
  for (const auto& [key, value] : held) {
    // The same conditions as in check_forms: a "checks" entry that cannot be paired by index is
    // copied like any other entry. Passing them also keeps result.checks[i] below within bounds.
    if (key != "checks" || !value.is_array() || value.size() != result.checks.size()) {
      entries.emplace_back(key, value);
      continue;
    }
    common::Json forms = common::Json::array();
    auto& copied = forms.get_ref<common::Json::array_t&>();
    copied.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      const common::Json& form = value[i];
      const UnwrittenPercentiles& percentiles = result.checks[i].unwritten_percentiles;
      if (percentiles.empty() || !form.is_object()) {
        copied.push_back(form);
        continue;
      }
      common::Json one = common::Json::object();
      auto& fields = one.get_ref<Object&>();
      // No extra place is needed here: details is replaced under its own key, and the added entry
      // goes inside it.
      fields.reserve(form.size());
      for (const auto& [name, field] : form.get_ref<const Object&>()) {
        fields.emplace_back(name, name == "details" ? with_percentiles(field, percentiles) : field);
      }
      copied.push_back(std::move(one));
    }
    entries.emplace_back(key, std::move(forms));
  }
  return metrics;
}

namespace {

using common::DumpOptions;
using common::JsonMembers;
using Kind = common::JsonMembers::Kind;

// The percentile write_fleet_percentiles leaves for the metric of value i: that of the metric's
// last value among the percentiles.
double last_percentile(const UnwrittenPercentiles& percentiles, std::size_t i) {
  // `i` has to lie within the slice. Metrics are compared by index into the names, which is enough
  // as both values come from the same table.
  const FleetPercentileTable& table = *percentiles.table;
  double last = table.percentile[i];
  for (std::size_t j = i + 1; j < percentiles.first + percentiles.count; ++j) {
    if (table.metric[j] == table.metric[i]) last = table.percentile[j];
  }
  return last;
}

// The percentile write_fleet_percentiles leaves for the metric `name`, if it writes one.
std::optional<double> written_percentile(const UnwrittenPercentiles& percentiles, const std::string& name) {
  const FleetPercentileTable& table = *percentiles.table;
  // Runs backwards so that the first match is the last value written. The test happens before the
  // decrement: with first 4 and count 3 it visits 6, 5, 4 and stops, and with first 0 the unsigned
  // index never wraps inside the body. Names are compared here because an entry already in the
  // details has no metric index.
  for (std::size_t i = percentiles.first + percentiles.count; i-- > percentiles.first;) {
    if (table.names[table.metric[i]] == name) return table.percentile[i];
  }
  return std::nullopt;
}

// details["fleet_percentiles"] once the percentiles are written over `held` (its entries where
// it is a map): the entries it holds, each percentile written in place, then the new ones in
// their order.
void dump_percentiles(std::string& out, const common::Json& held, const UnwrittenPercentiles& percentiles,
                      const DumpOptions& options, int level) {
  const FleetPercentileTable& table = *percentiles.table;
  // Anything but a map counts as empty, just as write_fleet_percentiles replaces it by an empty
  // map.
  const Object* entries = held.is_object() ? &held.get_ref<const Object&>() : nullptr;
  JsonMembers members(out, options, level, Kind::map);
  if (entries != nullptr) {
    for (const auto& [key, value] : *entries) {
      members.key(key);
      // A new percentile takes the place of the held value without moving the entry.
      if (const std::optional<double> written = written_percentile(percentiles, key)) {
        common::dump_into(out, common::Json(*written), options, members.value_level());
      } else {
        common::dump_into(out, value, options, members.value_level());
      }
    }
  }
  for (std::size_t i = percentiles.first; i < percentiles.first + percentiles.count; ++i) {
    // Added where its metric first appears.
    bool earlier = false;
    for (std::size_t j = percentiles.first; j < i && !earlier; ++j) earlier = table.metric[j] == table.metric[i];
    const std::string& name = table.names[table.metric[i]];
    // Skips repeats and the names the first loop has written. With b: 50 held and new values a 10,
    // b 20, a 30, the first loop writes b: 20, then this one writes a: 30 at its first appearance
    // and skips the other two.
    if (earlier || (entries != nullptr && entries->find(name) != entries->end())) continue;
    members.key(name);
    common::dump_into(out, common::Json(last_percentile(percentiles, i)), options, members.value_level());
  }
  members.close();
}

// with_percentiles(details, percentiles), written.
void dump_details(std::string& out, const common::Json& details, const UnwrittenPercentiles& percentiles,
                  const DumpOptions& options, int level) {
  if (percentiles.empty() || !details.is_object()) {
    common::dump_into(out, details, options, level);
    return;
  }
  JsonMembers members(out, options, level, Kind::map);
  // Tells whether the details already had the key; if not, it is added after all others, where
  // write_fleet_percentiles would append it.
  bool written = false;
  for (const auto& [key, value] : details.get_ref<const Object&>()) {
    members.key(key);
    if (key == kFleetPercentilesKey) {
      dump_percentiles(out, value, percentiles, options, members.value_level());
      written = true;
    } else {
      common::dump_into(out, value, options, members.value_level());
    }
  }
  if (!written) {
    members.key(kFleetPercentilesKey);
    // The null value stands for an absent map, so only the new percentiles are written.
    dump_percentiles(out, common::Json(), percentiles, options, members.value_level());
  }
  members.close();
}

// Writes the text straight from the string, without wrapping a copy of it in a Json value. `out`
// has to be the buffer `members` writes to, or key and value would end up apart.
void dump_text_member(JsonMembers& members, std::string& out, const std::string& key, const std::string& text,
                      const DumpOptions& options) {
  members.key(key);
  common::dump_text_into(out, text, options);
}

// A check's map form in the metrics, its details with `percentiles` written.
void dump_form(std::string& out, const common::Json& form, const UnwrittenPercentiles& percentiles,
               const DumpOptions& options, int level) {
  if (percentiles.empty() || !form.is_object()) {
    common::dump_into(out, form, options, level);
    return;
  }
  JsonMembers fields(out, options, level, Kind::map);
  for (const auto& [name, field] : form.get_ref<const Object&>()) {
    fields.key(name);
    // Only an existing details field is merged; as in recorded_metrics, a form without one stays
    // without.
    if (name == "details") {
      dump_details(out, field, percentiles, options, fields.value_level());
    } else {
      common::dump_into(out, field, options, fields.value_level());
    }
  }
  fields.close();
}

}  // namespace

void dump_into(std::string& out, const CheckResult& result, const DumpOptions& options, int level) {
  // The members below are written in fixed order, so sorted output goes through the map form and
  // leaves the sorting to common::dump_into.
  if (options.sort_keys) {
    common::dump_into(out, to_json(result), options, level);
    return;
  }
  JsonMembers members(out, options, level, Kind::map);
  // The same seven fields in the same order as to_json; a field added to one has to be added to
  // the other.
  dump_text_member(members, out, "name", result.name, options);
  dump_text_member(members, out, "stage", result.stage, options);
  dump_text_member(members, out, "status", result.status, options);
  dump_text_member(members, out, "summary", result.summary, options);
  dump_text_member(members, out, "value", result.value, options);
  members.key("percentile");
  common::dump_into(out, result.percentile ? common::Json(*result.percentile) : common::Json(nullptr), options,
                    members.value_level());
  members.key("details");
  dump_details(out, result.details, result.unwritten_percentiles, options, members.value_level());
  members.close();
}

void dump_into(std::string& out, const NodeTestResult& result, const DumpOptions& options, int level) {
  // Sorting has to reach the nested checks and metrics too, so the whole map form is built.
  if (options.sort_keys) {
    common::dump_into(out, to_json(result), options, level);
    return;
  }
  JsonMembers members(out, options, level, Kind::map);
  dump_text_member(members, out, "node_id", result.node_id, options);
  dump_text_member(members, out, "mode", result.mode, options);
  dump_text_member(members, out, "status", result.status, options);
  dump_text_member(members, out, "started_at", result.started_at, options);
  dump_text_member(members, out, "finished_at", result.finished_at, options);
  members.key("checks");
  // The list writes into the same buffer as the surrounding map, so it has to be closed before the
  // next key of `members`.
  JsonMembers checks(out, options, members.value_level(), Kind::list);
  for (const auto& check : result.checks) {
    checks.item();
    dump_into(out, check, options, checks.value_level());
  }
  checks.close();
  members.key("metrics");
  dump_recorded_metrics_into(out, result, options, members.value_level());
  dump_text_member(members, out, "gpu_type", result.gpu_type, options);
  dump_text_member(members, out, "gpu_profile", result.gpu_profile, options);
  dump_text_member(members, out, "gpu_profile_summary", result.gpu_profile_summary, options);
  members.close();
}

void dump_recorded_metrics_into(std::string& out, const NodeTestResult& result, const DumpOptions& options, int level) {
  if (!result.metrics_miss_percentiles || !result.metrics.is_object()) {
    common::dump_into(out, result.metrics, options, level);
    return;
  }
  // Reached when this function is called directly; dump_into for a node result deals with sorted
  // keys before it gets here.
  if (options.sort_keys) {
    common::dump_into(out, recorded_metrics(result), options, level);
    return;
  }
  JsonMembers members(out, options, level, Kind::map);
  for (const auto& [key, value] : result.metrics.get_ref<const Object&>()) {
    members.key(key);
    // Has to stay the same test as in recorded_metrics, or the text would differ from the map form
    // for lists of another length.
    if (key != "checks" || !value.is_array() || value.size() != result.checks.size()) {
      common::dump_into(out, value, options, members.value_level());
      continue;
    }
    JsonMembers forms(out, options, members.value_level(), Kind::list);
    for (std::size_t i = 0; i < value.size(); ++i) {
      forms.item();
      // Each form gets the slice of the check at the same index; an empty slice makes dump_form
      // write the form unchanged.
      dump_form(out, value[i], result.checks[i].unwritten_percentiles, options, forms.value_level());
    }
    forms.close();
  }
  members.close();
}

void write_output_json(std::ostream& out, const std::vector<NodeTestResult>& results) {
  // Written a piece at a time through one buffer: the text of a large fleet runs to hundreds of
  // megabytes that need never be held at once.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string text;
  // The size is tested only after a whole result, so the text can pass 1 MiB before it is written
  // out. The spare quarter takes an overshoot of up to 256 KiB without reallocation; a larger
  // result just makes the string grow.
  text.reserve(kPiece + kPiece / 4);
  JsonMembers list(text, common::kOutputLayout, 0, Kind::list);
  for (const auto& result : results) {
    list.item();
    dump_into(text, result, common::kOutputLayout, list.value_level());
    if (text.size() >= kPiece) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Keeps the capacity for the next piece. `list` lives across the pieces, so they join into a
      // single list.
      text.clear();
    }
  }
  list.close();
  // Writes what is left after the last full piece along with the end of the list. With few or no
  // results this is the only write.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace corvane::checks
