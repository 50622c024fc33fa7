// Deliberate faults for checking the sanitizer set-up; see CMakeLists.txt beside this file.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// Keeps the compiler from proving the accesses away.
template <typename T>
void keep(T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

TEST(SanitizerProbe, DataRace) {
  int counter = 0;  // shared without a lock: the race ThreadSanitizer must report
  auto bump = [&counter] {
    for (int i = 0; i < 1000; ++i) {
      ++counter;
      keep(counter);
    }
  };
  std::thread first(bump);
  std::thread second(bump);
  first.join();
  second.join();
  EXPECT_GT(counter, 0);
}

// The compiler sees the read after free too; here it is the point.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
TEST(SanitizerProbe, HeapUseAfterFree) {
  auto* value = new int(42);
  keep(value);
  delete value;
  volatile int read = *value;  // read after free: AddressSanitizer must report it
  EXPECT_NE(read, -1);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
