#pragma once
// Value readers shared by the GPU inventory and telemetry parsers: JSON truthiness, the text
// form of a JSON value and integer conversions that never overflow (internal to src/environment).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_member.hpp"

namespace corvane::environment::detail {

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
using common::member;

// Python truthiness of a JSON value: absent (nullptr), null, false, 0, 0.0, "", [] and {}
// are not set; everything else (NaN, blanks, "N/A", a non-empty object) is.
bool is_set(const common::Json* value);

// rocm-smi's temperature keys in the order telemetry reads them: edge, junction, the one sensor
// of older cards; each as current releases spell it and as older ones do (unit "(c)"), the
// current spelling of the last one last (telemetry falls back to the last key's reading).
inline constexpr std::array<const char*, 6> kRocmTemperatureKeys = {"Temperature (Sensor edge) (C)",
                                                                    "Temperature (Sensor edge) (c)",
                                                                    "Temperature (Sensor junction) (C)",
                                                                    "Temperature (Sensor junction) (c)",
                                                                    "Temperature (c)",
                                                                    "Temperature (C)"};

// The first of `keys` whose member in `object` is set, or nullptr.
const common::Json* first_set(const common::Json& object, std::initializer_list<const char*> keys);

// A text unchanged; an integer in decimal; a real number in its shortest round-trip form
// ("45.0", "1e+16"); null as the empty text; true/false, arrays and objects as compact JSON.
std::string as_text(const common::Json& value);

// x truncated toward zero, or nullopt when x is not finite or outside int64.
std::optional<std::int64_t> truncate_to_int(double x);

// Integer conversion with Python int() rules: an integer unchanged, a real truncated toward
// zero, true/false as 1/0, a text holding a whole decimal number (sign, blanks around it).
enum class IntFailure { none, malformed, wrong_kind };
struct IntConversion {
  std::optional<std::int64_t> value;
  IntFailure failure = IntFailure::none;
};
// Texts that hold no whole number, NaN, infinities and numbers outside int64 are malformed;
// null, arrays and objects are of the wrong kind.
IntConversion to_int(const common::Json& value);

// The shapes of an amd-smi JSON report. amd-smi before release 25 prints a list of per-GPU
// objects; release 25 and later wrap that list in an object ({"gpu_data": [...]}).
enum class AmdSmiForm {
  list,        // an array, or an object whose "gpu_data" member is an array (amd_smi_gpu_list)
  entry,       // any other object: one entry, or an answer such as {"error": "No AMD GPUs found"}
  unreadable,  // a text, number, true/false or null; an object whose "gpu_data" is no array; a
               // non-empty list without a single object in it
};
AmdSmiForm amd_smi_form(const common::Json& report);
// The per-GPU list of a report of form `list`, else nullptr.
const common::Json* amd_smi_gpu_list(const common::Json& report);

// The GPU members of a rocm-smi report: object members whose key, lower-cased, starts with
// "card" and gives a whole number once every "card" is removed (so "Card0" and "cardX" do
// not), sorted by key text (card10 before card2). No members when it is not an object.
struct CardMember {
  std::int64_t index;
  const common::Json* card;
};
std::vector<CardMember> card_members(const common::Json& report);

}  // namespace corvane::environment::detail
