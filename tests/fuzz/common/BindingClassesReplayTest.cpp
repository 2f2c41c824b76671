// Replays the binding-class decoder's seed corpus and every input a fuzz run
// found through the same case under the normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/common/BindingClassesCase.h"

TEST(BindingClassesReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "binding-classes", cfxfuzz::RunBindingClassesCase);
}
