#pragma once
// The test points of a test program that links OrbTestPoints.cpp: every call of
// cfxTestHook lands there instead of in the utility library, so a test arms one
// point by name without a hook file. Safe to reach from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orbtestpoints {

// Arms the named test point of this program: it lets `passes` calls through, then
// acts on every later one (a "TestHookNT" point fails its allocation, a "TestHook"
// point throws std::bad_alloc, a named point answers 1); "none" disarms.
void ArmPoint(const std::string& name, uint32_t passes = 0);
// How often the armed point was reached since it was armed.
uint32_t Reached(const std::string& name);
// Runs `action` on the thread that reaches the named point, each time it does
// (before an armed point acts); an empty action stops it.
void OnPoint(const std::string& name, std::function<void()> action);
// The points of the kind ("TestHookNT" or "TestHook") that the call reaches, each
// once, in the order first reached.
std::vector<std::string> PointsReached(const std::string& kind, const std::function<void()>& call);
// The one point of the kind in a source file whose name contains `file` that the
// call reaches; fails the test unless there is exactly one.
std::string OnePoint(const std::string& kind, const std::string& file, const std::function<void()>& call);
// Whether the lockdown event is set; resets it.
bool TakeLockdown();

}  // namespace orbtestpoints
