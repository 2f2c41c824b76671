// Replays the seed corpora of the settings readers and of the registry loader,
// and every input a fuzz run found, through the same cases under the normal
// builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/utilities/RegistryCase.h"
#include "tests/fuzz/utilities/SettingsCase.h"

TEST(SettingsReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "settings", cfxfuzz::RunSettingsCase);
}

TEST(RegistryReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "registry", cfxfuzz::RunRegistryCase);
}
