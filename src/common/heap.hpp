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

namespace corvane::common {

// The corvane program's heap settings, made once at start-up before anything else allocates.
// glibc gives an allocation of 128 KiB or more a mapping of its own, and each free of such a
// mapping raises that size to the freed one's (up to 32 MiB) and the size from which the heap's
// free end goes back to the kernel to twice that. A program whose one large pass comes early (a
// fleet ranking its node results) therefore runs it with the small settings: each large buffer
// a fresh mapping, faulted in page by page and unmapped again, and no large blocks to reserve
// ahead on the heap (HeapReserve). These settings start where glibc's own adjustment ends:
// allocations up to 32 MiB come from the heap, and the heap keeps up to 64 MiB free at its end.
void apply_program_heap_settings() noexcept;

// Reserves about `bytes` of mapped memory on the calling thread's heap for the allocations it
// makes until this object goes. The memory is taken from the heap in blocks (16 MiB where the
// heap gives blocks that large, else just under the size the allocator maps on its own), mapped
// in one request per run of adjacent blocks (on huge pages where the system has them) and handed
// back, except a last small block, which stays taken until the end so that the stretch before
// it stays with the heap instead of going back to the kernel. The allocations that follow are
// cut from that stretch. What is left of it when this object goes is the heap's to keep or to
// return, as usual. Nothing is reserved below 256 KiB.
class HeapReserve {
 public:
  explicit HeapReserve(std::size_t bytes);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Bytes handed back to the heap mapped (0 when nothing was reserved).
  std::size_t mapped() const noexcept { return mapped_; }

 private:
  void* fence_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace corvane::common
