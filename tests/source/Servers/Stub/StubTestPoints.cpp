#include "tests/source/Servers/Stub/StubTestPoints.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include "support/Lockdown.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

std::mutex g_lock;
std::string g_armed;
// One count per point, not a record per pass: a walk over a large configuration
// passes the same few points millions of times, and must be measurable in bounded memory.
std::map<std::string, int, std::less<>> g_reached;
// The held point (empty: none) and the threads waiting there, under g_lock.
std::vector<std::string> g_held;
int g_waiting = 0;
std::condition_variable g_holdChanged;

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
  for (const auto& [name, times] : g_reached)
    if (Holds(name, file)) count += times;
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

void HoldAt(const std::vector<std::string>& parts) {
  const std::lock_guard hold(g_lock);
  g_held = parts;
}

bool WaitHeld(int seconds) {
  std::unique_lock hold(g_lock);
  return g_holdChanged.wait_for(hold, std::chrono::seconds(seconds), [] { return g_waiting > 0; });
}

void ReleaseHold() {
  const std::lock_guard hold(g_lock);
  g_held.clear();
  g_holdChanged.notify_all();
}

}  // namespace stubtest

extern "C" int32_t cfxTestHook(const char* name) {
  if (name == nullptr) return 0;
  std::unique_lock hold(g_lock);
  const std::string_view point(name);
  const auto held = [&] {
    if (g_held.empty()) return false;
    for (const std::string& part : g_held)
      if (point.find(part) == std::string_view::npos) return false;
    return true;
  };
  if (held()) {
    ++g_waiting;
    g_holdChanged.notify_all();
    g_holdChanged.wait(hold, [&] { return !held(); });
    --g_waiting;
  }
  const auto found = g_reached.find(point);
  if (found != g_reached.end())
    ++found->second;
  else
    g_reached.emplace(point, 1);
  return !g_armed.empty() && Holds(name, g_armed) ? 1 : 0;
}
