// Client configurations of this process over the program's real cfxd: shared
// and private ones, the registry of open configurations, the connection lost
// and had back, another service in its place, and allocation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace outtest {
namespace {

// Opens client configurations against a real running service and checks their reference counts,
// registry entries, results and connection state as that service is killed, relaunched, restarted
// or replaced. The fixture makes the running service the current one before each test. A typical
// case kills the service, uses LoseConnection to make one call fail so that the loss is noticed,
// relaunches, and then calls Reconnect2 or opens again. News of the connection arrives on another
// thread, so the tests poll for it through Until. The reconnection wait and the armed allocation
// points are process-wide settings, so a test that changes them sets them again before it ends.
class ClientConfigurationService : public testing::Test {
 protected:
  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    UseService(RunningService::Get());
  }
};

// Polls every 2 ms for up to 30 s. The condition is asked once more after the loop, so one that
// comes true right at the deadline still counts. It follows that a condition already met is
// evaluated a second time, so callers must pass one that can be repeated without consuming
// anything.
bool Until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// The local change queue does not see the service go: the next call does.
void LoseConnection(CcfxClientConfiguration* c) {
  // The id is arbitrary, because the request is made only for its failure: it must find the
  // service gone. The service therefore has to be killed before this helper is called, or the
  // expected CFX_E_NOSERVER does not come.
  cfxID nobody = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  unsigned char* body = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(c->StorageForTest()->GetObject(0, &nobody, &body, &size), CFX_E_NOSERVER);
  cfxFree(body);
  // The failed call and the configuration's own state change are separate events. Callers go on to
  // check for CFX_E_DISCONNECTED or to reconnect, and without this wait they could run before the
  // configuration knew of the loss.
  EXPECT_TRUE(Until([c] { return c->IsDisconnected() == 1; })) << "the pump told the configuration";
}

// Follows one reference count through the whole test: two shared opens give 2, the stray open adds
// one that is released at once, and the two releases at the end bring it to 1 and then 0. The
// private configuration has its own count and never changes the number of registered ones.
TEST_F(ClientConfigurationService, OneSharedObjectPerUrlOneReferencePerOpenAndPrivateOnesApart) {
  const size_t before = cfxOpenConfigurationCountForTest();
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* shared = Open(&result);
  ASSERT_EQ(result, S_OK);
  ASSERT_NE(shared, nullptr);
  CcfxClientConfiguration* again = Open(&result);
  EXPECT_EQ(again, shared);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before + 1);
  // Two opens hold two references, so this extra AddRef returns 3 and the Release after it returns
  // 2. The pair only reads the count and leaves it as it was.
  EXPECT_EQ(Primary(shared)->AddRef(), 3u) << "one reference per open";
  EXPECT_EQ(Primary(shared)->Release(), 2u);

  // A private bit without its flag does not count: the shared one again.
  cfxStartupOptions stray = cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE);
  // Replacing the flags leaves the private bit in the mode field but drops the flag that makes the
  // mode field count.
  stray.flags = CFX_STARTUP_NAME;
  CcfxClientConfiguration* strayOpen = Open(&result, stray);
  EXPECT_EQ(strayOpen, shared);
  Primary(strayOpen)->Release();

  CcfxClientConfiguration* own = Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
  ASSERT_EQ(result, S_OK);
  EXPECT_NE(own, shared);
  EXPECT_FALSE(own->IsShared());
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before + 1) << "a private one is never registered";
  // Being private separates the configuration object, not the connection: both use the same
  // storage object, while their configuration ids differ.
  EXPECT_EQ(own->StorageForTest(), shared->StorageForTest()) << "one connection per server";
  cfxID a{};
  cfxID b{};
  EXPECT_EQ(Primary(own)->GetConfigurationID(&a), S_OK);
  EXPECT_EQ(Primary(shared)->GetConfigurationID(&b), S_OK);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(Primary(own)->Release(), 0u);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before + 1) << "its release leaves the registry alone";

  // The observer manager's answer comes back.
  EXPECT_EQ(Primary(shared)->AddObserver(0, cfxID{}, nullptr), E_POINTER);

  EXPECT_EQ(Primary(again)->Release(), 1u);
  EXPECT_EQ(Primary(shared)->Release(), 0u);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before) << "the last release unregisters";
  CcfxClientConfiguration* gone = nullptr;
  // The lookup by URL has to fail now that the count has reached 0; a registry entry left behind
  // would lead a later open to a configuration that no longer exists.
  EXPECT_EQ(FindOpenConfiguration(Url().c_str(), &gone), E_FAIL);
}

