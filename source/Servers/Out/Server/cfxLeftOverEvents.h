#pragma once
// Clearing the named-event files that clients killed with their events open
// leave behind (zk::qal::osdep::NamedEvent::clearLeftOvers: never a file a
// live process holds): once as the service starts, and again after a client's
// connection ended without its context being destroyed. A killed client's
// locks go with its process a moment after its socket closes, so the clearing
// runs kCfxLeftOverSettleMs after the end it heard of, on a thread of its own
// (no rundown waits on the directory), and one clearing serves every end heard
// meanwhile.
#include <cstdint>

inline constexpr uint32_t kCfxLeftOverSettleMs = 200;

// Clears once now and starts the thread; nothing when it runs already.
void cfxStartLeftOverClearing();
// Asks for a clearing; nothing while the thread does not run.
void cfxClearLeftOversSoon() noexcept;
// Stops and joins the thread (not from itself: it calls nothing that stops it).
void cfxStopLeftOverClearing() noexcept;
