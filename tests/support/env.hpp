#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing_support {

// Sets or unsets environment variables of the current process for the lifetime of the object;
// the destructor puts back every variable it touched exactly as it was (set, or absent).
// Not thread-safe: setenv/unsetenv race with any thread reading the environment. Tests in one
// binary run one after another, so use it only while the test has no threads of its own that
// read the environment (a running HttpServer is fine, it never reads it).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&& other) noexcept;
  ScopedEnv& operator=(ScopedEnv&& other) noexcept;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Puts everything back now (the destructor then does nothing).
  void restore();

 private:
  void remember(const std::string& name);
  // First value seen for each touched name, in the order touched.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets, through `env`, every provider key the environment holds (CORVANE_<PROVIDER>_API_KEY),
// so that a test sees only the keys it sets itself.
void unset_provider_keys(ScopedEnv& env);

}  // namespace corvane::testing_support
