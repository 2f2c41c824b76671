#pragma once
// The test points of a program that links StubTestPoints.cpp: every call of
// cfxTestHook in the process lands there (a program that loads the store's
// libraries exports it to them), so a test arms the points of one source file
// and counts how often they are reached, without knowing their lines. Safe to
// reach from any thread.
#include <string>
#include <vector>

namespace stubtest {

// From now on every point whose name holds `file` acts: a "TestHookNT" point
// answers 1, as its allocation failing. An empty text disarms.
void ArmPointsOf(const std::string& file);
// How often points whose names hold `file` were reached since the last reset.
int ReachedIn(const std::string& file);
void ResetReached();
// Whether the lockdown event is set; resets it.
bool TakeLockdown();
// From now on a thread that reaches a point whose name holds every one of
// `parts` waits there until ReleaseHold (one hold at a time).
void HoldAt(const std::vector<std::string>& parts);
// Whether a thread waits at the held point; waits up to `seconds` for one.
bool WaitHeld(int seconds);
void ReleaseHold();

}  // namespace stubtest
