#pragma once
// Tells ThreadSanitizer about orderings it cannot see: those made through the
// kernel's semaphores, which it does not model. A setter releases the address
// of what it sets, a waiter that was woken acquires it; without a sanitizer
// both compile to nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace zk::qal::osdep {

inline void TsanAcquire([[maybe_unused]] const void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(address));
#endif
}

inline void TsanRelease([[maybe_unused]] const void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(address));
#endif
}

}  // namespace zk::qal::osdep
