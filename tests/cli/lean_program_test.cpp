// The release program's start-up linking: what the loader has to bring in, and the math functions
// it forwards to libm on first use.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "support/paths.hpp"

namespace lean_program_test {

namespace {

// Both the readelf and the nm helper set this path between single quotes in a shell command, so it
// must hold no single quote itself.
const std::string kProgram = ::corvane::testing_support::corvane_program();

// Takes the names between the brackets of readelf's dynamic section: a line ending in "(NEEDED)
// Shared library: [libc.so.6]" yields libc.so.6. Standard error is discarded, so a missing readelf
// or an unreadable program also comes back as an empty set, which callers have to rule out before
// comparing.
std::set<std::string> needed_libraries(const std::string& program) {
  std::set<std::string> needed;
  FILE* pipe = popen(("readelf -dW '" + program + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return needed;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const char* open = std::strstr(line, "(NEEDED)");
    // A failed search passes its null on to the next step, so lines of other kinds drop out even
    // when they carry a bracketed value, as a RUNPATH entry does.
    const char* start = open ? std::strchr(open, '[') : nullptr;
    const char* end = start ? std::strchr(start, ']') : nullptr;
    if (start && end) needed.emplace(start + 1, end);
  }
  pclose(pipe);
  return needed;
}

TEST(LeanProgram, NeedsOnlyLibcAndTheLoader) {
#ifndef CORVANE_LEAN_PROGRAM_LINKED
  // GTEST_SKIP returns from the test, so the checks below are compiled in every build but run only
  // where the macro is defined.
  GTEST_SKIP() << "this build links the program the usual way (sanitizers, fuzzing or CORVANE_LEAN_PROGRAM=OFF)";
#endif
  const std::set<std::string> needed = needed_libraries(kProgram);
  ASSERT_FALSE(needed.empty()) << "readelf could not read " << kProgram;
  // Equality of the whole sets fails on an extra library as well as on a missing one. The loader's
  // name is that of x86-64 glibc, which ties the expectation to that platform.
  EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "ld-linux-x86-64.so.2"}))
      << "a libm function the program uses is missing from src/app/main/lazy_libm.cpp, or a library "
         "is linked dynamically again (nm -D --undefined-only on the program shows what binds where)";
}