TEST_F(ClientConfigurationService, EightThreadsOpeningANewNameShareOneConfiguration) {
  const size_t before = cfxOpenConfigurationCountForTest();
  constexpr int kThreads = 8;
  // Both vectors get their full size before any thread starts. Each thread then writes only its
  // own element, so no lock is needed and no element moves; the results are read after the joins.
  std::vector<CcfxClientConfiguration*> opened(kThreads, nullptr);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // A simple start barrier: each thread counts itself and then spins until all eight have
      // arrived, so that the opens overlap as much as possible and really compete to register the
      // same URL.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      opened[i] = Open(&results[i]);
    });
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK);
    EXPECT_EQ(opened[i], opened[0]);
  }
  // Eight successful opens add a single registry entry, since every thread was given the same
  // object. The eight releases below are what remove it.
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before + 1);
  // The losers' own configurations are gone (a leak shows at exit); the
  // winner holds one reference per thread.
  for (CcfxClientConfiguration* each : opened)
    if (each != nullptr) Primary(each)->Release();
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before);
}

TEST_F(ClientConfigurationService, DisconnectedReconnectedAndAnotherService) {
  RunningService& service = RunningService::Get();
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* shared = Open(&result);
  ASSERT_EQ(result, S_OK);
  cfxStartupOptions privateOptions = cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE);
  CcfxClientConfiguration* own = Open(&result, privateOptions);
  ASSERT_EQ(result, S_OK);
  IcfxConfiguration6* c = Primary(own);
  // Set while connected and read back after the reconnection further down, where 7 shows that the
  // locale outlived the lost connection.
  EXPECT_EQ(c->SetLocale(7), S_OK);

  ASSERT_TRUE(service.kill());
  LoseConnection(own);
  EXPECT_TRUE(Until([shared] { return shared->IsDisconnected() == 1; })) << "both are on the connection";

  // Every marked operation refuses, whatever its arguments.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> refused = {
      {"SetLocale", [c] { return c->SetLocale(1); }},
      {"GetLocale", [c] { return c->GetLocale(nullptr); }},
      {"ReserveSpace", [c] { return c->ReserveSpace(cfxID{}, 1); }},
      {"AddObjectAsRemote", [c] { return c->AddObjectAsRemote(nullptr); }},
      {"AddIndex", [c] { return c->AddIndex(cfxID{}, 0); }},
      {"RemoveIndex", [c] { return c->RemoveIndex(cfxID{}, 0); }},
      {"UpdateIndices", [c] { return c->UpdateIndices(); }},
      {"GetStorage", [c] { return c->GetStorage(nullptr); }},
      {"SetStorage", [c] { return c->SetStorage(nullptr); }},
      {"Logon", [c] { return c->Logon(nullptr, nullptr, nullptr); }},
      {"Logoff", [c] { return c->Logoff(); }},
      {"AddConfigurationObserver", [c] { return c->AddConfigurationObserver(nullptr); }},
      {"RemoveConfigurationObserver", [c] { return c->RemoveConfigurationObserver(nullptr); }},
      {"DeployToStorage", [c] { return c->DeployToStorage(nullptr, nullptr); }},
      {"Operation49", [c] { return c->Operation49(nullptr, nullptr); }},
      {"AddObserver", [c] { return c->AddObserver(0, cfxID{}, nullptr); }},
      {"AddSynchronousObserver", [own] { return own->AddSynchronousObserver(0, cfxID{}, nullptr); }},
      {"ReleaseMonitors", [own] { return own->ReleaseMonitors(); }},
  };
  // Most of these calls pass null or zero arguments. Getting CFX_E_DISCONNECTED from them rather
  // than an argument error shows that the connection is checked before the arguments are, an order
  // a new operation should follow too.
  for (const auto& [name, call] : refused) EXPECT_EQ(call(), CFX_E_DISCONNECTED) << name;
  // What needs no connection still answers.
  wchar_t* url = nullptr;
  ASSERT_EQ(c->GetURL(&url), S_OK);
  EXPECT_EQ(std::wstring(url), Url());
  cfxFree(url);
  cfxID id{};
  EXPECT_EQ(c->GetConfigurationID(&id), S_OK);
  uint32_t version = 0;
  // Both results are accepted while the service is away; what matters here is that the call does
  // not refuse with CFX_E_DISCONNECTED.
  const HRESULT versionResult = c->GetServerVersion(&version);
  EXPECT_TRUE(versionResult == S_OK || versionResult == E_FAIL) << std::hex << versionResult;
  wchar_t* expert = nullptr;
  const HRESULT expertResult = c->GetCurrentExpert(&expert);
  EXPECT_NE(expertResult, CFX_E_DISCONNECTED);
  EXPECT_NE(expertResult, E_NOINTERFACE) << "the proxy answers the expert status";
  cfxFree(expert);
  EXPECT_EQ(c->GetCurrentExpert(nullptr), E_POINTER);

  // Starts at 7, a value that is neither true nor false, so that the 0 expected after the
  // successful reconnection must have been written by Reconnect2.
  BOOL changed = 7;
  cfxStartupOptions noName = privateOptions;
  noName.flags = CFX_STARTUP_MODE;
  // Tried while the service is still down and before the private one reconnects, so the connection
  // is lost at this point and the refusal cannot mean that there was nothing to reconnect.
  EXPECT_EQ(Primary(shared)->Reconnect2(&noName, &changed), E_FAIL) << "a shared one never reconnects for its caller";
  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  EXPECT_EQ(c->Reconnect2(&privateOptions, &changed), S_OK);
  EXPECT_EQ(changed, 0) << "the same dictionaries";
  EXPECT_EQ(own->IsDisconnected(), 0);
  // Only the private configuration called Reconnect2, yet the shared one is checked at once and
  // without polling. Reconnect2 must therefore not return before the other configurations on the
  // connection have been told.
  EXPECT_EQ(shared->IsDisconnected(), 0) << "told before the reconnection completed";
  cfxLocale locale = 0;
  EXPECT_EQ(c->GetLocale(&locale), S_OK);
  EXPECT_EQ(locale, 7u);
  EXPECT_EQ(c->Reconnect2(&privateOptions, &changed), S_FALSE) << "nothing to reconnect";
  // An offline name that cannot become part of file and event names is
  // refused before anything changes.
  const auto urlNow = [c] {
    wchar_t* text = nullptr;
    std::wstring now = c->GetURL(&text) == S_OK ? text : L"?";
    cfxFree(text);
    return now;
  };
  cfxStartupOptions offline = cfxShortStartupOptions(L"localhost:1:CFXOFFLINESTORAGE=a.b", CFX_MODE_PRIVATE);
  // The configuration is connected at this point, so the refusal has to come from checking the
  // name. The URL read afterwards shows that nothing had been replaced by then.
  EXPECT_EQ(c->Reconnect2(&offline, &changed), E_INVALIDARG);
  EXPECT_EQ(urlNow(), Url());

  // Back as another service: the private one's reconnection is refused, and a
  // new open gets a connection of its own.
  ASSERT_TRUE(service.kill());
  LoseConnection(own);
  ASSERT_TRUE(service.relaunch(true)) << service.whyNot();
  EXPECT_EQ(c->Reconnect2(&privateOptions, &changed), CFX_E_SERVERCHANGED);
  // The refused reconnection leaves the configuration disconnected and still releasable. The open
  // that follows uses the same options and succeeds, but on a different storage object, so the old
  // connection is not reused for the new service.
  EXPECT_EQ(own->IsDisconnected(), 1);
  CcfxClientConfiguration* next = Open(&result, privateOptions);
  ASSERT_EQ(result, S_OK);
  EXPECT_NE(next->StorageForTest(), own->StorageForTest());
  EXPECT_EQ(next->IsDisconnected(), 0);
  Primary(next)->Release();
  Primary(own)->Release();
  Primary(shared)->Release();
}

