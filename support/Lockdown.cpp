#include "support/Lockdown.h"

#include <atomic>
#include <cstdio>

#include "support/Tracer.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using zk::qal::String;
using zk::qal::osdep::NamedEvent;

// A named event lives only while some process has it open. The reporter keeps
// one reference until it exits, so the lockdown it set is not undone by its own
// close when no other process holds the event.
void HoldUntilExit() {
  static NamedEvent held(String(kLockdownEventName), true, true);
}

std::atomic<bool> g_inLockdown{false};

}  // namespace

void cfxReportAllocationFailure(const char* signature) noexcept {
  g_inLockdown.store(true, std::memory_order_release);
  // The caller is already failing with E_OUTOFMEMORY; a failure here only goes unreported.
  try {
    NamedEvent lockdown(String(kLockdownEventName), true, true);
    lockdown.set();
    HoldUntilExit();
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

bool cfxInLockdown() noexcept { return g_inLockdown.load(std::memory_order_acquire); }
