#pragma once
// Helpers for the visit-analytics tests: Python's standard library as the reference for
// URL splitting, form decoding, case mapping and pattern matching, and generated inputs.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::analytics::test {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `script` under /usr/bin/python3 with `input` as JSON on standard input and returns
// the JSON it prints; nullopt when that interpreter is not installed. A script failure
// fails the calling test through the thrown exception.
inline std::optional<nlohmann::json> python_json(const std::string& script, const nlohmann::json& input) {
  if (!std::filesystem::exists(kPython)) return std::nullopt;
  const auto r = testing_support::run_capture({kPython, "-c", script}, {.input = input.dump()});
  if (r.exit_code != 0) throw std::runtime_error("python oracle failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

// `count` texts, each a concatenation of up to `max_pieces` fragments picked at random
// (fixed seed, so failures reproduce).
inline std::vector<std::string> random_texts(const std::vector<std::string>& fragments, size_t count, size_t max_pieces,
                                             unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<size_t> pieces(1, max_pieces);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string s;
    for (size_t n = pieces(rng); n > 0; --n) s += fragments[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

inline nlohmann::json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace corvane::analytics::test