// Back on the same data with one more data dictionary: the reconnection says
// the dictionaries changed, and every configuration on the connection sees the
// new one.
TEST_F(ClientConfigurationService, BackWithOneMoreDictionaryTheReconnectionSaysChanged) {
  RunningService& service = RunningService::Get();
  const cfxID added = {0x5c4e0001, 0x0d1c, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* shared = Open(&result);
  ASSERT_EQ(result, S_OK);
  cfxStartupOptions privateOptions = cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE);
  CcfxClientConfiguration* own = Open(&result, privateOptions);
  ASSERT_EQ(result, S_OK);
  uint32_t value = 0;
  // Gives the starting point for the later check: the same id must fail here and succeed after the
  // relaunch, otherwise the success would say nothing about the added dictionary.
  ASSERT_EQ(own->GetDictionaryDependencyValue(added, &value), E_FAIL) << "not installed yet";

  ASSERT_TRUE(service.kill());
  LoseConnection(own);
  EXPECT_TRUE(Until([shared] { return shared->IsDisconnected() == 1; }));
  // Installed between the kill and the relaunch, so the service that comes back starts with the
  // dictionary in place and the client can learn of it only through the reconnection.
  ASSERT_TRUE(service.installDictionary(CFX_EXTRA_DICTIONARY_LIBRARY, "{5C4E0001-0D1C-4000-8000-000000000000}"));
  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  BOOL changed = 7;
  EXPECT_EQ(Primary(own)->Reconnect2(&privateOptions, &changed), S_OK);
  EXPECT_EQ(changed, 1);
  // Only the private configuration reconnected, so finding the new dictionary in the shared one as
  // well shows that the news of the reconnection refreshed it too.
  for (CcfxClientConfiguration* each : {own, shared}) {
    EXPECT_EQ(each->IsDisconnected(), 0);
    EXPECT_EQ(each->GetDictionaryDependencyValue(added, &value), S_OK) << "its snapshot was taken again";
    cfxLocale locale = 0;
    EXPECT_EQ(Primary(each)->GetLocale(&locale), S_OK) << "it answers again";
  }
  Primary(own)->Release();
  Primary(shared)->Release();
}

