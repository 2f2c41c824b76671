// The storage proxy of this process beside other client processes of the same
// real cfxd: their commits reach this process's observers after the reply
// cache; this process's commits reach the other process and its other
// observers, never the committer; a cfxd killed under calls in flight.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEnum.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/ServiceStorage.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {
namespace {

using Bytes = std::vector<unsigned char>;
// The property the in-process modifies write: 9 in the commit test, 11 and upward in the kill
// test.
constexpr uint32_t kProductNumber = 0x58C00010;

// A failed create is only recorded, so the result may be null and callers assert on it before use.
// A proxy obtained here is given back with ReleaseProxy.
CcfxRpcStorageProxy* Open() {
  const std::wstring url = LocalServiceUrl(RunningService::Get());
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
  IcfxRemoteStorage* storage = nullptr;
  EXPECT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
  return static_cast<CcfxRpcStorageProxy*>(storage);
}

bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Widening one char at a time is enough because GUID text is plain ASCII.
cfxID Id(const char* text) {
  const std::string narrow = text;
  return cfxGuidFromString(std::wstring(narrow.begin(), narrow.end()).c_str());
}

// Looks for the ID's in-memory bytes at any offset without parsing the change list, so a hit says
// that the ID occurs, not in what role. An empty buffer gives false.
bool Holds(const unsigned char* data, size_t size, const cfxID& id) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
  return std::search(data, data + size, bytes, bytes + sizeof id) != data + size;
}

// The cache hands out a buffer the caller must free. Starting from null keeps the free harmless
// when the lookup leaves the pointer alone.
bool Cached(CcfxRpcStorageProxy* proxy, const cfxID& id) {
  unsigned char* body = nullptr;
  uint32_t size = 0;
  const bool cached = proxy->CacheForTest()->GetCachedObjectBuffer(id, &size, &body) == S_OK;
  cfxFree(body);
  return cached;
}

// Keeps every buffer it is handed; `onChanges` runs first, on the pump thread.
class Observer final : public IcfxRemoteStorageObserver {
 public:
  // The counts below are fixed and Release never reaches zero: observers are locals of a test, so
  // no reference may delete them. They have to be removed from the proxy before the test's scope
  // ends.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t size, const unsigned char* buffer) override {
    // Called without the lock, and before the buffer is stored. A test that has seen the buffer
    // through Heard can therefore rely on the callback having finished.
    if (onChanges) onChanges(size, buffer);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // A copy, so what Heard returns later does not depend on the caller's buffer.
      buffers_.emplace_back(buffer, buffer + size);
    }
    changed_.notify_all();
    return S_OK;
  }
  HRESULT NotifyDisconnected() override { return S_OK; }
  HRESULT NotifyConnected() override { return S_OK; }
  // Returns a snapshot of everything stored so far, also when the limit runs out, so callers check
  // the size themselves. With a limit of 0 it looks once and does not wait.
  std::vector<Bytes> Heard(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, limit, [&] { return buffers_.size() >= count; });
    return buffers_;
  }
  // Read on the pump thread without the lock, so set it before the observer is added.
  std::function<void(uint32_t, const unsigned char*)> onChanges;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Bytes> buffers_;
};

// Removal is queued, and the wait on the monitor makes it synchronous. The assert leaves only this
// helper when queueing fails; the calling test goes on.
void Remove(CcfxRpcStorageProxy* proxy, uint32_t cookie) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  ASSERT_EQ(proxy->QueueRemoveObserver(0, cookie, &monitor), S_OK);
  EXPECT_EQ(monitor->Wait(nullptr), S_OK);
  monitor->Release();
}

using clienttest::Commit;

