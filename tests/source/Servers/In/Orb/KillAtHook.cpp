// The test points of a crash-test program: in a child started by a crash test, the
// point named by CFX_KILL_AT stops the process; it leaves a "reached" file and
// waits for its SIGKILL. Every other point does nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/common/TestDir.h"

extern "C" int32_t cfxTestHook(const char* name) {
  const char* target = std::getenv("CFX_KILL_AT");
  if (target != nullptr && name != nullptr && std::string(name) == target) {
    std::ofstream(cfxtest::TestDir() + "/reached") << name;
    for (;;) ::pause();
  }
  return 0;
}