// A shared open that finds the connection lost reconnects it, and the others
// on it are told.
TEST_F(ClientConfigurationService, AnOpenOverALostConnectionReconnectsItForEveryone) {
  RunningService& service = RunningService::Get();
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* own = Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
  ASSERT_EQ(result, S_OK);
  ASSERT_TRUE(service.kill());
  LoseConnection(own);
  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  // Nobody calls Reconnect2 in this test. The open itself must bring the lost connection back, and
  // the private configuration is expected to be connected as soon as the open returns, on the same
  // storage object.
  CcfxClientConfiguration* shared = Open(&result);
  EXPECT_EQ(result, S_OK);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->IsDisconnected(), 0);
  EXPECT_EQ(own->IsDisconnected(), 0);
  EXPECT_EQ(shared->StorageForTest(), own->StorageForTest());
  Primary(shared)->Release();
  Primary(own)->Release();
}

// An observer of the connection itself, called on the pump thread before the
// configurations opened after it: it can hold the pump, or let a
// configuration go there.
class PumpObserver final : public IcfxRemoteStorageObserver {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are constants because the observer lives on the test's stack and is not owned by
  // its references. It must therefore be taken off the connection before it goes out of scope.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t, const unsigned char*) override { return S_OK; }
  HRESULT NotifyDisconnected() override { return S_OK; }
  HRESULT NotifyConnected() override {
    // The exchange hands the pointer over once, so a second notification finds null and does not
    // release again. The release happens before the hold below, so it is done even while the pump
    // is being held.
    if (CcfxClientConfiguration* last = toRelease.exchange(nullptr)) releasedOnPump = Primary(last)->Release();
    std::unique_lock<std::mutex> guard(lock);
    // Returns at once unless holdPump is set. The wait gives up the lock while it sleeps, so Let
    // can take it, and the 30 s limit keeps a failed test from blocking the pump for good.
    held.wait_for(guard, std::chrono::seconds(30), [this] { return !holdPump; });
    return S_OK;
  }
  void Let() {
    {
      // The flag changes under the same lock the waiter uses to test it. Otherwise the change and
      // its notification could fall between that test and the sleep, and the waiter would sleep on
      // until its time ran out.
      std::lock_guard<std::mutex> guard(lock);
      holdPump = false;
    }
    held.notify_all();
  }
  std::atomic<CcfxClientConfiguration*> toRelease{nullptr};
  // Starts at 99 so that a release that never happened cannot be taken for one that returned 0,
  // the value expected when the last reference goes.
  std::atomic<uint32_t> releasedOnPump{99};
  std::mutex lock;
  std::condition_variable held;
  bool holdPump = false;

