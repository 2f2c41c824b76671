#pragma once
// The test points of a configuration test program: every call of cfxTestHook
// lands here instead of in the utility library, so that a test arms one point by
// name (and lets it pass a number of times first) without a hook file. Safe to
// reach from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace configpoints {

// Arms the named point: it lets `passes` calls through, then acts on every later
// one (a "TestHookNT" point fails its allocation, a "TestHook" point throws
// std::bad_alloc, a named point answers 1). "none" disarms.
void ArmPoint(const std::string& name, uint32_t passes = 0);
// The points whose name starts with `kind` + '"' that the call reaches, each once,
// in the order first reached; a kind without a quote ("" or a plain name) matches
// whole names.
std::vector<std::string> PointsReached(const std::string& kind, const std::function<void()>& call);
// Runs `action` on the thread that reaches the named point, each time it does
// (before an armed point acts); an empty action stops it.
void OnPoint(const std::string& name, std::function<void()> action);
// How often the named point was reached since it was armed.
uint32_t Reached(const std::string& name);
// The one point of the kind whose source file name contains `file`; fails the test
// unless the call reaches exactly one.
std::string OnePoint(const std::string& kind, const std::string& file, const std::function<void()>& call);

}  // namespace configpoints
