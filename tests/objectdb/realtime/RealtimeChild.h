#pragma once
// A child process of the Windows test program for crash tests: a copy of the
// program and its two DLLs in the test's directory, so that the hook file the child
// reads ("CFXHooks.ini" beside its cfxutils.dll) reaches no other test.
#include <string>
#include <utility>
#include <vector>

namespace orbrt {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Copies the program and its DLLs into directory (once per directory), runs the
// one test `testName` there with the extra environment, and waits for it (at most
// two minutes). Answers its exit code, or -1 when it could not run or timed out.
int RunSelfIn(const std::string& directory, const std::string& testName, const Environment& environment);

// Arms the named hook point for a child run in directory: it ends (exit code 0)
// when it passes the point. An empty name disarms.
void ArmHook(const std::string& directory, const std::string& point);

}  // namespace orbrt
