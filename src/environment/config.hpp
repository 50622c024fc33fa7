#pragma once
// Typed, read-only access to the project configuration.
//
// The front end loads the configuration file into one ordered map (common::Json, keys keep
// the file's order) and hands that map to every entry point. There is no schema and no
// up-front validation: each reader asks for the keys it needs at the point of use, with its
// own default, and a key read without a default is required for that operation only. Every
// module reads configuration through the functions below so that defaults, required keys,
// wrong kinds and error texts behave the same everywhere.
//
// Reading rules
// -------------
// * Optional read (`get_*`, `find_*`, `section`): an absent key gives the reader's default
//   (`find_*` gives nullopt); an absent section reads as an empty map, so all its keys take
//   their defaults. A present key keeps its value even when it is empty or zero.
// * "Empty counts as absent": pass `Empty::as_absent` and a value that Python would call
//   false (null, false, 0, 0.0, "", [], {}) gives the default as well. See common::is_truthy().
// * Required read (`require_*`): a missing key, or a missing section on the way to it,
//   throws ConfigError "missing required configuration key: monitor.poll_interval" (the full
//   dotted path).
// * A section that is present but is not a map throws ConfigError, whether read optionally or
//   required ("invalid configuration key remote: expected a map, got a list"). Free-shape
//   sections where a non-map counts as empty use section_if_map().
// * A leaf that cannot be converted to the kind the reader needs throws ConfigError naming the
//   key path, the expected kind and what was found:
//   "invalid configuration key cluster.slurm.queue_timeout: expected an integer, got '9.5'".
// * Readers never write: views hold const pointers into the caller's map.
//
// Conversions follow Python's int(), float() and str() on the loaded values:
//   to_int:  integer as is; bool as 0/1; real truncated toward zero (nan, inf and values
//            outside int64 fail); text read like int("...") (white space, sign, digit
//            underscores; "9.5", "0x10", "" fail); null, list and map fail.
//   to_real: integer and bool widened (True -> 1.0); real as is; text read like float("...")
//            ("1e3", " 2.5 ", "inf", "nan" accepted; "abc", "" fail); null, list, map fail.
//   to_text: text as is; integer in decimal; real in repr form (30.0 -> "30.0", 1e-05);
//            bool "True"/"False"; null, list and map fail (str() would give "None" or a
//            Python literal, which no reader can use).
//   to_bool: bool as is; numbers by truthiness (0 and 0.0 false, anything else true); null
//            false; text by word (case and surrounding blanks ignored): "true", "yes", "on",
//            "1" true, "false", "no", "off", "0", "" false, any other text fails (Python's
//            truthiness would read "false" as true); list and map fail.
//
// Durations (monitor.poll_interval and friends) are read as text with to_text() and parsed by
// the duration parser; that reader lives beside the parser, not here.
//
// Reach sub-maps with section()/require_section() rather than indexing the Json yourself: the
// view carries the dotted path that every error message names.
//
// Lifetime: a ConfigView points into the map it was made from; keep that map alive and
// unchanged while the view is used. Building a view from a temporary map does not compile.
//
// Example
//   const ConfigView remote = section(config, "remote");
//   std::string mode = common::to_lower_ascii(common::strip(get_text(remote, "mode", "local")));
//   int64_t port = get_int(remote, "ssh_port", 22);
//   const ConfigView monitor = require_section(config, "monitor");
//   double warn = require_real(section(monitor, "thermal"), "warn");   // monitor.thermal.warn
//   int64_t steps = get_int(section(section(config, "test"), "performance"),
//                           "short_training_steps", 8, Empty::as_absent);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::environment {

using common::Json;

// The checkpoint directory of a run whose command line and configuration (paths.checkpoint_dir)
// name none: `test`, `burnin`, `doctor`, `recover` and the checks measuring it.
inline constexpr std::string_view kDefaultCheckpointDir = "/tmp";

// Error of a configuration read. key_path() is the dotted path of the key at fault
// ("monitor.poll_interval", "notify.events[2]"); empty for the top level itself.
class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::string key_path, const std::string& message);
  const std::string& key_path() const noexcept { return key_path_; }

 private:
  std::string key_path_;
};

// Whether an empty value (Python-false: null, false, 0, 0.0, "", [], {}) reads as absent.
enum class Empty { keep, as_absent };

// A read-only view of one configuration map (the whole configuration or one section of it)
// together with its dotted path for error messages. A view of an absent section is an empty
// map that still knows its path, so required reads below it name the full key.
class ConfigView {
 public:
  // An absent (empty) top-level configuration.
  ConfigView() noexcept;
  // The top-level configuration. Implicit, so every reader accepts the front end's map
  // directly. A null map (no configuration) reads as empty; any other non-map throws.
  ConfigView(const Json& config);  // NOLINT(google-explicit-constructor)
  ConfigView(const Json&& config) = delete;

