// Each allocation site a remote queue reaches, from its creation to its
// messages, failed in turn: the failure is reported with the operation's
// signature, a creation that fails leaves nothing behind, and a listen thread
// that fails ends its stream after what came whole and tells the handler, so
// no message is ever handed over in part and the proxy hears of the loss.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/cfxRpcRemoteEventQueue.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Client/proxy/ChangeStreamPeer.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"

namespace {

std::mutex g_lock;
bool g_recording = false;
std::vector<std::string> g_points;  // reached while recording, each once, in order
std::string g_armed;                // acts once, when next reached

bool OfTheQueue(const std::string& name) {
  for (const char* file : {"/cfxRpcRemoteEventQueue.cpp", "/CcfxRpcChangesListener.cpp", "/cfxChangeStream.cpp",
                           "/cfxRpcEventQueueBase.cpp"})
    if (name.find(std::string("source/Servers/Out/Client/proxy") + file) != std::string::npos) return true;
  return false;
}

}  // namespace

// In front of the utility library's hook, for the queue's own points only.
extern "C" int32_t cfxTestHook(const char* name) {
  using Hook = int32_t (*)(const char*);
  static const Hook next = reinterpret_cast<Hook>(::dlsym(RTLD_NEXT, "cfxTestHook"));
  if (name != nullptr && OfTheQueue(name)) {
    const std::lock_guard<std::mutex> hold(g_lock);
    if (g_recording && std::find(g_points.begin(), g_points.end(), name) == g_points.end()) g_points.push_back(name);
    if (g_armed == name) {
      g_armed.clear();
      if (std::string(name).rfind("TestHookNT", 0) == 0) return 1;
      throw std::bad_alloc();
    }
  }
  return next != nullptr ? next(name) : 0;
}

namespace {

using cfxtest::Frame;
using cfxtest::RawPort;

class RecordingHandler final : public cfxtest::ChangesHandler {
 public:
  HRESULT HandleNotifyChanges(uint32_t, uint32_t byteCount, const unsigned char* buffer) override {
    calls.emplace_back(reinterpret_cast<const char*>(buffer), byteCount);
    return S_OK;
  }
  HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper*) override {
    calls.push_back("status " + std::to_string(connected));
    return S_OK;
  }
  std::vector<std::string> calls;
};

struct Outcome {
  HRESULT created = S_OK;
  bool leftBehind = false;  // a failed creation that still handed out a queue
  std::vector<std::string> calls;
};

// Creates a queue, lets the service send two messages and then close, and
// passes until both came or the stream's end was told (10 s at most).
Outcome RunQueue() {
  Outcome outcome;
  RawPort service;
  IcfxRemoteEventQueue* queue = nullptr;
  const std::wstring url = L"127.0.0.1:51700," + std::to_wstring(service.Port());
  outcome.created = CcfxRpcRemoteEventQueue::Create(L"{c1}", url.c_str(), &queue);
  if (FAILED(outcome.created)) {
    outcome.leftBehind = queue != nullptr;
    return outcome;
  }
  service.Hello(14);
  service.Write(Frame("one") + Frame("two"));
  service.Close();
  RecordingHandler handler;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         (handler.calls.empty() || handler.calls.back() != "status 0"))
    queue->WaitForEvents(&handler, 100);
  queue->Release();
  outcome.calls = handler.calls;
  return outcome;
}

TEST(RemoteQueueFailure, EachAllocationSiteFailsCleanly) {
  cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_recording = true;
    g_points.clear();
  }
  const Outcome normal = RunQueue();
  std::vector<std::string> points;
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_recording = false;
    points = g_points;
  }
  ASSERT_EQ(normal.created, S_OK);
  ASSERT_EQ(normal.calls, (std::vector<std::string>{"one", "two", "status 0"}));
  for (const char* file : {"cfxRpcRemoteEventQueue.cpp", "CcfxRpcChangesListener.cpp", "cfxChangeStream.cpp"})
    EXPECT_TRUE(std::any_of(points.begin(), points.end(),
                            [file](const std::string& p) { return p.find(file) != std::string::npos; }))
        << file << " has a point that was never reached";

  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      g_armed = point;
    }
    testing::internal::CaptureStderr();
    const Outcome failed = RunQueue();
    const std::string trace = testing::internal::GetCapturedStderr();
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      EXPECT_TRUE(g_armed.empty()) << "the point was not reached again";
      g_armed.clear();
    }
    EXPECT_NE(trace.find("Memory allocation failure in HRESULT CcfxRpcRemoteEventQueue::"), std::string::npos)
        << trace;
    if (failed.created != S_OK) {
      EXPECT_EQ(failed.created, E_OUTOFMEMORY);
      EXPECT_FALSE(failed.leftBehind);
    } else {
      // The listen thread failed: what came whole, then the loss, never a part.
      EXPECT_EQ(failed.calls.back(), "status 0");
      const std::vector<std::string> messages(failed.calls.begin(), failed.calls.end() - 1);
      const std::vector<std::string> all = {"one", "two"};
      EXPECT_TRUE(messages.size() < 2 && std::equal(messages.begin(), messages.end(), all.begin()));
    }
  }
  cfTraceShutdown();
}

}  // namespace