// True once the client's output holds a line starting with `word`.
bool WaitForLine(const std::string& name, const std::string& word) {
  // Reads the whole output file again every 10 ms, since the client is still writing it, and gives
  // up after 60 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (ClientLines(cfxtest::ReadBytes(cfxtest::PathOf(name + ".out"))).count(word) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Another client's change: the pump brings the cache up to date before any
// observer is called, both observers hear it, and the next read brings the
// body again rather than the ID the service had sent before.
TEST(StorageProxyCrossProcess, AnotherClientsChangeRefreshesTheCacheBeforeTheObserversHearIt) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const char* const kObject = "5e7e0004-1234-4000-8001-020304050607";
  const cfxID object = Id(kObject);
  ClientRun writer = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "1"}, "first");
  ASSERT_EQ(writer.status, 0) << writer.err;
  CcfxRpcStorageProxy* proxy = Open();
  ASSERT_NE(proxy, nullptr);
  unsigned char* reply = nullptr;
  uint32_t size = 0;
  // The first read fills the cache, the second shows what the service sends once it counts the
  // body as held. Only the second size survives the loop and is checked below.
  for (int read = 0; read < 2; ++read) {
    ASSERT_EQ(proxy->GetObjectsByClass(0, 1, &object, &kDeviceClass, &reply, &size), S_OK);
    cfxFree(reply);
  }
  ASSERT_EQ(size, 20u) << "the service believes this client holds the body";
  ASSERT_TRUE(Cached(proxy, object));

  Observer first, second;
  // Three states: -1 until the callback has run, then 0 for not cached or 1 for cached. The check
  // for 0 thus also fails if the callback never ran.
  std::atomic<int> cachedWhenHeard{-1};
  first.onChanges = [&](uint32_t, const unsigned char*) { cachedWhenHeard = Cached(proxy, object) ? 1 : 0; };
  // Both observers are added before the second client runs; one added later could miss its change.
  const uint32_t firstCookie = AddObserver(proxy, &first);
  const uint32_t secondCookie = AddObserver(proxy, &second);
  writer = RunClient(CFX_OUT_CLIENT, {"localhost", "modify", kObject, "2"}, "second");
  ASSERT_EQ(writer.status, 0) << writer.err;
  EXPECT_EQ(ClientLines(writer.out)["modify"].substr(0, 10), "0x00000000") << writer.out;
  for (Observer* each : {&first, &second}) {
    const std::vector<Bytes> heard = each->Heard(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(Holds(heard[0].data(), heard[0].size(), object));
  }
  // Reading the flag here is in order: it was set before the first observer's buffer was stored,
  // and the loop above waited for that buffer.
  EXPECT_EQ(cachedWhenHeard.load(), 0) << "an observer reading at once would get the old body";

  ASSERT_EQ(proxy->GetObjectsByClass(0, 1, &object, &kDeviceClass, &reply, &size), S_OK);
  EXPECT_GT(size, 20u) << "the body is sent again";
  // The value the other process wrote with "modify", searched for as four bytes in host order
  // anywhere in the reply.
  const uint32_t two = 2;
  EXPECT_NE(std::search(reply, reply + size, reinterpret_cast<const unsigned char*>(&two),
                        reinterpret_cast<const unsigned char*>(&two) + 4),
            reply + size);
  cfxFree(reply);
  EXPECT_TRUE(Cached(proxy, object));
  // The observers are locals, so both leave the proxy before the test returns.
  Remove(proxy, firstCookie);
  Remove(proxy, secondCookie);
  ReleaseProxy(proxy);
}

