/*
 * Each change saves the variable's old state in a list before touching it, and restoring walks
 * that list and empties it. A move hands the list over and clears the source, so only one object
 * puts a given change back.
 */
#include "support/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ranges>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing_support {

ScopedEnv::~ScopedEnv() { restore(); }

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::move(other.saved_)) { other.saved_.clear(); }

ScopedEnv& ScopedEnv::operator=(ScopedEnv&& other) noexcept {
  if (this != &other) {
    restore();
    saved_ = std::move(other.saved_);
    other.saved_.clear();
  }
  return *this;
}

void ScopedEnv::remember(const std::string& name) {
  // The first saved state wins: with A absent, set A=1 and then A=2 still ends with A absent after
  // restore().
  for (const auto& [n, v] : saved_) {
    if (n == name) return;
  }
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("setenv failed for " + name);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

void ScopedEnv::restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    const auto& [name, value] = *it;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_.clear();
}

void unset_provider_keys(ScopedEnv& env) {
  // Names are collected first because unsetenv can shift the entries of environ, and a loop
  // unsetting as it went could skip some.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("CORVANE_") && name.ends_with("_API_KEY")) names.push_back(name);
  }
  for (const auto& name : names) env.unset(name);
}

}  // namespace corvane::testing_support
