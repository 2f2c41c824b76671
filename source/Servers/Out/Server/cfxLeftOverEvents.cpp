#include "source/Servers/Out/Server/cfxLeftOverEvents.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "support/Tracer.h"
#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

struct Clearing {
  std::mutex lock;  // every field below
  std::condition_variable changed;
  std::thread thread;
  bool running = false;
  bool asked = false;
  bool stopping = false;
};

// Outlives every static destructor, and goes with the library's memory when it
// is unloaded: once the thread is joined it holds nothing of the heap.
Clearing& State() {
  static zk::qal::NeverDestroyed<Clearing> state;
  return state.get();
}

void ClearNow() {
  const uint32_t removed = zk::qal::osdep::NamedEvent::clearLeftOvers();
  if (removed == 0) return;
  const std::string text = "cfxsvr: removed " + std::to_string(removed) + " event files no process held any more";
  cfTraceIfFlagged(text.c_str(), kCfTraceProgress);
}

void Run(Clearing& state) {
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    state.changed.wait(hold, [&] { return state.asked || state.stopping; });
    if (state.stopping) return;
    // Later ends within the pause are served by the same clearing.
    state.changed.wait_for(hold, std::chrono::milliseconds(kCfxLeftOverSettleMs), [&] { return state.stopping; });
    if (state.stopping) return;
    state.asked = false;
    hold.unlock();
    ClearNow();
    hold.lock();
  }
}

}  // namespace

void cfxStartLeftOverClearing() {
  ClearNow();
  Clearing& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  if (state.running) return;
  try {
    state.stopping = false;
    state.asked = false;
    state.thread = std::thread(Run, std::ref(state));
    state.running = true;
  } catch (const std::system_error&) {
    // Without the thread, left-overs are cleared at the next start only.
    cfTraceIfFlagged("cfxsvr: the thread that clears left-over event files cannot start", kCfTraceFailure);
  }
}

void cfxClearLeftOversSoon() noexcept {
  Clearing& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  if (!state.running) return;
  state.asked = true;
  state.changed.notify_all();
}

void cfxStopLeftOverClearing() noexcept {
  Clearing& state = State();
  std::thread thread;
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    if (!state.running) return;
    state.stopping = true;
    state.running = false;
    thread = std::move(state.thread);
    state.changed.notify_all();
  }
  thread.join();
}