// This process's commit: another process's listener and this process's other
// observer get it, the committer never does. With two observers the commit
// brings the changed bodies back into the cache; with one it does not.
TEST(StorageProxyCrossProcess, ACommitReachesTheOthersButNeverTheCommitter) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const cfxID added = Id("5e7e0005-1234-4000-8001-020304050607");
  CcfxRpcStorageProxy* proxy = Open();
  ASSERT_NE(proxy, nullptr);
  Observer committer, other;
  // The cookie names this observer as the source when it is passed to Commit, which is how the
  // proxy knows whom to leave out.
  const uint32_t committerCookie = AddObserver(proxy, &committer);
  const uint32_t otherCookie = AddObserver(proxy, &other);
  const std::string file = cfxtest::PathOf("received-by-listener");
  const int listener = StartClient(CFX_OUT_CLIENT, {"localhost", "listen", file}, "listener");
  // The commit has to wait for this line, or it could be over before the listener listens.
  const bool ready = WaitForLine("listener", "ready");
  // Without the commit the listener has nothing to receive, so it is told to end before
  // FinishClient waits for it. The assert on `ready` comes after that, so the child is collected
  // on both paths.
  if (!ready) ::kill(listener, SIGTERM);
  if (ready) {
    EXPECT_EQ(Commit(proxy, committerCookie, svrtest::ChangeBuffer().Add(kDeviceClass, added).Bytes()), S_OK);
  }
  const ClientRun run = FinishClient(listener, "listener");
  ASSERT_TRUE(ready) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string received = cfxtest::ReadBytes(file);
  EXPECT_TRUE(Holds(reinterpret_cast<const unsigned char*>(received.data()), received.size(), added));
  const std::vector<Bytes> heard = other.Heard(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(Holds(heard[0].data(), heard[0].size(), added));
  EXPECT_TRUE(Cached(proxy, added)) << "two observers: the changed body came back";

  Remove(proxy, otherCookie);  // waits for the pump, so the committer's call would have come
  EXPECT_TRUE(committer.Heard(1, std::chrono::milliseconds(0)).empty());
  // Same object, now with the committer as the only observer: the modify drops the body cached
  // above, and nothing brings it back.
  EXPECT_EQ(Commit(proxy, committerCookie,
                   svrtest::ChangeBuffer().ModifyU32(kDeviceClass, added, kProductNumber, 9).Bytes()),
            S_OK);
  EXPECT_FALSE(Cached(proxy, added)) << "one observer: the changed body is not asked for";
  // Removing the committer also waits for the pump, so the check after it needs no time limit to
  // show that the second commit was not delivered either.
  Remove(proxy, committerCookie);
  EXPECT_TRUE(committer.Heard(1, std::chrono::milliseconds(0)).empty());
  ReleaseProxy(proxy);
}