  uint32_t cookie = 0;
};

// Adding is queued, so the helper waits on the monitor until it is done. The cookie that Wait
// fills in is kept in the observer, because RemoveFromConnection needs it later. The wait also
// fixes the order: configurations opened after this returns come behind the observer.
void AddToConnection(IcfxRemoteStorage* storage, PumpObserver* observer) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  ASSERT_EQ(storage->QueueAddObserver(0, observer, &monitor), S_OK);
  EXPECT_EQ(monitor->Wait(&observer->cookie), S_OK);
  monitor->Release();
}

void RemoveFromConnection(IcfxRemoteStorage* storage, PumpObserver* observer) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  ASSERT_EQ(storage->QueueRemoveObserver(0, observer->cookie, &monitor), S_OK);
  // Waiting for the removal matters more than its result: the observer may be destroyed once this
  // helper returns, so the connection must have finished with it by then.
  EXPECT_EQ(monitor->Wait(nullptr), S_OK);
  monitor->Release();
}

// A reconnection whose news the pump cannot deliver in time fails rather than
// wait for ever; a configuration let go on the pump thread leaves the
// connection's list before it goes.
TEST_F(ClientConfigurationService, TheReconnectionWaitIsBoundedAndALastReleaseOnThePumpLeavesTheListFirst) {
  RunningService& service = RunningService::Get();
  cfxStartupOptions privateOptions = cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE);
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* own = Open(&result, privateOptions);
  ASSERT_EQ(result, S_OK);
  IcfxRemoteStorage* storage = own->StorageForTest();
  // The test keeps its own reference to the connection, so the pointer stays valid for the
  // observer's removal whatever becomes of the configurations.
  storage->AddRef();
  PumpObserver pump;
  AddToConnection(storage, &pump);
  // Opened after the observer was added, as is the next one, so both come behind it in the order
  // of notification. The first is let go inside the observer's callback, and the second shows
  // whether the pump has got past it.
  CcfxClientConfiguration* doomed = Open(&result, privateOptions);
  ASSERT_EQ(result, S_OK);
  CcfxClientConfiguration* late = Open(&result, privateOptions);
  ASSERT_EQ(result, S_OK);

  ASSERT_TRUE(service.kill());
  LoseConnection(own);
  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  // This hands the test's only reference to the observer, which releases it on the pump thread;
  // the test must not release it again. It has to be set before Reconnect2, which sets off the
  // notification.
  pump.toRelease = doomed;
  {
    std::lock_guard<std::mutex> guard(pump.lock);
    pump.holdPump = true;
  }
  // This limit must run out well before the observer's own 30 s hold does; otherwise the pump
  // would go on by itself and the reconnection could succeed.
  CcfxClientConfiguration::SetReconnectWaitForTest(300);
  BOOL changed = 0;
  const uint32_t runOut = CcfxClientConfiguration::ReconnectWaitsRunOutForTest();
  EXPECT_EQ(Primary(own)->Reconnect2(&privateOptions, &changed), CFX_E_RECONNECTFAILED);
  EXPECT_EQ(CcfxClientConfiguration::ReconnectWaitsRunOutForTest(), runOut + 1);
  // The setting is static and would outlast this test, so it is set to 0 again as soon as the
  // bounded wait has been checked.
  CcfxClientConfiguration::SetReconnectWaitForTest(0);
  EXPECT_EQ(late->IsDisconnected(), 1) << "the pump is held before it";
  pump.Let();
  EXPECT_TRUE(Until([late] { return late->IsDisconnected() == 0; })) << "told once the pump went on";
  // Read only after the later configuration was told. The observer releases before it lets the
  // pump go on, so the value has been stored by then, and 0 means that the last reference went
  // there.
  EXPECT_EQ(pump.releasedOnPump.load(), 0u);
  Primary(late)->Release();

  RemoveFromConnection(storage, &pump);
  storage->Release();
  Primary(own)->Release();
}

