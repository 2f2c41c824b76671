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
