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

// Whether the page at `p` is mapped at all (mincore refuses an unmapped one).
bool mapped(const void* p) {
  unsigned char resident = 0;
  return mincore(const_cast<void*>(p), 4096, &resident) == 0;
}

// Pages moved into allocated memory take what they hold there without a fault or a copy, and
// leave their old place unmapped; a request that is not in whole pages moves nothing.
TEST(MovePages, WholePagesGoWithWhatTheyHoldAndAnythingElseIsRefused) {
  const size_t page = page_size();
  ASSERT_EQ(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  constexpr size_t kPages = 8;
  const struct {
    const char* what;
    size_t from_offset, to_offset, bytes;
    bool moves;
  } cases[] = {
      {"whole pages", 0, 0, kPages * 4096, true},
      {"part of them, into the middle", 4096, 2 * 4096, 3 * 4096, true},
      {"nothing", 0, 0, 0, true},
      {"from inside a page", 16, 0, 4096, false},
      {"to inside a page", 0, 16, 4096, false},
      {"part of a page", 0, 0, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* pages = static_cast<unsigned char*>(
        mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    for (size_t i = 0; i < kPages * page; ++i) pages[i] = static_cast<unsigned char>(i * 7 + i / page);
    // Allocated memory of more than the pages, whole pages of it from `inside` on.
    const size_t room = (kPages + 4) * page;
    auto* allocated = static_cast<unsigned char*>(std::malloc(room));
    ASSERT_NE(allocated, nullptr);
    std::memset(allocated, 0x5a, room);
    unsigned char* inside =
        reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(allocated) + page - 1) / page * page);
    const bool moved = move_pages(pages + c.from_offset, c.bytes, inside + c.to_offset);
    EXPECT_EQ(moved, c.moves);
    if (moved && c.bytes > 0) {
      const long before = minor_faults();
      bool same = true;
      for (size_t i = 0; i < c.bytes; ++i) {
        same = same && inside[c.to_offset + i] ==
                           static_cast<unsigned char>((c.from_offset + i) * 7 + (c.from_offset + i) / page);
      }
      EXPECT_TRUE(same);
      EXPECT_EQ(minor_faults(), before) << "the moved pages are mapped where they went";
      EXPECT_FALSE(mapped(pages + c.from_offset));
      // What lies around them in the allocated memory is as it was.
      if (c.to_offset > 0) {
        EXPECT_EQ(inside[c.to_offset - 1], 0x5a);
      }
      EXPECT_EQ(inside[c.to_offset + c.bytes], 0x5a);
    } else {
      // Nothing moved: the pages hold what they held, and so does the allocated memory.
      EXPECT_TRUE(mapped(pages));
      EXPECT_EQ(pages[page + 1], static_cast<unsigned char>((page + 1) * 7 + 1));
      EXPECT_EQ(inside[c.to_offset], 0x5a);
    }
    std::free(allocated);
    munmap(pages, kPages * page);  // (over the holes the moved pages left, too)
  }
}

}  // namespace
}  // namespace corvane::common::heap_test

#undef CORVANE_HEAP_TEST_SANITIZED
