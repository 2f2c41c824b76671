// The sanitizer runtime's defaults for every program of the sanitized build
// (CFX_SANITIZE); options in the environment (ASAN_OPTIONS) still override them.
//
// intercept_tls_get_addr=0: this runtime sizes a thread's new block of a loaded
// library's thread-locals by reading the two words before it as the header an
// older C library put there. The block comes from the sanitizer's own malloc;
// when it starts 16 bytes past a page those words are the allocator's chunk
// header, and the leak check at exit, scanning the block of a thread still
// alive (the main thread always is), dies on an address such as 0x750 ("Tracer
// caught signal 11"). Which block lands there moves with every allocation made
// before it. The leak check needs none of it: the dynamic linker allocates
// these blocks, and the check counts its allocations as reachable and scans them.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