// Addresses of the program's functions by name, from nm.
std::map<std::string, unsigned long long> function_addresses(const std::string& program) {
  std::map<std::string, unsigned long long> addresses;
  FILE* pipe = popen(("nm --defined-only '" + program + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return addresses;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    unsigned long long address = 0;
    char kind = 0;
    char name[3000];
    // A line such as "0000000000401000 T main" gives address 0x401000, kind T and name main. Only
    // text symbols are kept, global (T) or local (t). The width 2999 leaves one byte of name for
    // the terminator.
    if (std::sscanf(line, "%llx %c %2999s", &address, &kind, name) == 3 && (kind == 'T' || kind == 't')) {
      // Local functions in different translation units can share a name; emplace keeps the first
      // address listed and ignores the later ones.
      addresses.emplace(name, address);
    }
  }
  pclose(pipe);
  return addresses;
}

TEST(LeanProgram, StartUpCodeSitsTogether) {
#ifndef CORVANE_STARTUP_CODE_ORDERED
  GTEST_SKIP() << "this build does not order the program's code (no lld, or not the release linking)";
#endif
  const auto addresses = function_addresses(kProgram);
  ASSERT_TRUE(addresses.contains("corvane_startup_code_begin") && addresses.contains("corvane_startup_code_end"))
      << "the markers of src/app/main/startup_code_markers.cpp are missing from " << kProgram;
  const unsigned long long begin = addresses.at("corvane_startup_code_begin");
  const unsigned long long end = addresses.at("corvane_startup_code_end");
  // Has to hold before the subtraction below: the addresses are unsigned, so markers in the wrong
  // order would wrap round to a huge size and hide the real cause.
  ASSERT_LT(begin, end);
  EXPECT_LT(end - begin, 16ull << 20) << "the start-up code is a few MiB at most: the order file was not applied";
  // Functions every command runs at start-up lie between the markers.
  for (const char* name : {"main", "_ZN7corvane3app8run_mainEiPPc"}) {
    // Names are looked up in mangled form because nm runs without demangling; the second one is
    // corvane::app::run_main(int, char**). Checking presence first keeps at() from throwing.
    ASSERT_TRUE(addresses.count(name)) << name;
    EXPECT_GT(addresses.at(name), begin) << name;
    EXPECT_LT(addresses.at(name), end) << name;
  }
}

// Opened on the first call and never closed, so the function pointers taken from it stay valid for
// the whole run. A failed open is remembered too: later calls return the same null.
void* libm() {
  static void* handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename F>
F real(const char* name) {
  // Looking the name up through libm's own handle, not the global scope, avoids getting back the
  // program's definition of the same name. The cast is unchecked, so F has to match the function's
  // C signature exactly.
  void* f = libm() ? dlsym(libm(), name) : nullptr;
  return reinterpret_cast<F>(f);
}

// Same bits and the same errno: a NaN's sign and payload, an infinity, a signed zero.
void expect_same(double ours, int our_errno, double theirs, int their_errno, const std::string& call) {
  // Comparing doubles with == would accept 0.0 for -0.0 and reject a NaN against an identical NaN.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ours), std::bit_cast<std::uint64_t>(theirs))
      << call << ": " << ours << " vs libm's " << theirs;
  EXPECT_EQ(our_errno, their_errno) << call;
}

// Chosen for edges as well as ordinary values: 710.0 overflows exp and -745.5 underflows it to
// zero, while 2.5 separates round (3) from nearbyint (2 in the default rounding mode).
const std::vector<double>& inputs() {
  static const std::vector<double> values = {0.0,
                                             -0.0,
                                             0.5,
                                             -0.5,
                                             1.0,
                                             -1.0,
                                             0.75,
                                             2.5,
                                             -2.5,
                                             3.0,
                                             10.0,
                                             1e-300,
                                             1e300,
                                             -1e300,
                                             710.0,
                                             -745.5,
                                             1e-10,
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::denorm_min(),
                                             0.1 + 0.2};
  return values;
}

TEST(LeanProgram, ForwardedMathGivesLibmsResults) {
  ASSERT_NE(libm(), nullptr) << dlerror();
  using One = double (*)(double);
  using Two = double (*)(double, double);
  // Called through volatile pointers to the program's own definitions, so the compiler neither
  // folds a call nor puts its own instruction in its place.
  const std::vector<std::pair<const char*, One>> ones = {
      {"acos", &::acos},   {"acosh", &::acosh}, {"asin", &::asin},  {"asinh", &::asinh},
      {"atan", &::atan},   {"atanh", &::atanh}, {"cos", &::cos},    {"cosh", &::cosh},
      {"exp", &::exp},     {"floor", &::floor}, {"log", &::log},    {"nearbyint", &::nearbyint},
      {"round", &::round}, {"sin", &::sin},     {"sinh", &::sinh},  {"sqrt", &::sqrt},
      {"tan", &::tan},     {"tanh", &::tanh},   {"trunc", &::trunc}};
  for (const auto& [name, ours] : ones) {
    One volatile mine = ours;
    const One theirs = real<One>(name);
    ASSERT_NE(theirs, nullptr) << name;
    // If both pointers were the same function, libm would be compared with itself and every check
    // below would pass without testing the forwarding.
    ASSERT_NE(mine, theirs) << name << " is libm's own here, not the program's";
    for (double x : inputs()) {
      // Math functions set errno on an error but do not clear it on success, so it is zeroed
      // before each of the two calls. log(0.0), for one, leaves ERANGE, which would otherwise
      // carry over into the next result.
      errno = 0;
      const double a = mine(x);
      const int ea = errno;
      errno = 0;
      const double b = theirs(x);
      expect_same(a, ea, b, errno, std::string(name) + "(" + std::to_string(x) + ")");
    }
  }
  const std::vector<std::pair<const char*, Two>> twos = {{"atan2", &::atan2}, {"fmod", &::fmod}, {"pow", &::pow}};
  for (const auto& [name, ours] : twos) {
    Two volatile mine = ours;
    const Two theirs = real<Two>(name);
    ASSERT_NE(theirs, nullptr) << name;
    for (double x : inputs()) {
      // The second arguments reach the special cases: fmod(1.0, 0.0) is a domain error, pow(1e300,
      // 2.0) overflows, and atan2(0.0, y) is 0 for y = 0.0 but pi for y = -0.0.
      for (double y : {0.0, -0.0, 0.5, -1.0, 2.0, 3.0, 1e300, -std::numeric_limits<double>::infinity()}) {
        errno = 0;
        const double a = mine(x, y);
        const int ea = errno;
        errno = 0;
        const double b = theirs(x, y);
        expect_same(a, ea, b, errno, std::string(name) + "(" + std::to_string(x) + ", " + std::to_string(y) + ")");
      }
    }
  }
  using Fma = double (*)(double, double, double);
  Fma volatile my_fma = &::fma;
  for (double x : inputs()) {
    // The literal zeros leave errno out of the comparison; only the result bits count here and for
    // modf below.
    expect_same(my_fma(x, 0.1, 1e-17), 0, real<Fma>("fma")(x, 0.1, 1e-17), 0, "fma(" + std::to_string(x) + ")");
  }
  using Modf = double (*)(double, double*);
  Modf volatile my_modf = &::modf;
  for (double x : inputs()) {
    double ip_a = 0;
    double ip_b = 0;
    const double a = my_modf(x, &ip_a);
    const double b = real<Modf>("modf")(x, &ip_b);
    expect_same(a, 0, b, 0, "modf(" + std::to_string(x) + ")");
    // modf has two results, and both carry the sign of x: -2.5 gives the fraction -0.5 and the
    // integral part -2.0. Each call writes to its own variable so the two can be compared.
    expect_same(ip_a, 0, ip_b, 0, "modf(" + std::to_string(x) + ") integral part");
  }
}

TEST(LeanProgram, ForwardedRoundingModeIsTheThreadsOwn) {
  using Get = int (*)();
  using Set = int (*)(int);
  Get volatile get = &::fegetround;
  Set volatile set = &::fesetround;
  const Get libm_get = real<Get>("fegetround");
  ASSERT_NE(libm_get, nullptr);
  // The rounding mode outlives the test on this thread, so it is saved here and put back at the
  // end. The checks in between are EXPECTs, which do not return early and so cannot skip the
  // restore.
  const int before = get();
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    EXPECT_EQ(set(mode), 0);
    EXPECT_EQ(get(), mode);
    // Reading the mode back through libm's own function shows that the forwarded setter changed
    // the state libm itself uses, not a separate copy.
    EXPECT_EQ(libm_get(), mode);
  }
  EXPECT_NE(set(-12345), 0) << "an unknown mode is refused";
  set(before);
}

}  // namespace

}  // namespace lean_program_test
