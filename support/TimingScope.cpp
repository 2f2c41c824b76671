/*
 * Measures a phase between Start and Stop and prints its record. Start allocates a counter holding
 * the start tick; Stop adds the difference to the scope's totals, deletes the counter and prints.
 * A non-null running therefore marks a measurement in progress, so a second Start or an unmatched
 * Stop does nothing. Both also return early unless the process-wide switch reads 1.
 */
#include "support/TimingScope.h"

#include <atomic>
#include <cstdio>

#include "support/SyncObject.h"
#include "zk/qal/osdep/Clock.h"

namespace {

// -1 undecided, 0 off, 1 on; decided under the timing critical section.
std::atomic<int> g_timingSwitch{-1};

// Built on first use, so a static object in another file can test the switch before this file's
// own statics are set up.
Brimble::CzkCS& TimingSection() {
  static Brimble::CzkCS section;
  return section;
}

const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

struct CcfxTimingCounter {
  zk::qal::osdep::TickCounter ticks;
  uint32_t start = 0;    // microseconds
  uint32_t elapsed = 0;  // microseconds
  uint32_t count = 0;
  const char* label = "elapsed time";
};

bool cfxIsTimingEnabled() {
  if (g_timingSwitch.load(std::memory_order_acquire) == -1) {
    Brimble::CzkCS& section = TimingSection();
    const bool locked = section.Lock() != 0;
    g_timingSwitch.store(0, std::memory_order_release);
    if (locked) section.Unlock();
  }
  return g_timingSwitch.load(std::memory_order_acquire) == 1;
}

void cfxTimingPrint(const CcfxTimingScope*, const char* text) {
  if (cfxIsTimingEnabled() && text != nullptr) std::printf("%s", text);
}

void CcfxTimingScope::Start() {
  if (running != nullptr || !cfxIsTimingEnabled()) return;
  if (xml != 0) {
    char line[1024];
    std::snprintf(line, sizeof line, "<Timing function=\"%s\" component=\"%s\" description=\"%s\">\n",
                  Text(function), Text(component), Text(description));
    cfxTimingPrint(this, line);
  }
  running = new CcfxTimingCounter;
  running->start = static_cast<uint32_t>(running->ticks.getTicks(zk::qal::osdep::TickCounter::Microseconds));
}

void CcfxTimingScope::Stop() {
  if (enabled == 0 || running == nullptr || !cfxIsTimingEnabled()) return;
  const uint32_t now = static_cast<uint32_t>(running->ticks.getTicks(zk::qal::osdep::TickCounter::Microseconds));
  // Unsigned subtraction survives one wrap of the 32-bit tick: start 4294967290 and now 10 give
  // 16. Phases must stay under 2^32 microseconds, about 71 minutes.
  running->elapsed += now - running->start;
  ++running->count;
  ++count;
  total += running->elapsed;
  delete running;
  running = nullptr;
  char line[1024];
  if (xml != 0) {
    std::snprintf(line, sizeof line, "<Time>%.01f</Time>\n", total);
    cfxTimingPrint(this, line);
    cfxTimingPrint(this, "</Timing>\n");
  } else {
    // The mean is cut to whole microseconds, so three runs totalling 10 print "3 X 3 = 10 us". The
    // increment above keeps the divisor from being zero on the first run.
    std::snprintf(line, sizeof line, "%s: %d X %d = %.0lf us\n", Text(description), static_cast<int>(count),
                  static_cast<int>(static_cast<uint32_t>(total / count)), total);
    cfxTimingPrint(this, line);
  }
}
