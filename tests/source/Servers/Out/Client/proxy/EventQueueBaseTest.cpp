/*
 * Runs the event queue's base class through a small concrete queue whose data event and payload
 * are under the tests' control. Most tests queue observer adds, removals, status changes and
 * change buffers in a chosen order, then call WaitForEvents on the same thread. It dispatches into
 * a handler that writes one line per call, so the recorded lines show order and loss, while
 * counting wrappers show when completion references are taken and given back. The last test queues
 * from several threads while the test thread keeps dispatching.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Servers/Out/Client/proxy/cfxRpcEventQueueBase.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"
#include "tests/source/Servers/Out/Client/FailureTrace.h"

namespace {

using zk::qal::osdep::Event;

// A queue whose data branch hands over a fixed buffer.
class DataQueue : public CcfxRpcEventQueueBase {
 public:
  // The queue interface is the one entry, so asking for the handler's interface ends in
  // E_NOINTERFACE, as RefusesWhatItCannotDo checks.
  static const ZKInterfaceMapEntry* InterfaceMap(DataQueue* o) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxRemoteEventQueue>(o, &IID_IcfxRemoteEventQueue),
                                              kZKMapEndEntry};
    return map;
  }
  // Must succeed before the queue is used: SetData dereferences data_, which stays null when
  // OpenControlEvents fails first.
  HRESULT Initialize() {
    if (const HRESULT hr = OpenControlEvents("test"); FAILED(hr)) return hr;
    return cfxRpcMakeEvent(&data_, "test");
  }
  void SetData() { data_->set(); }
  HRESULT Reinitialize(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }

 protected:
  Event* DataEvent() noexcept override { return data_.get(); }
  HRESULT DispatchData(IcfxRemoteEventHandler* handler) override {
    // Four characters without a terminating zero, so sizeof is exactly the byte count to report.
    static const unsigned char kData[] = {'d', 'a', 't', 'a'};
    handler->HandleNotifyChanges(kCfxServerChangesCookie, sizeof kData, kData);
    return 0;
  }

 private:
  std::unique_ptr<Event> data_;
};

using cfxtest::QueuePtr;

// The caller owns the reference that QueryInterface returned. The pointer in raw holds none of its
// own and is good only while that QueuePtr lives.
QueuePtr MakeQueue(DataQueue** raw = nullptr) {
  CZKComObject<DataQueue>* object = nullptr;
  EXPECT_EQ(CZKComObject<DataQueue>::CreateInstance(&object), S_OK);
  EXPECT_EQ(object->Initialize(), S_OK);
  IcfxRemoteEventQueue* queue = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IcfxRemoteEventQueue, reinterpret_cast<void**>(&queue)), S_OK);
  if (raw != nullptr) *raw = object;
  return QueuePtr(queue);
}

// Only the address matters: the handler compares it to see that the observer came through
// unchanged, and nothing here dereferences it.
int observerPlace;
IcfxRemoteStorageObserver* const kObserver = reinterpret_cast<IcfxRemoteStorageObserver*>(&observerPlace);

// Counts its references, so a reference kept or released twice shows.
class CountingWrapper final : public IcfxHandleWrapper {
 public:
  explicit CountingWrapper(std::string n) : name(std::move(n)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++references; }
  // Never deletes, since the tests keep wrappers on the stack. The count starts at 1 for the test
  // itself, reads 2 while the queue holds the wrapper and 1 again after dispatch.
  uint32_t Release() override { return --references; }
  HRESULT GetHandle(void**) override { return E_NOTIMPL; }
  std::string name;
  std::atomic<int32_t> references{1};
};

// Records each call as one line; removals answer `removeAnswer`.
class RecordingHandler final : public IcfxRemoteEventHandler {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT HandleObserverAdd(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                            uint32_t* cookie) override {
    *cookie = next++;
    calls.push_back("add " + Name(completion) + (observer == kObserver ? "" : " (another observer)"));
    return S_OK;
  }
  HRESULT HandleObserverRemove(uint32_t cookie, IcfxHandleWrapper* completion) override {
    calls.push_back("remove " + std::to_string(cookie) + " " + Name(completion));
    return removeAnswer;
  }
  HRESULT HandleNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) override {
    calls.push_back("changes " + std::to_string(cookie) + " " +
                    std::string(reinterpret_cast<const char*>(buffer), byteCount));
    return S_OK;
  }
  HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) override {
    calls.push_back("status " + std::to_string(connected) + " " + Name(completion));
    return S_OK;
  }
  static std::string Name(IcfxHandleWrapper* wrapper) {
    // The cast holds because each completion the tests queue is either null or a CountingWrapper.
    return wrapper == nullptr ? "null" : static_cast<CountingWrapper*>(wrapper)->name;
  }

  std::vector<std::string> calls;
  // With 0 the pass goes on to its changes; with 1 the pass drops them and WaitForEvents returns
  // 1.
  HRESULT removeAnswer = 0;
  uint32_t next = 100;
};

HRESULT QueueText(IcfxRemoteEventQueue* queue, uint32_t cookie, std::string text) {
  const HRESULT hr =
      queue->QueueNotifyChanges(cookie, static_cast<uint32_t>(text.size()),
                                reinterpret_cast<const unsigned char*>(text.data()));
  text.assign(text.size(), '#');  // the queue must hold its own copy
  return hr;
}

TEST(EventQueue, OnePassDispatchesAddsStatusesRemovesThenChangesEachOldestFirst) {
  QueuePtr queue = MakeQueue();
  RecordingHandler handler;
  CountingWrapper a1("a1"), a2("a2"), s1("s1"), r1("r1"), r2("r2");
  uint32_t cookie1 = 0, cookie2 = 0;
  // The kinds are queued interleaved, so the expected order can only come from the queue's own
  // grouping: change 7 goes in first and comes out seventh.
  ASSERT_EQ(QueueText(queue.get(), 7, "first"), S_OK);
  ASSERT_EQ(queue->QueueRemoveObserver(1, &r1), S_OK);
  ASSERT_EQ(queue->QueueConnectionStatusChange(0, &s1), S_OK);
  ASSERT_EQ(queue->QueueAddObserver(kObserver, &a1, &cookie1), S_OK);
  ASSERT_EQ(QueueText(queue.get(), 8, "second"), S_OK);
  ASSERT_EQ(queue->QueueAddObserver(kObserver, &a2, &cookie2), S_OK);
  ASSERT_EQ(queue->QueueConnectionStatusChange(1, nullptr), S_OK);
  ASSERT_EQ(queue->QueueRemoveObserver(2, &r2), S_OK);
  for (CountingWrapper* w : {&a1, &a2, &s1, &r1, &r2}) EXPECT_EQ(w->references, 2) << w->name;

  EXPECT_EQ(queue->WaitForEvents(&handler, 0), 0);
  const std::vector<std::string> expected = {"add a1",       "add a2",      "status 0 s1",    "status 1 null",
                                             "remove 1 r1",  "remove 2 r2", "changes 7 first", "changes 8 second"};
  EXPECT_EQ(handler.calls, expected);
  // The handler numbers observers from 100, and the queue passes each number back through the
  // pointer given to QueueAddObserver, so those variables must outlive the pass.
  EXPECT_EQ(cookie1, 100u);
  EXPECT_EQ(cookie2, 101u);
  for (CountingWrapper* w : {&a1, &a2, &s1, &r1, &r2}) EXPECT_EQ(w->references, 1) << w->name;

  // Nothing is left for a second pass, which times out.
  handler.calls.clear();
  // A time-out returns 0 just as a working pass does, so only the empty call list shows that
  // nothing was dispatched.
  EXPECT_EQ(queue->WaitForEvents(&handler, 30), 0);
  EXPECT_TRUE(handler.calls.empty());
}

TEST(EventQueue, ARemovalThatLeavesNoObserverDropsThatPassesChangesOnly) {
  QueuePtr queue = MakeQueue();
  RecordingHandler handler;
  handler.removeAnswer = 1;
  CountingWrapper r("r");
  ASSERT_EQ(QueueText(queue.get(), 3, "dropped"), S_OK);
  ASSERT_EQ(queue->QueueRemoveObserver(3, &r), S_OK);
  ASSERT_EQ(queue->QueueConnectionStatusChange(1, nullptr), S_OK);
  EXPECT_EQ(queue->WaitForEvents(&handler, 0), 1);
  // The status was queued last yet still goes out, ahead of the removal; only the change is lost,
  // although it was queued first.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"status 1 null", "remove 3 r"}));
  EXPECT_EQ(r.references, 1);

  // A change queued later is the next pass's.
  handler.calls.clear();
  ASSERT_EQ(QueueText(queue.get(), 4, "kept"), S_OK);
  EXPECT_EQ(queue->WaitForEvents(&handler, 0), 0);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"changes 4 kept"}));
}

TEST(EventQueue, DataAndRequestsFoundBeforeTerminateAreHandledFirst) {
  DataQueue* raw = nullptr;
  QueuePtr queue = MakeQueue(&raw);
  RecordingHandler handler;
  CountingWrapper late("late");
  ASSERT_EQ(queue->SignalTerminate(), S_OK);
  raw->SetData();
  uint32_t cookie = 0;
  ASSERT_EQ(queue->QueueAddObserver(kObserver, nullptr, &cookie), S_OK);

  // Each wait serves one source: the first the data event, the second the queued add, and only the
  // third finds the terminate and returns 1.
  EXPECT_EQ(queue->WaitForEvents(&handler, 0), 0);
  EXPECT_EQ(queue->WaitForEvents(&handler, 0), 0);
  const std::string trace = clienttest::TraceOf([&] { EXPECT_EQ(queue->WaitForEvents(&handler, 0), 1); });
  EXPECT_NE(trace.find("Storage proxy signals the event thread to exit."), std::string::npos) << trace;
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"changes 4294967295 data", "add null"}));

  // Queued after the terminate: held until the queue goes, then released.
  ASSERT_EQ(queue->QueueConnectionStatusChange(0, &late), S_OK);
  EXPECT_EQ(late.references, 2);
  // Needed before the scope ends: late is declared after queue and so destroyed before it, and the
  // queue still holds a reference to release.
  queue.reset();
  EXPECT_EQ(late.references, 1);
}

TEST(EventQueue, RefusesWhatItCannotDo) {
  QueuePtr queue = MakeQueue();
  EXPECT_EQ(queue->WaitForEvents(nullptr, 0), E_POINTER);
  EXPECT_EQ(queue->QueueNotifyChanges(1, 4, nullptr), E_POINTER);
  RecordingHandler handler;
  // A null buffer is refused only with a nonzero size; an empty change is accepted and still
  // reaches the handler.
  ASSERT_EQ(queue->QueueNotifyChanges(1, 0, nullptr), S_OK);
  EXPECT_EQ(queue->WaitForEvents(&handler, 0), 0);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"changes 1 "}));
  IcfxRemoteEventHandler* notQueue = nullptr;
  EXPECT_EQ(queue->QueryInterface(IID_IcfxRemoteEventHandler, reinterpret_cast<void**>(&notQueue)), E_NOINTERFACE);
}

// Eight threads queue while the pump dispatches; every change arrives once,
// each thread's in its own order.
TEST(EventQueue, ThreadsQueueingDuringDispatchLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  QueuePtr queue = MakeQueue();

  class Counting final : public cfxtest::ChangesHandler {
   public:
    // The cookie carries the index of the queueing thread, so next[thread] is the number expected
    // from it; a lost, repeated or reordered change breaks the match.
    HRESULT HandleNotifyChanges(uint32_t thread, uint32_t size, const unsigned char* buffer) override {
      int number = 0;
      EXPECT_EQ(size, sizeof number);
      std::memcpy(&number, buffer, sizeof number);
      EXPECT_EQ(number, next[thread]) << "thread " << thread;
      next[thread] = number + 1;
      ++total;
      return S_OK;
    }
    int next[kThreads] = {};
    int total = 0;
  } handler;

  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) {
        // Passing the address of i works only because the queue copies the bytes before it
        // returns; the next turn of the loop changes them.
        ASSERT_EQ(queue->QueueNotifyChanges(t, sizeof i, reinterpret_cast<const unsigned char*>(&i)), S_OK);
      }
    });
  }
  std::atomic<bool> stop{false};
  // Joins the producers on a thread of its own so that this one can keep dispatching. Once stop is
  // true, no more changes will be queued.
  std::thread stopper([&] {
    for (std::thread& thread : threads) thread.join();
    stop = true;
  });
  while (!stop || handler.total < kThreads * kEach) {
    ASSERT_EQ(queue->WaitForEvents(&handler, 50), 0);
    // With the producers done, nobody else would signal the queue, so changes still missing from
    // the 1600 get a new wake-up here.
    if (stop && handler.total < kThreads * kEach) queue->SignalQueued();
  }
  stopper.join();
  // The loop ends only at 1600 or more, so this equality catches changes delivered twice.
  EXPECT_EQ(handler.total, kThreads * kEach);
}

}  // namespace
