#include "tests/source/Servers/Stub/StubTestPoints.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "support/Lockdown.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

std::mutex g_lock;
std::string g_armed;
std::vector<std::string> g_reached;

bool Holds(const std::string& name, const std::string& file) { return name.find(file) != std::string::npos; }

}  // namespace

namespace stubtest {

void ArmPointsOf(const std::string& file) {
  const std::lock_guard hold(g_lock);
  g_armed = file;
}

int ReachedIn(const std::string& file) {
  const std::lock_guard hold(g_lock);
  int count = 0;
  for (const std::string& name : g_reached) count += Holds(name, file);
  return count;
}

void ResetReached() {
  const std::lock_guard hold(g_lock);
  g_reached.clear();
}

bool TakeLockdown() {
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  const bool set = lockdown.isSet();
  lockdown.reset();
  return set;
}

}  // namespace stubtest

extern "C" int32_t cfxTestHook(const char* name) {
  if (name == nullptr) return 0;
  const std::lock_guard hold(g_lock);
  g_reached.emplace_back(name);
  return !g_armed.empty() && Holds(name, g_armed) ? 1 : 0;
}
