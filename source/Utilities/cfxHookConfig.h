#pragma once
// The process-wide test-hook configuration that cfxRefreshHook fills and cfxTestHook
// acts on. Library-internal. One lock guards it, so a refresh may run while other
// threads pass their test points.
#include <cstdint>
#include <string>

namespace cfx::utils {

struct HookConfig {
  std::string name;  // the one point that acts; empty matches none
  bool hang = false;
  uint32_t hangTimeMs = 0x7FFFFFFF;
  bool crash = false;
  bool simulateAllocationFailure = false;
  bool simulateAllocationFailureAndThrow = false;
  bool exhaustMemory = false;
  // State of the exhaustion routine, kept between calls.
  uint32_t exhaustionBlockUnits = 1;  // in 4096-byte units
  bool exhaustionGrowing = true;
  uint32_t exhaustionCalls = 0;
};

// A copy of the configuration as it stands.
HookConfig HookSnapshot();
// Replaces the name, the actions and the hang time; the exhaustion state stays.
void SetHooks(const HookConfig& config);

// Takes memory (never returned) until allocations fail, with the growth and limit
// rules that make repeated calls cheap once memory is exhausted.
void ExhaustMemory(HookConfig& config);

}  // namespace cfx::utils
