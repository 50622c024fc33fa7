// fuzz-libs: corvane_hosted corvane_environment corvane_common
// The hosted service's credentials file: the parsed token and URL are single trimmed-line values
// no longer than the file, reading them back from "token=<t>" gives them again, and the file
// itself, loaded from a home directory, gives the same values or the named file error (a file
// that is not UTF-8), never another exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "hosted/client.hpp"
#include "hosted/records.hpp"

namespace hosted = corvane::hosted;

namespace {

using corvane::fuzz::check;

// A value that reads back as itself from "token=<value>": no white space (Unicode's, as the
// reader strips it) and no quote at either end.
bool plain(const std::string& v) {
  if (v.empty() || corvane::common::strip(v) != v) return false;
  const std::string_view quotes = "\"'";
  return quotes.find(v.front()) == std::string_view::npos && quotes.find(v.back()) == std::string_view::npos;
}

// A home directory of this run's own, removed when the run ends.
const std::filesystem::path& home() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/corvane-fuzz-credentials-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    static std::string made;
    made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    ::unsetenv("CORVANE_TOKEN");
    ::unsetenv("CORVANE_API_URL");
    hosted::set_hosted_home_for_testing(std::filesystem::path(pattern));
    std::filesystem::create_directories(hosted::hosted_paths().credentials_file.parent_path());
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const hosted::CredentialsFileValues values = hosted::parse_credentials_file(text);
  for (const std::string* v : {&values.token, &values.api_url}) {
    check(v->size() <= size);
    check(v->find_first_of("\r\n") == std::string::npos);
  }
  if (plain(values.token)) check(hosted::parse_credentials_file("token=" + values.token).token == values.token);
  if (plain(values.api_url)) check(hosted::parse_credentials_file("url=" + values.api_url).api_url == values.api_url);

  (void)home();
  {
    std::ofstream out(hosted::hosted_paths().credentials_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  try {
    const hosted::Credentials loaded = hosted::load_credentials();
    check(loaded.token == values.token);
  } catch (const hosted::MissingCredentials&) {
    check(values.token.empty());
  } catch (const hosted::CredentialsFileError&) {
  }
  return 0;
}
