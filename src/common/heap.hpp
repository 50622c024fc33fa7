#pragma once
// Memory a large pass is about to fill, mapped ahead of it.
//
// A page of fresh memory costs a page fault the first time it is written, and on virtual
// machines that fault costs tens of microseconds, many times what the same page costs as part of
// one large request, and more again than a 2 MiB page holding 512 of them. A pass that fills tens
// of megabytes of new memory can spend most of its time in those faults. Only ever a hint: where
// the kernel (Linux before 5.14, huge pages switched off) or the allocator does not go along,
// memory is faulted in as it is used, as always.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::common {

// Reserves about `bytes` of mapped memory on the calling thread's heap for the allocations it
// makes until this object goes. The memory is taken from the heap in blocks: 16 MiB where the
// heap gives blocks that large (glibc does once a freed block of that size has raised its
// threshold for giving an allocation a mapping of its own, and the first try frees one), else
// just under that threshold; the last one no larger than what is left. The blocks are mapped in
// one request per run of adjacent blocks (now, or later by map()) and handed back, but for the first page of the last
// one, which stays taken until this object goes, so that the stretch before it stays with the
// heap instead of going back to the kernel. The allocations that follow are cut from that
// stretch; what is left of it at the end is the heap's to keep or to return, as usual. Nothing
// is reserved below 256 KiB.
class HeapReserve {
 public:
  // The pages the memory is mapped on. Huge pages where the system has them cost one fault per
  // 2 MiB, but a free 2 MiB stretch is seldom memory the machine used a moment ago: on a virtual
  // machine whose host takes back memory the guest leaves free, each one can cost the host's
  // faults for all of it, and its cost varies from pass to pass. `base` maps base pages only.
  enum class Pages { huge, base };
  // When the memory is mapped: before the constructor returns, or by map(), which another
  // thread may call while this one allocates from the memory (mapping a page leaves what is
  // written in it as it is). The kernel supplies pages about as fast to one thread as to
  // several, so a thread that maps them for another leaves that one free to work meanwhile;
  // what is used before it is mapped is faulted in as usual.
  enum class When { now, later };

  explicit HeapReserve(std::size_t bytes, Pages pages = Pages::huge, When when = When::now);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Maps the memory taken with When::later; nothing the second time, or after When::now. From
  // one thread at a time, and done before this object goes.
  void map() noexcept;

  // Bytes handed back to the heap mapped (0 when nothing was reserved, or before map()).
  std::size_t mapped() const noexcept { return mapped_; }

 private:
  struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
  };
  void map_runs(const std::vector<Range>& runs) noexcept;

  void* fence_ = nullptr;
  std::size_t fence_kept_ = 0;  // bytes the fence keeps taken
  std::size_t mapped_ = 0;
  Pages pages_ = Pages::huge;
  std::vector<Range> unmapped_;  // runs of blocks taken with When::later
};

// Maps [begin, begin + bytes) of memory this process allocated writable ahead of its use, on huge
// pages where the system has them and `pages` asks for them (one request for what would be a
// fault a page); what is written there already stays as it is. Only ever a hint, as above.
void map_ahead(void* begin, std::size_t bytes, HeapReserve::Pages pages = HeapReserve::Pages::huge) noexcept;

// The size of the base pages that map_ahead and move_pages deal in.
std::size_t page_size() noexcept;

// Moves the whole pages [from, from + bytes) of a private writable anonymous mapping this process
// made to `to` (page aligned too), inside memory this process allocated writable, whose pages
// there they replace: what they hold goes with them, without a page fault or a copy, and `from`
// is left unmapped. False, with nothing moved, when the system refuses.
bool move_pages(void* from, std::size_t bytes, void* to) noexcept;

}  // namespace corvane::common