// cfxd killed while threads read, commit and walk an enumeration: every call
// ends, in S_OK or CFX_E_NOSERVER; restarted on its data, a reconnection keeps
// the cached IDs and the calls work again; back as another service, the name
// is given up and the next open makes a new proxy.
TEST(StorageProxyCrossProcess, AKilledServiceEndsEveryCallInFlight) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  // `kept` is only read, so the commits under way never drop it from the cache.
  const char* const kObject = "5e7e0006-1234-4000-8001-020304050607";
  const char* const kKept = "5e7e0007-1234-4000-8001-020304050607";
  const cfxID object = Id(kObject);
  const cfxID kept = Id(kKept);
  for (const char* each : {kObject, kKept}) {
    const ClientRun writer = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", each, "1"}, "killed-writer");
    ASSERT_EQ(writer.status, 0) << writer.err;
  }
  CcfxRpcStorageProxy* proxy = Open();
  ASSERT_NE(proxy, nullptr);
  unsigned char* reply = nullptr;
  uint32_t size = 0;
  // Puts `kept` in the cache, to be found again among the IDs noted at the disconnection.
  ASSERT_EQ(proxy->GetObjectsByClass(0, 1, &kept, &kDeviceClass, &reply, &size), S_OK);
  cfxFree(reply);
  ASSERT_TRUE(Cached(proxy, kept));

  std::atomic<bool> stop{false};
  // One sort of call and what its thread saw. `odd` holds the last result that was neither S_OK
  // nor CFX_E_NOSERVER, and S_OK means there was none. The fields are atomic because the test
  // reads them while the threads write.
  struct Kind {
    const char* name;
    std::function<HRESULT()> call;
    std::atomic<int> calls{0};
    std::atomic<HRESULT> odd{S_OK};
    std::atomic<bool> sawNoServer{false};
  };
  Kind kinds[3];
  kinds[0].name = "read";
  kinds[0].call = [&] {
    unsigned char* got = nullptr;
    uint32_t n = 0;
    const HRESULT result = proxy->GetObjectsByClass(0, 1, &object, &kDeviceClass, &got, &n);
    cfxFree(got);
    return result;
  };
  kinds[1].name = "commit";
  kinds[1].call = [&] {
    // Static, so the count runs on through the later direct calls and every commit writes a new
    // value: 11, 12 and so on.
    static std::atomic<uint32_t> product{10};
    // No observer is added in this test, so a fixed number stands where the others pass a cookie
    // from AddObserver.
    return Commit(proxy, 0xFFFFFFFE, svrtest::ChangeBuffer().ModifyU32(kDeviceClass, object, kProductNumber, ++product).Bytes());
  };
  kinds[2].name = "enumeration";
  kinds[2].call = [&] {
    cfxQuery query{};
    query.classID = kDeviceClass;
    IcfxRemoteEnum* walk = nullptr;
    HRESULT result = proxy->CreateObjectIDEnum(0, &query, &walk);
    // S_OK asks for the next batch of up to four. S_FALSE is the normal end and is returned as
    // S_OK below; an error also ends the loop and is returned as it is, after the enumeration is
    // released.
    while (result == S_OK) {
      cfxID ids[4];
      uint32_t fetched = 0;
      result = walk->Next(4, ids, &fetched);
    }
    if (walk != nullptr) walk->Release();
    return result == S_FALSE ? S_OK : result;
  };
  std::vector<std::thread> threads;
  for (Kind& kind : kinds)
    threads.emplace_back([&kind, &stop] {
      while (!stop) {
        const HRESULT result = kind.call();
        // Counted after the call has returned, so "more than 3" means at least four finished
        // calls.
        ++kind.calls;
        // The thread keeps calling after this result, so one that was between two calls at the
        // kill still meets the dead service on its next.
        if (result == CFX_E_NOSERVER) kind.sawNoServer = true;
        else if (result != S_OK) kind.odd = result;
      }
    });
  const auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Asked once more after the deadline, so a condition met during the last sleep still counts.
    return done();
  };
  EXPECT_TRUE(until([&] { return kinds[0].calls > 3 && kinds[1].calls > 3 && kinds[2].calls > 3; }));
  ASSERT_TRUE(service.kill());
  // Kept and checked only after the join, because the threads use this function's locals and must
  // end whatever the outcome.
  const bool ended = until([&] { return kinds[0].sawNoServer && kinds[1].sawNoServer && kinds[2].sawNoServer; });
  stop = true;
  for (std::thread& thread : threads) thread.join();  // a hang shows as the program's time-out
  EXPECT_TRUE(ended);
  for (Kind& kind : kinds) EXPECT_EQ(kind.odd.load(), S_OK) << kind.name;
  EXPECT_TRUE(proxy->IsDisconnected());
  // Taken after the join, when no thread can change the cache, and compared with the list after
  // the reconnection.
  const std::vector<cfxID> cachedIds = proxy->CachedIdsForTest();
  EXPECT_TRUE(std::any_of(cachedIds.begin(), cachedIds.end(), [&](const cfxID& id) { return Same(id, kept); }))
      << "the disconnection noted what the cache held";

  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  const std::wstring url = LocalServiceUrl(RunningService::Get());
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
  IcfxHandleWrapper* completion = nullptr;
  EXPECT_EQ(proxy->Reconnect(&options, &completion), S_OK);
  if (completion != nullptr) completion->Release();
  EXPECT_FALSE(proxy->IsDisconnected());
  const std::vector<cfxID> after = proxy->CachedIdsForTest();
  // With both ends given, std::equal also fails on a different length, so the IDs must match in
  // number and order.
  EXPECT_TRUE(std::equal(after.begin(), after.end(), cachedIds.begin(), cachedIds.end(), Same))
      << "the same service: cached IDs kept";
  // The threads are gone; each call runs once here, on the reconnected proxy.
  for (Kind& kind : kinds) EXPECT_EQ(kind.call(), S_OK) << kind.name;

  // Killed again and back as another service: the name is given up.
  ASSERT_TRUE(service.kill());
  EXPECT_EQ(kinds[0].call(), CFX_E_NOSERVER);
  ASSERT_TRUE(service.relaunch(true)) << service.whyNot();
  // The pointer still holds the wrapper released above. Were it not cleared, a Reconnect that sets
  // nothing would lead to a second release.
  completion = nullptr;
  EXPECT_EQ(proxy->Reconnect(&options, &completion), CFX_E_SERVERCHANGED);
  if (completion != nullptr) completion->Release();
  EXPECT_TRUE(proxy->IsDisconnected());
  EXPECT_TRUE(CcfxRpcConnectionManager::IsChangedServerProxyForTest(proxy->ProxyKey()));
  // The old proxy is still held while the new one is made, so the two addresses can differ only
  // because they are different objects, not be equal through reused memory.
  CcfxRpcStorageProxy* next = Open();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, proxy);
  EXPECT_FALSE(next->IsDisconnected());
  ReleaseProxy(next);
  ReleaseProxy(proxy);
}

}  // namespace
}  // namespace outtest
