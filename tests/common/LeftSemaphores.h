#pragma once
// Semaphore sets outlive the directories of the state files that name them: a
// test process killed while it held named events (or one that ends with
// static events open) leaves its sets behind, which nothing finds again once
// the test's directory is gone, so a run would leave the machine's count of
// sets lower than it found it.
#include <string>

namespace cfxtest {

// Removes the semaphore sets, made by this user, that the named-event state
// files under `sharedDir` name and no process has open.
void RemoveSemaphoreSetsLeftIn(const std::string& sharedDir);

}  // namespace cfxtest
