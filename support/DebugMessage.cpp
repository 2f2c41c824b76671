/*
 * Maps negative statuses to HRESULTs and sends printf-style debug texts to one hook, kept in an
 * atomic pointer. A send takes a process-wide mutex, loads the hook, formats on the stack and
 * calls the hook with the lock still held. Setting or clearing the hook does not wait for that
 * lock, so a delivery in progress may still be using the previous hook.
 */
#include "support/DebugMessage.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "support/ZKMutex.h"

namespace {

std::atomic<IZKDebugMessageHook*> g_hook{nullptr};

// Created on first use, thread-safely, and never freed.
CZKMutex& MessageMutex() {
  static CZKMutex* mutex = new CZKMutex;
  return *mutex;
}

}  // namespace

HRESULT zkStatusToHResult(int32_t status) {
  if (status >= 0) return S_OK;
  // Negating as unsigned also covers INT32_MIN, whose magnitude int32_t cannot hold. Status -5
  // gives 0x800A0005.
  uint32_t magnitude = 0u - static_cast<uint32_t>(status);
  return static_cast<HRESULT>(0x800A0000u | magnitude);
}

void zkSetDebugMessageHook(IZKDebugMessageHook* hook) { g_hook.store(hook, std::memory_order_release); }

void zkClearDebugMessageHook() { g_hook.store(nullptr, std::memory_order_release); }

void zkDebugMessage(const char* format, ...) {
  CZKMutex& mutex = MessageMutex();
  // The plain mutex would block on itself when the hook sends a message.
  if (mutex.isHeldByCaller()) return;
  mutex.lock();
  if (IZKDebugMessageHook* hook = g_hook.load(std::memory_order_acquire)) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hook->OnDebugMessage(text);
  }
  mutex.unlock();
}

void zkDebugMessageGuid(const GUID& guid) {
  zkDebugMessage("%8x-%4x-%4x-%2x%2x%2x%2x%2x%2x%2x%2x", unsigned{guid.Data1}, unsigned{guid.Data2},
                 unsigned{guid.Data3}, unsigned{guid.Data4[0]}, unsigned{guid.Data4[1]},
                 unsigned{guid.Data4[2]}, unsigned{guid.Data4[3]}, unsigned{guid.Data4[4]},
                 unsigned{guid.Data4[5]}, unsigned{guid.Data4[6]}, unsigned{guid.Data4[7]});
}
