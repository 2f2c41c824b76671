#include "support/Lockdown.h"

#include <cstdio>

#include "support/Tracer.h"
#include "zk/qal/osdep/NamedEvent.h"

void cfxReportAllocationFailure(const char* signature) noexcept {
  // The caller is already failing with E_OUTOFMEMORY; a failure here only goes unreported.
  try {
    zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, true);
    lockdown.set();
  } catch (...) {
  }
  try {
    if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
    char line[256];  // long signatures are cut
    std::snprintf(line, sizeof line, "Memory allocation failure in %s", signature != nullptr ? signature : "");
    cfTraceMessage(' ', line, false);
  } catch (...) {
  }
}