  // Dotted path of this map ("" for the top level, "cluster.slurm" for a sub-map).
  const std::string& path() const noexcept { return path_; }
  // Dotted path of a key inside this map ("cluster.slurm" + "partition").
  std::string key_path(std::string_view key) const;

  // True when this map exists in the configuration (false for an absent section).
  bool present() const noexcept { return node_ != nullptr; }
  bool empty() const noexcept;
  std::size_t size() const noexcept;
  // The map itself, for iteration in file order; a shared empty map when absent.
  const Json& json() const noexcept;

  // The raw value under `key`, nullptr when absent.
  const Json* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  ConfigView(const Json* node, std::string path) noexcept;
  friend ConfigView section(const ConfigView& parent, std::string_view key);
  friend ConfigView require_section(const ConfigView& parent, std::string_view key);
  friend ConfigView section_if_map(const ConfigView& parent, std::string_view key);

  const Json* node_;
  std::string path_;
};

// ---- Sections ---------------------------------------------------------------------------

// Optional section: absent -> empty view; present map -> its view; anything else (null
// included) -> ConfigError.
ConfigView section(const ConfigView& parent, std::string_view key);
// Required section: absent -> ConfigError "missing required configuration key: <path>";
// present non-map -> ConfigError.
ConfigView require_section(const ConfigView& parent, std::string_view key);
// Lenient section for readers where a value that is not a map counts as empty.
ConfigView section_if_map(const ConfigView& parent, std::string_view key);

// ---- Raw values -------------------------------------------------------------------------

// The raw value (nullptr when absent; with Empty::as_absent also when Python-false).
const Json* find_value(const ConfigView& view, std::string_view key, Empty empty = Empty::keep);
// The raw value of a required key; ConfigError when absent.
const Json& require_value(const ConfigView& view, std::string_view key);

// The errors the readers throw, for code that checks a loaded value itself:
//   "missing required configuration key: <path>"
//   "invalid configuration key <path>: expected <expected>, got <found>" (texts quoted, long
//   ones cut, lists and maps named by kind)
ConfigError missing_key_error(std::string_view key_path);
ConfigError invalid_value_error(std::string_view key_path, std::string_view expected, const Json& found);

// ---- Conversions of raw values (rules in the header comment) ----------------------------
// `key_path` names the value in the error message.
int64_t to_int(const Json& value, std::string_view key_path);
double to_real(const Json& value, std::string_view key_path);
std::string to_text(const Json& value, std::string_view key_path);
bool to_bool(const Json& value, std::string_view key_path);

// Whether a single text where a list is expected is read as a one-element list.
enum class SingleText { reject, as_list };
// A list converted element by element with to_text ("key[i]" in errors). A value that is not
// a list fails, except a text with SingleText::as_list.
std::vector<std::string> to_text_list(const Json& value, std::string_view key_path,
                                      SingleText single = SingleText::reject);

// ---- Typed optional reads: absent -> nullopt / the default ------------------------------
std::optional<int64_t> find_int(const ConfigView& view, std::string_view key, Empty empty = Empty::keep);
std::optional<double> find_real(const ConfigView& view, std::string_view key, Empty empty = Empty::keep);
std::optional<std::string> find_text(const ConfigView& view, std::string_view key, Empty empty = Empty::keep);
std::optional<bool> find_bool(const ConfigView& view, std::string_view key, Empty empty = Empty::keep);
std::optional<std::vector<std::string>> find_text_list(const ConfigView& view, std::string_view key,
                                                       Empty empty = Empty::keep,
                                                       SingleText single = SingleText::reject);

int64_t get_int(const ConfigView& view, std::string_view key, int64_t fallback, Empty empty = Empty::keep);
double get_real(const ConfigView& view, std::string_view key, double fallback, Empty empty = Empty::keep);
std::string get_text(const ConfigView& view, std::string_view key, std::string_view fallback,
                     Empty empty = Empty::keep);
bool get_bool(const ConfigView& view, std::string_view key, bool fallback, Empty empty = Empty::keep);
std::vector<std::string> get_text_list(const ConfigView& view, std::string_view key,
                                       const std::vector<std::string>& fallback = {}, Empty empty = Empty::keep,
                                       SingleText single = SingleText::reject);

// ---- Typed required reads: absent -> ConfigError naming the key path --------------------
int64_t require_int(const ConfigView& view, std::string_view key);
double require_real(const ConfigView& view, std::string_view key);
std::string require_text(const ConfigView& view, std::string_view key);
bool require_bool(const ConfigView& view, std::string_view key);
std::vector<std::string> require_text_list(const ConfigView& view, std::string_view key,
                                           SingleText single = SingleText::reject);

}  // namespace corvane::environment