// Eight threads open shared and private configurations, use them, reconnect
// the private ones and let them go, while the service ends and comes back.
// Every wait of the configurations has a bound: a hang is a failure, and so
// is a reconnection whose news never came (its wait shortened here so that it
// costs seconds, not the call time-out).
TEST_F(ClientConfigurationService, ThreadsOpeningReleasingAndReconnectingWhileTheServiceRestarts) {
  RunningService& service = RunningService::Get();
  const size_t before = cfxOpenConfigurationCountForTest();
  // Set before any thread starts, and set to 0 again only after all have been joined, so every
  // reconnection in the test runs with the same limit.
  CcfxClientConfiguration::SetReconnectWaitForTest(5000);
  const uint32_t runOut = CcfxClientConfiguration::ReconnectWaitsRunOutForTest();
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::atomic<HRESULT> odd{S_OK};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Even-numbered threads open shared configurations and odd-numbered ones private, which
      // gives four of each competing over one connection.
      cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), i % 2 == 0 ? 0 : CFX_MODE_PRIVATE);
      while (!stop) {
        HRESULT result = E_FAIL;
        CcfxClientConfiguration* c = Open(&result, options);
        if (c == nullptr) continue;  // the service is away
        ++opened;
        wchar_t* url = nullptr;
        if (Primary(c)->GetURL(&url) != S_OK) odd = E_UNEXPECTED;
        cfxFree(url);
        c->IsDisconnected();
        if (!c->IsShared()) {
          BOOL changed = 0;
          result = Primary(c)->Reconnect2(&options, &changed);
          // S_FALSE is ordinary here, since another thread may already have brought the connection
          // back, and so is a failed reconnection while the service is away. Anything else is
          // stored for the main thread to check after the joins; a later oddity replaces an
          // earlier one.
          if (result != S_OK && result != S_FALSE && result != CFX_E_RECONNECTFAILED) odd = result;
        }
        Primary(c)->Release();
      }
    });
  for (int round = 0; round < 2; ++round) {
    // Each round waits for more than eight further opens before it restarts the service. With 20
    // seen, for example, it goes on at 29, so the threads are known to be at work when the
    // connection is lost.
    const int seen = opened;
    EXPECT_TRUE(Until([&] { return opened > seen + kThreads; }));
    ASSERT_TRUE(service.restart(false)) << service.whyNot();
  }
  const int seen = opened;
  EXPECT_TRUE(Until([&] { return opened > seen + kThreads; })) << "opens go on after the restarts";
  stop = true;
  for (std::thread& thread : threads) thread.join();
  CcfxClientConfiguration::SetReconnectWaitForTest(0);
  // Compared with the count taken at the start because the counter is static and the test before
  // this one runs out a wait on purpose.
  EXPECT_EQ(CcfxClientConfiguration::ReconnectWaitsRunOutForTest(), runOut) << "every reconnection was told";
  EXPECT_EQ(odd.load(), S_OK) << std::hex << odd.load();
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before);
}

