#pragma once
// Why the service did not start, in words a person can act on. Written to
// standard error whatever the trace flags say: in the foreground that is the
// service manager's log, under `cfxd -d` the parent that waits for the start
// and passes it on. Traced as a failure too.
#include <string>

// Writes "cfxsvr: " + text as one line.
void cfxReportStartFailure(const std::string& text);
