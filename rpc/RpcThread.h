#pragma once
// A joinable thread of the runtime with its name and a fixed stack, smaller
// than the system's default so that a 32-bit server holds many connections.
#include <pthread.h>

#include <functional>

inline constexpr size_t kRpcThreadStackSize = 512 * 1024;

class RpcThread {
 public:
  RpcThread() = default;
  RpcThread(const RpcThread&) = delete;
  RpcThread& operator=(const RpcThread&) = delete;
  RpcThread(RpcThread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
  }
  // A started thread must have been joined.
  ~RpcThread() = default;

  // False when the thread cannot be made. `name` is cut to 15 bytes.
  bool start(const char* name, std::function<void()> body);
  // Waits for the thread once; never call it from the thread itself.
  void join();
  bool started() const { return started_; }
  bool isCurrent() const { return started_ && ::pthread_equal(handle_, ::pthread_self()) != 0; }

 private:
  pthread_t handle_{};
  bool started_ = false;
};
