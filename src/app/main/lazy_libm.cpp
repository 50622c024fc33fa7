// The math library, loaded when a command first needs it rather than by the loader at every
// start-up: mapping and relocating libm is a sizeable part of what a short command such as
// `corvane --version` costs, and most commands never compute a logarithm.
//
// The program defines the libm functions it uses (ours, SQLite's and the C++ runtime's); each one
// calls the same function of the system's libm.so.6, found on first use, so every result is the
// one libm gives. A function used anywhere in the program but missing below makes the linker add
// libm to the program's needs again (everything still works; start-up is slower): the test
// "LeanProgram.NeedsOnlyLibcAndTheLoader" names it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* libm_handle() {
  static void* const handle = [] {
    void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "corvane: cannot load the math library libm.so.6: %s\n", dlerror());
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename F>
F libm_function(const char* name) {
  void* f = dlsym(libm_handle(), name);
  if (f == nullptr) {
    std::fprintf(stderr, "corvane: the math library has no function %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

}  // namespace

#define CORVANE_LIBM_1(name)                                           \
  extern "C" double name(double x) {                                   \
    static const auto real = libm_function<double (*)(double)>(#name); \
    return real(x);                                                    \
  }
#define CORVANE_LIBM_2(name)                                                   \
  extern "C" double name(double x, double y) {                                 \
    static const auto real = libm_function<double (*)(double, double)>(#name); \
    return real(x, y);                                                         \
  }

CORVANE_LIBM_1(acos)
CORVANE_LIBM_1(acosh)
CORVANE_LIBM_1(asin)
CORVANE_LIBM_1(asinh)
CORVANE_LIBM_1(atan)
CORVANE_LIBM_1(atanh)
CORVANE_LIBM_1(cos)
CORVANE_LIBM_1(cosh)
CORVANE_LIBM_1(exp)
CORVANE_LIBM_1(floor)
CORVANE_LIBM_1(log)
CORVANE_LIBM_1(nearbyint)
CORVANE_LIBM_1(round)
CORVANE_LIBM_1(sin)
CORVANE_LIBM_1(sinh)
CORVANE_LIBM_1(sqrt)
CORVANE_LIBM_1(tan)
CORVANE_LIBM_1(tanh)
CORVANE_LIBM_1(trunc)
CORVANE_LIBM_2(atan2)
CORVANE_LIBM_2(fmod)
CORVANE_LIBM_2(pow)

extern "C" double fma(double x, double y, double z) {
  static const auto real = libm_function<double (*)(double, double, double)>("fma");
  return real(x, y, z);
}

extern "C" double modf(double x, double* integral) {
  static const auto real = libm_function<double (*)(double, double*)>("modf");
  return real(x, integral);
}

extern "C" int fegetround() {
  static const auto real = libm_function<int (*)()>("fegetround");
  return real();
}

extern "C" int fesetround(int mode) {
  static const auto real = libm_function<int (*)(int)>("fesetround");
  return real(mode);
}
