#pragma once
// Timing of work phases in microseconds. Whether records are printed is a
// process-wide switch decided at its first test; nothing switches it on, so in
// the system as built every scope stays silent and its totals stay 0.
#include <cstdint>

// true only when the timing switch is on.
bool cfxIsTimingEnabled();

struct CcfxTimingCounter;

// Filled by its owner: the three texts and the two flags; the rest starts
// zeroed. Start and Stop may repeat; total and count accumulate over the runs.
// A scope belongs to one thread.
struct CcfxTimingScope {
  CcfxTimingCounter* running = nullptr;
  double total = 0;    // microseconds
  uint32_t count = 0;  // completed measurements
  const char* function = nullptr;
  const char* component = nullptr;
  const char* description = nullptr;
  uint8_t enabled = 0;
  uint8_t xml = 0;

  void Start();
  void Stop();
};

// Prints text on standard output when the switch is on and text is not null.
void cfxTimingPrint(const CcfxTimingScope* scope, const char* text);

// One timed phase for a block: started when made, stopped and its line printed
// when it ends; nothing at all while the timing switch is off.
class CcfxTimedPhase {
 public:
  CcfxTimedPhase(const char* function, const char* description) {
    scope_.function = function;
    scope_.description = description;
    scope_.enabled = cfxIsTimingEnabled() ? 1 : 0;
    if (scope_.enabled) scope_.Start();
  }
  ~CcfxTimedPhase() {
    if (!scope_.enabled) return;
    scope_.Stop();
    cfxTimingPrint(&scope_, scope_.description);
  }
  CcfxTimedPhase(const CcfxTimedPhase&) = delete;
  CcfxTimedPhase& operator=(const CcfxTimedPhase&) = delete;

 private:
  CcfxTimingScope scope_;
};
