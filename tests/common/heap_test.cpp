// Reserving mapped heap memory ahead of a large pass: the allocations that follow are cut from
// memory that is mapped already, in large blocks with glibc's own settings and in small ones in a
// process that fixed them, and the memory stays usable.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/heap.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_HEAP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_HEAP_TEST_SANITIZED 1
#endif
#endif

namespace corvane::common::heap_test {
namespace {

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

constexpr std::size_t kReserved = std::size_t{48} << 20;
constexpr std::size_t kFilled = std::size_t{32} << 20;
constexpr std::size_t kPiece = 64;

// Whether this kernel maps memory ahead on request (Linux 5.14).
bool kernel_maps_ahead() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  const bool mapped = madvise(page, 4096, 23 /* MADV_POPULATE_WRITE */) == 0;
  munmap(page, 4096);
  return mapped;
}

// Exit status of the child: 0 when the fill after a reservation faulted in less than a tenth of
// its pages and every piece kept what was written to it; 3 when the kernel maps nothing ahead.
// Memory reserved to be mapped later is mapped on another thread, after a first piece was written
// to it. Unused in the sanitizer builds, which skip the test.
[[maybe_unused]] int reserve_and_fill(bool fixed_threshold, HeapReserve::Pages kind, HeapReserve::When when) {
  if (!kernel_maps_ahead()) return 3;
  // glibc's smallest threshold, fixed: no allocation of 128 KiB or more comes from the heap.
  if (fixed_threshold) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<void*> pieces(kFilled / kPiece);  // written now, so that it faults in no page later
  long faults = 0;
  {
    HeapReserve reserve(kReserved, kind, when);
    if (when == HeapReserve::When::later) {
      if (reserve.mapped() != 0) return 7;
      // Written before it is mapped: mapping keeps it.
      auto* early = static_cast<unsigned char*>(std::malloc(kPiece - 16));
      std::memset(early, 0xa5, kPiece - 16);
      std::thread([&] { reserve.map(); }).join();
      reserve.map();  // a second time: nothing
      const bool kept = early[0] == 0xa5 && early[kPiece - 17] == 0xa5;
      std::free(early);
      if (!kept) return 6;
    }
    if (reserve.mapped() < kFilled) return 4;
    const long before = minor_faults();
    for (std::size_t i = 0; i < kFilled / kPiece; ++i) {
      auto* piece = static_cast<unsigned char*>(std::malloc(kPiece - 16));
      std::memset(piece, static_cast<int>(i & 0xff), kPiece - 16);
      pieces[i] = piece;
    }
    faults = minor_faults() - before;
  }
  const long pages = static_cast<long>(kFilled / 4096);
  if (faults * 10 > pages) return 5;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto* piece = static_cast<unsigned char*>(pieces[i]);
    if (piece[0] != (i & 0xff) || piece[kPiece - 17] != (i & 0xff)) return 6;
  }
  for (void* p : pieces) std::free(p);
  return 0;
}

TEST(HeapReserve, AllocationsThatFollowAreCutFromMappedMemory) {
#ifdef CORVANE_HEAP_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator replaces the heap this reserves on";
#else
  // Each in a child process of its own: a fresh heap, and settings that stay with the child.
  for (const bool fixed_threshold : {false, true}) {
    for (const auto pages : {HeapReserve::Pages::huge, HeapReserve::Pages::base}) {
      for (const auto when : {HeapReserve::When::now, HeapReserve::When::later}) {
        SCOPED_TRACE(fixed_threshold ? "a fixed threshold for mapping allocations" : "glibc's own heap settings");
        SCOPED_TRACE(pages == HeapReserve::Pages::huge ? "huge pages where the system has them" : "base pages");
        SCOPED_TRACE(when == HeapReserve::When::now ? "mapped at once" : "mapped later on another thread");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(reserve_and_fill(fixed_threshold, pages, when));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this kernel maps no memory ahead (MADV_POPULATE_WRITE)";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "4: less mapped than asked, 5: the fill faulted, 6: contents lost, 7: mapped before map()";
      }
    }
  }
#endif
}

TEST(HeapReserve, SmallReservationsDoNothing) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{4096}, std::size_t{200} << 10}) {
    const HeapReserve reserve(bytes);
    EXPECT_EQ(reserve.mapped(), 0u) << bytes;
  }
}

}  // namespace
}  // namespace corvane::common::heap_test

#undef CORVANE_HEAP_TEST_SANITIZED
