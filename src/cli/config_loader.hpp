#pragma once
// The project configuration file: YAML read into an ordered JSON map.
//
// Key order is the file's order (readers that take the first match depend on it), and plain
// scalars are typed with YAML 1.1 rules as a safe YAML loader types them:
//   null   ~  null Null NULL  and the empty value
//   bool   true/false, yes/no, on/off in the forms lower, Capitalised and UPPER
//   int    decimal, 0x hex, 0b binary, leading-0 octal, "_" separators, sexagesimal 1:30
//   float  1.5  1.  .5  1.0e+3 (the exponent needs a sign and the mantissa a dot), .inf -.inf .nan
// Anything else, and every quoted or block scalar, is text; so are time stamps.
// Explicit tags !!str !!int !!float !!bool !!null are honoured; other tags are refused.
// Merge keys (<<) are applied. Map keys that are not text become their source text.
// Integers beyond 64 bits become reals.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corvane::cli {

// A configuration that cannot be loaded. The message is one line, without the error prefix the
// failure report puts before it.
struct ConfigFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses YAML text. An empty document (or only comments, or an explicit null) is an empty
// map; a top-level sequence or scalar, a syntax error (its 1-based line is named), more than
// one document, unknown tags, unhashable keys, text that is not UTF-8 and documents nested or
// expanded beyond sane limits throw ConfigFileError. `origin` names the source in messages.
common::Json load_config_text(std::string_view text, std::string_view origin = "configuration");

// Largest configuration file read: a project configuration is a few kilobytes.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// Reads and parses the file at `path`; a missing or unreadable file, anything but a regular
// file (after following links: a FIFO or a device is never opened for a blocking read) and a
// file beyond kMaxConfigBytes throw ConfigFileError ("configuration file not found: PATH",
// "cannot read configuration file PATH: reason").
common::Json load_config_file(const std::filesystem::path& path);

}  // namespace corvane::cli
