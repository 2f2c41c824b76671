#pragma once
// What the journal beside a database says before the database is opened, for
// callers that decide how to open it.
#include <string>

// Whether the journal at `journalPath` is one a process left between commits: a
// whole head naming no block, so that recovery has nothing to roll back. False
// when there is no such file, it is shorter than its head or cannot be read.
bool OrbJournalIsIdle(const std::string& journalPath);
