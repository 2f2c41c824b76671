/*
 * Holds one program-wide set of test point state and applies it each time cfxTestHook is called
 * with a point's name. Under one lock the hook records the name, counts it against the armed point
 * and picks up the watched action; the action and the failure follow once the lock is released. A
 * test can first use PointsReached to learn which points a call passes, then arm one of them, and
 * arm "none" when done.
 */
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "support/Lockdown.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace orbtestpoints {

namespace {

// The test points of this program; every call of cfxTestHook lands here instead of
// in the utility library, so arming one point needs no hook file.
std::mutex g_lock;
bool g_recording = false;
std::vector<std::string> g_reached;
std::string g_armed = "none";
uint32_t g_passes = 0;
uint32_t g_hits = 0;
std::string g_watched;
std::function<void()> g_action;

}  // namespace

void ArmPoint(const std::string& name, uint32_t passes) {
  const std::lock_guard hold(g_lock);
  g_armed = name;
  g_passes = passes;
  g_hits = 0;
}

uint32_t Reached(const std::string& name) {
  const std::lock_guard hold(g_lock);
  return name == g_armed ? g_hits : 0;
}

void OnPoint(const std::string& name, std::function<void()> action) {
  const std::lock_guard hold(g_lock);
  g_watched = action ? name : std::string();
  g_action = std::move(action);
}

std::vector<std::string> PointsReached(const std::string& kind, const std::function<void()>& call) {
  {
    const std::lock_guard hold(g_lock);
    g_reached.clear();
    g_recording = true;
  }
  // The lock is not held here, because the hook takes it for each point the call reaches.
  call();
  const std::lock_guard hold(g_lock);
  g_recording = false;
  std::vector<std::string> points;
  // The closing quote keeps "TestHook" from also matching names that begin with "TestHookNT".
  const std::string prefix = kind + "\"";
  for (const std::string& name : g_reached)
    if (name.compare(0, prefix.size(), prefix) == 0 && std::find(points.begin(), points.end(), name) == points.end())
      points.push_back(name);
  return points;
}

std::string OnePoint(const std::string& kind, const std::string& file, const std::function<void()>& call) {
  std::vector<std::string> found;
  for (const std::string& point : PointsReached(kind, call))
    if (point.find(file) != std::string::npos) found.push_back(point);
  EXPECT_EQ(found.size(), 1u) << "points of " << file << " reached: " << testing::PrintToString(found);
  return found.empty() ? std::string("none") : found.front();
}

bool TakeLockdown() {
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  const bool set = lockdown.isSet();
  lockdown.reset();
  return set;
}

}  // namespace orbtestpoints

// A non-throwing point that acts answers 1; a throwing one throws std::bad_alloc.
extern "C" int32_t cfxTestHook(const char* name) {
  using namespace orbtestpoints;
  if (name == nullptr) return 0;
  bool acts = false;
  std::function<void()> action;
  {
    const std::lock_guard hold(g_lock);
    if (g_recording) g_reached.emplace_back(name);
    // The old count is compared: with two passes, calls one and two see 0 and 1, and the third
    // sees 2 and acts.
    if (g_armed == name) acts = g_hits++ >= g_passes;
    if (!g_watched.empty() && g_watched == name) action = g_action;
  }
  // Running outside the lock lets an action arm or reach points itself; the mutex is not
  // recursive.
  if (action) action();
  if (!acts) return 0;
  if (std::string(name).compare(0, 9, "TestHook\"") == 0) throw std::bad_alloc();
  return 1;
}
