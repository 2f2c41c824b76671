// Replays the settings readers' seed corpus and every input a fuzz run found
// through the same case under the normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/utilities/SettingsCase.h"

TEST(SettingsReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "settings", cfxfuzz::RunSettingsCase);
}
