#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "support/Lockdown.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace orbtestpoints {

namespace {

// The test points of this program: every call of cfxTestHook lands here instead of
// in the utility library, so arming one point needs no hook file.
bool g_recording = false;
std::vector<std::string> g_reached;
std::string g_armed = "none";

}  // namespace

void ArmPoint(const std::string& name) { g_armed = name; }

std::vector<std::string> PointsReached(const std::string& kind, const std::function<void()>& call) {
  g_reached.clear();
  g_recording = true;
  call();
  g_recording = false;
  std::vector<std::string> points;
  const std::string prefix = kind + "\"";
  for (const std::string& name : g_reached)
    if (name.compare(0, prefix.size(), prefix) == 0 && std::find(points.begin(), points.end(), name) == points.end())
      points.push_back(name);
  return points;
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
  using orbtestpoints::g_armed;
  if (name == nullptr) return 0;
  if (orbtestpoints::g_recording) orbtestpoints::g_reached.emplace_back(name);
  if (g_armed != name) return 0;
  if (g_armed.compare(0, 10, "TestHookNT") == 0) return 1;
  throw std::bad_alloc();
}
