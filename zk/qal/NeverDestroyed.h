#pragma once
// zk::qal::NeverDestroyed<T>: a process-wide object that is built on first use and
// never destroyed, held in the static storage of the library that uses it rather
// than on the heap.
//
// Never destroyed: other static objects may still use it from their own
// destructors, and threads still running at exit may too. In static storage: when
// a library that holds one is unloaded, its memory goes with the library's, so a
// load and an unload leave no block behind. T must need no destructor to give
// back what it holds at that point (a mutex, empty containers).
//
// Declare it as a function-local static: its construction is then made once,
// on first use, whatever order the library's static objects are built in, and
// nothing is registered to run at exit (the wrapper is trivially destructible).
#include <new>
#include <utility>

namespace zk::qal {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zk::qal
