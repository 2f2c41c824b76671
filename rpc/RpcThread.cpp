/*
 * Runs a function on a named pthread with a fixed stack size, passing name and body in a heap
 * record that the new thread frees once the body returns.
 */
#include "rpc/RpcThread.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

struct Start {
  char name[16];
  std::function<void()> body;
};

void* Run(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  ::pthread_setname_np(::pthread_self(), start->name);
  start->body();
  return nullptr;
}

}  // namespace

bool RpcThread::start(const char* name, std::function<void()> body) {
  auto* start = new (std::nothrow) Start{};
  if (start == nullptr) return false;
  // `Start{}` zeroed the name, so its last byte stays the terminator.
  std::strncpy(start->name, name, sizeof start->name - 1);
  start->body = std::move(body);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kRpcThreadStackSize);
  const int result = ::pthread_create(&handle_, &attributes, Run, start);
  ::pthread_attr_destroy(&attributes);
  if (result != 0) {
    // No thread took the record over, so it is still owned here.
    delete start;
    return false;
  }
  started_ = true;
  return true;
}

void RpcThread::join() {
  // A repeated join returns at once, since the first cleared `started_`.
  if (!started_ || isCurrent()) return;
  ::pthread_join(handle_, nullptr);
  started_ = false;
}
