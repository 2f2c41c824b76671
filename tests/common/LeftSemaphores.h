#pragma once
// Semaphore sets outlive the directories of the state files that name them: a
// test process killed while it held named events leaves its sets behind, and
// each one left takes a key the next tests' set files may come to need.
#include <string>

namespace cfxtest {

// Removes the semaphore sets, made by this user, that the named-event state
// files under `sharedDir` name and no process has open.
void RemoveSemaphoreSetsLeftIn(const std::string& sharedDir);

}  // namespace cfxtest
