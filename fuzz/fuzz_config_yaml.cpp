// fuzz-libs: corvane_cli corvane_common
// The configuration loader on arbitrary bytes: a ConfigFileError is the only acceptable failure.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/config_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    corvane::common::Json config =
        corvane::cli::load_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
    // Whatever loads is a map whose strings are valid UTF-8 (dump throws otherwise).
    if (!config.is_object()) __builtin_trap();
    (void)config.dump();
  } catch (const corvane::cli::ConfigFileError&) {
  }
  return 0;
}
