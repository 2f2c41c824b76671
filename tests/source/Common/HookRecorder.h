#pragma once
// Every call of cfxTestHook in a test program that links HookRecorder.cpp
// passes through here on its way to the utility library, so that a test can
// see which test points an operation reached (an allocation site reached is
// an allocation attempted).
#include <string>
#include <vector>

namespace cfxtest {

// Starts recording afresh, or stops.
void RecordHooks(bool on);
// While quiet, points are neither recorded nor passed on (none acts): for
// setting up the state an operation under test starts from.
void QuietHooks(bool quiet);
const std::vector<std::string>& RecordedHooks();
// The recorded points of one kind ("TestHookNT" or "TestHook"), each once, in
// the order first reached.
std::vector<std::string> RecordedPoints(const std::string& kind);

}  // namespace cfxtest
