#pragma once
// The test points of a test program that links OrbTestPoints.cpp: every call of
// cfxTestHook lands there instead of in the utility library, so a test arms one
// point by name without a hook file.
#include <functional>
#include <string>
#include <vector>

namespace orbtestpoints {

// Arms the named test point of this program (a "TestHookNT" point then fails
// its allocation, a "TestHook" point throws std::bad_alloc); "none" disarms.
void ArmPoint(const std::string& name);
// The points of the kind ("TestHookNT" or "TestHook") that the call reaches.
std::vector<std::string> PointsReached(const std::string& kind, const std::function<void()>& call);
// Whether the lockdown event is set; resets it.
bool TakeLockdown();

}  // namespace orbtestpoints
