// Replays the received change lists' seeds and every input a fuzz run found,
// then feeds the case mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/NotificationCase.h"

namespace {

TEST(NotificationReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "notification", cfxfuzz::RunNotificationCase);
}

TEST(NotificationReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "notification", cfxfuzz::RunNotificationCase);
}

}  // namespace
