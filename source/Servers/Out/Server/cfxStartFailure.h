#pragma once
// Why the service did not start, in words a person can act on. Written to
// standard error whatever the trace flags say: in the foreground that is the
// service manager's log, under `cfxd -d` the parent that waits for the start
// and passes it on. Traced as a failure too.
#include <string>

#include "support/HResult.h"

// Writes "cfxsvr: " + text as one line.
void cfxReportStartFailure(const std::string& text);
// The same for what keeps a serving service from serving clients (a shortage
// it answers them busy for): its operator reads it where a failed start is.
void cfxReportToOperator(const std::string& text);

// The process that holds the storage's file open for writing, or is opening
// it ("process 1234 (name)"), as far as it can be seen; empty when none is.
// `offlineName` empty: the default storage.
std::string cfxStorageHolder(const std::string& offlineName);
// The storage's file, open for writing in another process (named when it can
// be seen): "<what> <path> is open for writing in another process (...); this
// service does not start" (`atStart`), or "...; the service ends" for a load a
// client began while the service served. `offlineName` empty: the default storage.
void cfxReportStorageHeld(const std::string& offlineName, bool atStart = true);
// A load of the storage that failed for good, in words with its code; a store
// held elsewhere as cfxReportStorageHeld says it.
void cfxReportLoadFailed(const std::string& offlineName, HRESULT failure, bool atStart);
