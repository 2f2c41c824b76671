/*
 * Compares the name of a passed point with the one configured name and carries out the configured
 * action. SetHooks and HookSnapshot write and copy the shared configuration under one mutex, which
 * cfxTestHook takes only once the atomic flag is set. When several actions are on, the first in
 * the order of the checks wins: hang, crash, failure, throw, exhaustion.
 */
#include "source/Utilities/cfxTestHook.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "source/Utilities/cfxHookConfig.h"
#include "zk/qal/osdep/Clock.h"

namespace cfx::utils {

namespace {

constexpr size_t kUnit = 4096;

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by HookLock.
HookConfig& Hooks() {
  static HookConfig config;
  return config;
}

// Set once a name is configured, so that unconfigured points take no lock.
std::atomic<bool> g_armed{false};

}  // namespace

HookConfig HookSnapshot() {
  std::lock_guard<std::mutex> hold(HookLock());
  return Hooks();
}

// The exhaustion counters are not copied, so their progress survives a new configuration.
void SetHooks(const HookConfig& config) {
  std::lock_guard<std::mutex> hold(HookLock());
  HookConfig& current = Hooks();
  current.name = config.name;
  current.hang = config.hang;
  current.hangTimeMs = config.hangTimeMs;
  current.crash = config.crash;
  current.simulateAllocationFailure = config.simulateAllocationFailure;
  current.simulateAllocationFailureAndThrow = config.simulateAllocationFailureAndThrow;
  current.exhaustMemory = config.exhaustMemory;
  g_armed.store(!current.name.empty(), std::memory_order_release);
}

// The blocks are kept, never freed. Sizes double until an allocation fails, then halve at each
// failure; a failure at one unit ends the call. The caller must guard config, as its counters
// carry over between calls.
void ExhaustMemory(HookConfig& config) {
  ++config.exhaustionCalls;
  uint32_t limit = (config.exhaustionCalls <= 1 || config.exhaustionGrowing) ? 10 : 1000;
  uint32_t taken = 0;
  for (;;) {
    void* block = std::malloc(size_t(config.exhaustionBlockUnits) * kUnit);
    if (block == nullptr) {
      config.exhaustionGrowing = false;
      if (config.exhaustionBlockUnits <= 1) return;
      config.exhaustionBlockUnits /= 2;
      continue;
    }
    // Touch the pages so that an overcommitting kernel really hands them out.
    for (size_t i = 0; i < size_t(config.exhaustionBlockUnits) * kUnit; i += kUnit)
      static_cast<volatile char*>(block)[i] = 1;
    if (config.exhaustionGrowing) {
      ++taken;
      // From 65536 units the size doubles to 131072, where the product passes the bound and the
      // size stays.
      if (uint64_t(config.exhaustionBlockUnits) * 1024 <= 100000000) config.exhaustionBlockUnits *= 2;
      continue;
    }
    if (limit < taken) return;
    ++taken;
    // With a limit of 1000 and blocks this small, 24 blocks bring it down to 40, and the 42nd
    // block ends the call.
    if (config.exhaustionBlockUnits <= 131072 && limit > 40) limit -= 40;
  }
}

}  // namespace cfx::utils

extern "C" int32_t cfxTestHook(const char* name) {
  using namespace cfx::utils;
  if (name == nullptr || !g_armed.load(std::memory_order_acquire)) return 0;
  std::unique_lock<std::mutex> hold(HookLock());
  HookConfig& config = Hooks();
  if (config.name.empty() || config.name != name) return 0;
  if (config.hang) {
    const uint32_t time = config.hangTimeMs;
    hold.unlock();  // other threads pass their points meanwhile
    zk::qal::osdep::SleepMilliseconds(time);
    return 1;
  }
  if (config.crash) {
    hold.unlock();  // exit handlers may pass test points too
    std::exit(0);
  }
  if (config.simulateAllocationFailure) return 1;
  if (config.simulateAllocationFailureAndThrow) throw std::bad_alloc();
  if (config.exhaustMemory) ExhaustMemory(config);
  return 1;
}
