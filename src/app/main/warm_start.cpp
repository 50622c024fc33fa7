// Start-up: each fresh page a short command touches costs a page fault, and on virtual machines a
// fault costs many times what mapping the same pages in one request does. Before anything else
// runs, the program asks for what a short command touches anyway, a few calls in all:
// - its .data/.bss and the heap's first 250 KiB, mapped writable (MADV_POPULATE_WRITE);
// - its read-only data (strings, tables, and the unwinding tables every thrown exception searches,
//   --help's included) and, when the link placed the start-up functions together (lld with
//   startup_order.txt, which begins with corvane_startup_code_begin and ends with
//   corvane_startup_code_end), that stretch of code, mapped readable (MADV_POPULATE_READ).
//
// MADV_POPULATE_* (Linux 5.14) only map pages; they never change their contents. On an older
// kernel, or with another allocator in place, the calls fail or find nothing and the program
// starts as it always did.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The two ends of the start-up code; each in a section of its own, so the linker can place them
// by name.
extern "C" __attribute__((noinline, used, section(".text.corvane_startup_code_begin"))) void
corvane_startup_code_begin() {
  asm volatile("");
}
extern "C" __attribute__((noinline, used, section(".text.corvane_startup_code_end"))) void corvane_startup_code_end() {
  asm volatile("");
}

// Set by the linker and the C start files: the start of the program's .data and the end of its
// .bss.
extern "C" char __data_start[];
extern "C" char _end[];

namespace {

constexpr std::uintptr_t kPage = 4096;
// Below glibc's initial mmap threshold (128 KiB), so it is cut from the heap.
constexpr std::size_t kHeapBlock = 120 * 1024;

void populate(std::uintptr_t begin, std::uintptr_t end, int advice = MADV_POPULATE_WRITE) {
  begin &= ~(kPage - 1);
  end = (end + kPage - 1) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// The program's read-only data: its loadable segments that are neither writable nor code.
int populate_read_only_data(struct dl_phdr_info* info, std::size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && (segment.p_flags & (PF_W | PF_X)) == 0) {
      const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
      populate(begin, begin + segment.p_memsz, MADV_POPULATE_READ);
    }
  }
  return 1;  // the first object listed is the program itself
}

// Runs before the other constructors (priority 101 is the first one open to programs).
__attribute__((constructor(101))) void warm_start() {
#ifdef CORVANE_STARTUP_CODE_ORDERED
  const auto code_begin = reinterpret_cast<std::uintptr_t>(&corvane_startup_code_begin);
  const auto code_end = reinterpret_cast<std::uintptr_t>(&corvane_startup_code_end);
  // A few MiB at most; anything else means the order file was not applied.
  if (code_end > code_begin && code_end - code_begin < (std::uintptr_t{16} << 20)) {
    populate(code_begin, code_end, MADV_POPULATE_READ);
  }
#endif
  dl_iterate_phdr(populate_read_only_data, nullptr);
  populate(reinterpret_cast<std::uintptr_t>(__data_start), reinterpret_cast<std::uintptr_t>(_end));
  // The heap's first stretch, about 250 KiB: what short commands use (the C++ runtime's emergency
  // exception pool alone takes 73 KiB of it). Two blocks just under malloc's mmap threshold grow
  // the heap by that much; a small block after them keeps them away from the end of the heap, so
  // that freeing them hands the space back to malloc for later allocations rather than to the
  // kernel.
  void* volatile first = std::malloc(kHeapBlock);
  void* volatile second = std::malloc(kHeapBlock);
  // Kept for the life of the process (reachable, so no leak checker counts it).
  static void* volatile fence = nullptr;
  fence = std::malloc(1);
  const auto begin = reinterpret_cast<std::uintptr_t>(first);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // Only when the blocks came from the heap (not from mappings of their own, nor from another
  // allocator).
  if (first != nullptr && second != nullptr && fence != nullptr && begin < end && end - begin < 4 * kHeapBlock) {
    populate(begin, end);
  }
  std::free(second);
  std::free(first);
}

}  // namespace
