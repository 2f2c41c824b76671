// The test points of a crash-test program: in a child started by a crash test, the
// point named by CFX_KILL_AT stops the process; it leaves a "reached" file and
// waits for its SIGKILL. With CFX_KILL_AFTER set (and not empty), the point counts
// only once the point it names has been reached, and CFX_KILL_SKIP lets that many
// reaches of the point pass first. Every other point does nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/common/TestDir.h"

extern "C" int32_t cfxTestHook(const char* name) {
  const char* target = std::getenv("CFX_KILL_AT");
  if (target == nullptr || name == nullptr) return 0;
  static bool armed = [] {
    const char* after = std::getenv("CFX_KILL_AFTER");
    return after == nullptr || after[0] == '\0';
  }();
  if (!armed) {
    armed = std::string(name) == std::getenv("CFX_KILL_AFTER");
    return 0;
  }
  static int skip = [] {
    const char* passes = std::getenv("CFX_KILL_SKIP");
    return passes != nullptr ? std::atoi(passes) : 0;
  }();
  if (std::string(name) == target && skip-- <= 0) {
    std::ofstream(cfxtest::TestDir() + "/reached") << name;
    for (;;) ::pause();
  }
  return 0;
}
