#include "common/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace corvane::common {

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// The block sizes: large blocks where the heap gives them (glibc's own threshold for mapping an
// allocation on its own rises to them), else blocks below that threshold's smallest value
// (128 KiB), which every heap gives.
constexpr std::size_t kLargeBlock = std::size_t{16} << 20;
constexpr std::size_t kSmallBlock = 120 * 1024;
// What the fence keeps taken.
constexpr std::size_t kFenceBytes = 4096;
// Two blocks cut one after the other lie this close at most (a chunk header and alignment).
constexpr std::uintptr_t kAdjacentGap = 64;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

bool adjacent(const void* block, std::size_t size, const void* next) {
  const std::uintptr_t end = address(block) + size;
  return address(next) >= end && address(next) - end <= kAdjacentGap;
}

// A block that got a mapping of its own: glibc rounds those up to whole pages, so more is usable
// than the few bytes of alignment a heap chunk adds.
bool own_mapping(void* block, std::size_t size) { return ::malloc_usable_size(block) > size + kAdjacentGap; }

// Maps [begin, end) writable ahead of use, on huge pages where it can and is asked to.
bool map_range(std::uintptr_t begin, std::uintptr_t end, HeapReserve::Pages pages) {
  const std::uintptr_t page_begin = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t page_end = end & ~(kPage - 1);
  if (page_end <= page_begin) return false;
  const std::uintptr_t huge_begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t huge_end = end & ~(kHugePage - 1);
  if (pages == HeapReserve::Pages::huge && huge_end > huge_begin) {
    // Asked before the pages are touched, so that they are mapped 2 MiB at a time (but for the
    // few around the headers the allocator wrote).
    ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
  return ::madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, MADV_POPULATE_WRITE) == 0;
}

}  // namespace

HeapReserve::HeapReserve(std::size_t bytes, Pages pages, When when) : pages_(pages) {
  if (bytes < 2 * kSmallBlock + kSmallBlock / 8) return;
  std::size_t block = bytes < kLargeBlock ? bytes : kLargeBlock;
  struct Block {
    void* at;
    std::size_t size;
  };
  std::vector<Block> blocks;
  bool asked_again = false;
  for (std::size_t taken = 0; taken < bytes;) {
    // The last block only as large as what is left (but not below the small blocks' size): every
    // page mapped here is one the kernel has to supply, used or not.
    const std::size_t size = std::min(block, std::max(bytes - taken, kSmallBlock));
    void* got = std::malloc(size);
    if (got == nullptr) break;
    if (block != kSmallBlock && own_mapping(got, size)) {
      std::free(got);
      if (!blocks.empty()) break;  // the heap gave large blocks before: keep what it gave
      // Freeing a mapping raises the size from which glibc maps an allocation on its own to the
      // freed one's (up to 32 MiB), unless the process fixed that size: asked again, the heap
      // gives the block.
      if (!asked_again) {
        asked_again = true;
        continue;
      }
      block = kSmallBlock;
      continue;
    }
    blocks.push_back({got, size});
    taken += size;
  }
  if (blocks.empty()) return;
  // One request per run of blocks that lie one after the other.
  std::vector<Range> runs;
  try {
    runs.reserve(blocks.size());
  } catch (...) {
    for (const Block& b : blocks) std::free(b.at);  // nothing reserved, nothing kept
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 1; i <= blocks.size(); ++i) {
    if (i < blocks.size() && adjacent(blocks[i - 1].at, blocks[i - 1].size, blocks[i].at)) continue;
    runs.push_back({address(blocks[run].at), address(blocks[i - 1].at) + blocks[i - 1].size});
    run = i;
  }
  // The fence: the last block's first bytes, kept. Shrinking a block leaves it where it is and
  // hands the rest back. Mapping the fence's own pages changes nothing in them.
  const Block last = blocks.back();
  if (when == When::now) map_runs(runs);
  blocks.pop_back();
  void* shrunk = std::realloc(last.at, kFenceBytes);
  fence_ = shrunk != nullptr ? shrunk : last.at;
  fence_kept_ = shrunk == last.at ? kFenceBytes : last.size;
  if (when == When::later) {
    unmapped_ = std::move(runs);
  } else {
    mapped_ = mapped_ > fence_kept_ ? mapped_ - fence_kept_ : 0;
  }
  for (const Block& b : blocks) std::free(b.at);
}

void HeapReserve::map_runs(const std::vector<Range>& runs) noexcept {
  for (const Range& r : runs) {
    if (map_range(r.begin, r.end, pages_)) mapped_ += r.end - r.begin;
  }
}

void HeapReserve::map() noexcept {
  if (unmapped_.empty()) return;
  map_runs(unmapped_);
  mapped_ = mapped_ > fence_kept_ ? mapped_ - fence_kept_ : 0;
  unmapped_.clear();
}

HeapReserve::~HeapReserve() { std::free(fence_); }

void map_ahead(void* begin, std::size_t bytes, HeapReserve::Pages pages) noexcept {
  map_range(address(begin), address(begin) + bytes, pages);
}

std::size_t page_size() noexcept { return kPage; }

bool move_pages(void* from, std::size_t bytes, void* to) noexcept {
  if (bytes == 0) return true;
  if (address(from) % kPage != 0 || address(to) % kPage != 0 || bytes % kPage != 0) return false;
  return ::mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

}  // namespace corvane::common
