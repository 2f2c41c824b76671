#pragma once
// The commit points where the engine's crash tests end a child process.
#include "tests/common/ChildProcess.h"

namespace orbtest {

// In the order a commit passes them.
inline constexpr const char* kCommitPoints[] = {"PreBeginCommit",       "IncompleteJournal",     "PostBeginCommit",
                                                "PreTransactionCommit", "PartialDBWrite",        "PostTransactionCommit",
                                                "PreDBSetLength",       "PreDBFlush",            "PreJournalCleanse"};

}  // namespace orbtest