// The lines of a source's allocation test points.
std::vector<int> TestPointLines(const char* path) {
  // Reads the source text itself and counts lines from 1, so the file must be the one that was
  // built or the numbers will not match its test points. A file that cannot be opened gives an
  // empty list, which the minimum number of failures in the test below would catch.
  std::ifstream source(path);
  std::vector<int> lines;
  std::string line;
  for (int number = 1; std::getline(source, line); ++number)
    if (line.find("CFX_TEST_POINT_NT()") != std::string::npos) lines.push_back(number);
  return lines;
}

TEST_F(ClientConfigurationService, EachAllocationFailureIsReportedAndLeavesNothingRegistered) {
  const size_t before = cfxOpenConfigurationCountForTest();
  // The result is dropped: this clears a report left from earlier, so that the checks below see
  // only those their own failures cause.
  stubtest::TakeLockdown();
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  // Both names are supplied so that an open also has to copy them, which brings their allocations
  // within reach of the loop.
  options.flags |= CFX_STARTUP_USERNAME | CFX_STARTUP_CLIENTNAME;
  options.userName = const_cast<wchar_t*>(L"user");
  options.clientName = const_cast<wchar_t*>(L"client");
  const std::vector<int> lines = TestPointLines(CFX_CONFIGURATION_SOURCE);
  int failed = 0;
  for (const int line : lines) {
    const std::string point = "CcfxClientConfiguration.cpp\"" + std::to_string(line);
    SCOPED_TRACE(point);
    stubtest::ResetReached();
    stubtest::ArmPointsOf(point);
    HRESULT result = S_OK;
    CcfxClientConfiguration* c = Open(&result, options);
    const bool reached = stubtest::ReachedIn(point) != 0;
    stubtest::ArmPointsOf("");
    // A test point that an open does not pass proves nothing, so it is skipped and not counted,
    // and the configuration that opened normally is released so that the registry count stays
    // level.
    if (!reached) {
      if (c != nullptr) Primary(c)->Release();
      continue;
    }
    ++failed;
    EXPECT_EQ(result, E_OUTOFMEMORY);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(stubtest::TakeLockdown()) << "reported";
    EXPECT_EQ(cfxOpenConfigurationCountForTest(), before);
  }
  EXPECT_GE(failed, 4) << "at least the change list, the two names and the URL";

  // The observer manager's.
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* c = Open(&result);
  ASSERT_EQ(result, S_OK);
  stubtest::ArmPointsOf("CcfxClientConfiguration.cpp");
  // The first test makes this same call with a null observer and gets E_POINTER. Here the
  // allocation fails first, so the manager is created before the observer argument is looked at.
  EXPECT_EQ(Primary(c)->AddObserver(0, cfxID{}, nullptr), E_OUTOFMEMORY);
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  Primary(c)->Release();

  // A reconnection to another URL that cannot copy it keeps the old one.
  CcfxClientConfiguration* own = Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
  ASSERT_EQ(result, S_OK);
  cfxStartupOptions elsewhere = cfxShortStartupOptions(L"127.0.0.1:1", CFX_MODE_PRIVATE);
  BOOL changed = 0;
  stubtest::ArmPointsOf("CcfxClientConfigurationConnection.cpp");
  // The copy of the new URL has to be made before the old connection is given up. The checks below
  // depend on that order: the old URL is still reported and the configuration is still connected.
  EXPECT_EQ(Primary(own)->Reconnect2(&elsewhere, &changed), E_OUTOFMEMORY);
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  wchar_t* url = nullptr;
  ASSERT_EQ(Primary(own)->GetURL(&url), S_OK);
  EXPECT_EQ(std::wstring(url), Url());
  cfxFree(url);
  EXPECT_EQ(own->IsDisconnected(), 0);
  Primary(own)->Release();
}

}  // namespace
}  // namespace outtest
