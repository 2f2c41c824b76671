// Replays the seed corpora of the settings readers, of the registry loader and
// of the installation-directory file's reader, and every input a fuzz run found,
// through the same cases under the normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/utilities/DirectoryFileCase.h"
#include "tests/fuzz/utilities/RegistryCase.h"
#include "tests/fuzz/utilities/SettingsCase.h"

TEST(SettingsReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "settings", cfxfuzz::RunSettingsCase);
}

TEST(RegistryReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "registry", cfxfuzz::RunRegistryCase);
}

TEST(DirectoryFileReplay, EverySeedFoundInputAndMutationReadsAsTheModelSays) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "directory-file", cfxfuzz::RunDirectoryFileCase);
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "directory-file", cfxfuzz::RunDirectoryFileCase);
}
