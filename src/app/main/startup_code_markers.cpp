// The two ends of the start-up code. The release link (lld with startup_order.txt, which begins
// with corvane_startup_code_begin and ends with corvane_startup_code_end) places the functions a
// short command runs side by side between them, so starting corvane reads a few stretches of code
// rather than pages spread over all of it; the lean-program test checks that they hold what they
// should.
//
// The pages are left to the kernel's faults, a few neighbouring pages each: asking for the whole
// stretch (or the read-only data, .data/.bss and the heap's first stretch) to be mapped in advance
// at start-up cost more on this kernel than the faults it spared.

// Each in a section of its own, so the linker can place them by name.
extern "C" __attribute__((noinline, used, section(".text.corvane_startup_code_begin"))) void
corvane_startup_code_begin() {
  asm volatile("");
}
extern "C" __attribute__((noinline, used, section(".text.corvane_startup_code_end"))) void corvane_startup_code_end() {
  asm volatile("");
}
