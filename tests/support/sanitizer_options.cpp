// Sanitizer defaults of every test binary in the sanitizer build.
//
// intercept_tls_get_addr=0: the address sanitizer of this toolchain (GCC 12's
// libasan) tracks each thread's dynamic TLS blocks through __tls_get_addr and,
// for a block that starts 16 bytes into a page, takes the 16 bytes before it
// for a glibc 2.19 block header. glibc 2.36 keeps no such header there, so the
// block's recorded bounds are garbage (seen: 0x488cd-0x20000499cf for module
// 200) and LeakSanitizer's exit-time scan reads them and crashes. It strikes
// the host and depth effect tests because each loads dozens of private module
// copies with thread-local variables, so many dynamic TLS blocks are made and
// one sometimes lands at that page offset. Without the interception nothing is
// lost: glibc allocates those blocks and their vector on the heap, so the scan
// still reaches them from each thread's static TLS.
//
// fast_unwind_on_malloc=0 (binaries built with KORVANE_SLOW_UNWIND): the stack
// of each allocation is unwound from the unwind tables instead of the frame
// pointers, which libtorch does not keep. Only then does a leak inside libtorch
// record the named libtorch functions above its first frame, which the
// suppressions of scripts/lsan.supp match; it makes allocations several times
// slower, so only the binaries that make libtorch leak turn it on.
#ifdef KORVANE_SLOW_UNWIND
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0:fast_unwind_on_malloc=0";
}
#else
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
