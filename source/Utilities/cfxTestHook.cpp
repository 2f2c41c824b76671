#include "source/Utilities/cfxTestHook.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "source/Utilities/cfxHookConfig.h"

namespace cfx::utils {

HookConfig& Hooks() {
  static HookConfig config;
  return config;
}

namespace {

void SleepMilliseconds(uint32_t ms) {
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

constexpr size_t kUnit = 4096;

}  // namespace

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
      if (uint64_t(config.exhaustionBlockUnits) * 1024 <= 100000000) config.exhaustionBlockUnits *= 2;
      continue;
    }
    if (limit < taken) return;
    ++taken;
    if (config.exhaustionBlockUnits <= 131072 && limit > 40) limit -= 40;
  }
}

}  // namespace cfx::utils

extern "C" int32_t cfxTestHook(const char* name) {
  cfx::utils::HookConfig& config = cfx::utils::Hooks();
  if (name == nullptr || config.name.empty() || config.name != name) return 0;
  if (config.hang) {
    cfx::utils::SleepMilliseconds(config.hangTimeMs);
    return 1;
  }
  if (config.crash) std::exit(0);
  if (config.simulateAllocationFailure) return 1;
  if (config.simulateAllocationFailureAndThrow) throw std::bad_alloc();
  if (config.exhaustMemory) cfx::utils::ExhaustMemory(config);
  return 1;
}
