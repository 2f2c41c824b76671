#pragma once
// The runtime's process-wide objects (the server state, the pending-call map,
// the call-buffer pool, the context list, the body budget, the locator's lock
// and client state) and their one lifetime rule:
// - An object is made on its first use, never at load: a library that carries
//   the runtime makes only what it uses.
// - RpcRuntimeTerminate (the unload of a library that carries the runtime)
//   first stops and joins every thread of the runtime, then frees every object
//   made, the last made first: the unload leaves nothing behind. A use after
//   that makes the object again.
// - Nothing else frees one. A program that links the runtime statically never
//   terminates it: a runtime thread may still be ending during its exit, after
//   the static destructors ran, and still finds its objects.
// A holder is constant-initialised and has no destructor, so no order of static
// initialisation or destruction reaches it unmade or freed.
#include <atomic>

class RpcProcessObjectBase {
 public:
  RpcProcessObjectBase(const RpcProcessObjectBase&) = delete;
  RpcProcessObjectBase& operator=(const RpcProcessObjectBase&) = delete;

 protected:
  using Make = void* (*)();
  using Free = void (*)(void*);
  constexpr RpcProcessObjectBase(Make make, Free free) : make_(make), free_(free) {}
  ~RpcProcessObjectBase() = default;

  void* object() {
    void* made = object_.load(std::memory_order_acquire);
    return made != nullptr ? made : makeListed();
  }
  void* madeObject() const { return object_.load(std::memory_order_acquire); }

 private:
  friend void RpcReleaseProcessObjects();
  void* makeListed();

  const Make make_;
  const Free free_;
  std::atomic<void*> object_{nullptr};
  RpcProcessObjectBase* next_ = nullptr;  // the list of objects made; under its lock
};

template <class T>
class RpcProcessObject : public RpcProcessObjectBase {
 public:
  constexpr RpcProcessObject()
      : RpcProcessObjectBase([]() -> void* { return new T; }, [](void* made) { delete static_cast<T*>(made); }) {}

  // The object, made now if need be (std::bad_alloc without memory).
  T& get() { return *static_cast<T*>(object()); }
  // The object if it was made, else null: the tear-down makes nothing.
  T* made() const { return static_cast<T*>(madeObject()); }
};

// Frees every object made, the last made first. Only from RpcRuntimeTerminate,
// once no thread of the runtime is left to use them.
void RpcReleaseProcessObjects();
