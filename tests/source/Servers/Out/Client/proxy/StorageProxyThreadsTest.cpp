// The storage proxy's threads against a real cfxd: its last release on the
// caller's thread, on its pump thread (an observer letting go inside its own
// notification) and on its collector thread, for a local and a remote name,
// and as the collector wakes to connect again, each leaving no thread behind;
// and eight threads reading and committing while the collector trims a small
// reply cache and the pump applies another client's changes. Leaks show at the
// program's end (LeakSanitizer), races under scripts/tsan. CFX_THREADS_SEED
// repeats a run; CFX_LONG_TESTS runs longer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxBufferCache.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/ServiceStorage.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
constexpr uint32_t kProductNumber = 0x58C00010;
constexpr uint32_t kNoObserver = 0xFFFFFFFE;  // a commit every observer hears

// This process is a client of the service: it reads the service's settings and
// meets its named events in the service's shared directory.
std::wstring LocalUrl() { return LocalServiceUrl(RunningService::Get()); }

// The same service named as another machine: its own proxy, a TCP binding and
// a change stream with a listen thread of its own.
std::wstring RemoteUrl() {
  const ServicePorts& ports = RunningService::Get().ports();
  return L"127.0.0.2:" + std::to_wstring(ports.remote) + L"," + std::to_wstring(ports.events) + L"," +
         std::to_wstring(ports.bootstrap);
}

CcfxRpcStorageProxy* Open(const std::wstring& url) {
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
  IcfxRemoteStorage* storage = nullptr;
  EXPECT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
  return static_cast<CcfxRpcStorageProxy*>(storage);
}

template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// This process's threads: task ID → name.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> threads;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[task.path().filename().string()] = name;
  }
  return threads;
}

bool RunsThread(const std::string& name) {
  for (const auto& [task, each] : Threads())
    if (each == name) return true;
  return false;
}

// The names of the threads running now that `before` did not have. Every
// thread of the client library is named; an unnamed one (it bears the
// program's name: a sanitizer's own, started with the first thread) is not
// counted.
std::string ThreadsBeyond(const std::map<std::string, std::string>& before) {
  const std::string unnamed = Threads()[std::to_string(::getpid())];
  std::string extra;
  for (const auto& [task, name] : Threads())
    if (before.count(task) == 0 && name != unnamed) extra += name + " ";
  return extra;
}

bool OnThreadNamed(const char* name) {
  char own[16] = {};
  return pthread_getname_np(pthread_self(), own, sizeof own) == 0 && std::strcmp(own, name) == 0;
}

using clienttest::Commit;

// Devices no other case or run of this program uses.
std::vector<cfxID> NewDevices(uint32_t count) {
  static std::atomic<uint16_t> tag{0x7100};
  const uint16_t mine = tag++;
  std::vector<cfxID> ids;
  for (uint32_t n = 0; n < count; ++n) ids.push_back(GUID{0x7e000000u + n, mine, 0x4000, {0x80, 9, 1}});
  return ids;
}

Bytes Adding(const std::vector<cfxID>& ids) {
  svrtest::ChangeBuffer changes;
  for (const cfxID& id : ids) changes.Add(kDeviceClass, id);
  return changes.Bytes();
}

Bytes Modifying(const cfxID& id, uint32_t product) {
  return svrtest::ChangeBuffer().ModifyU32(kDeviceClass, id, kProductNumber, product).Bytes();
}

// Counts what it hears; `onChanges` runs first, on the pump thread. Lives on
// the test's stack, so it only pretends to count references.
class Observer final : public IcfxRemoteStorageObserver {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t, const unsigned char*) override {
    if (onChanges) onChanges();
    ++heard;
    return S_OK;
  }
  HRESULT NotifyDisconnected() override { return S_OK; }
  HRESULT NotifyConnected() override { return S_OK; }
  std::function<void()> onChanges;
  std::atomic<int> heard{0};
};

HRESULT Remove(CcfxRpcStorageProxy* proxy, uint32_t cookie) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  HRESULT result = proxy->QueueRemoveObserver(0, cookie, &monitor);
  if (monitor != nullptr) {
    result = monitor->Wait(nullptr);
    monitor->Release();
  }
  return result;
}

// Lets go of the proxy inside a collection step: removes itself, waits until
// the ended pump gave back its reference, then gives back its owner's; the
// collector's hold on it is then the last, and with it goes the proxy.
class LettingGoInAStep final : public IcfxRemoteStorageObserver2 {
 public:
  LettingGoInAStep(CcfxRpcStorageProxy* proxy, std::atomic<int>* lastOnCollector)
      : proxy_(proxy), key_(proxy->ProxyKey()), lastOnCollector_(lastOnCollector) {
    static_cast<IcfxRemoteStorage*>(proxy_)->AddRef();  // the owner's
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IcfxRemoteStorageObserver2, sizeof iid) != 0) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IcfxRemoteStorageObserver2*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) {
      const bool alive = CcfxRpcConnectionManager::IsLiveProxyForTest(key_);
      LetGo(proxy_);
      *lastOnCollector_ = alive && !CcfxRpcConnectionManager::IsLiveProxyForTest(key_) && OnThreadNamed("CfxProxyGC");
      delete this;
    }
    return left;
  }
  HRESULT NotifyChanges(uint32_t, const unsigned char*) override { return S_OK; }
  HRESULT NotifyDisconnected() override { return S_OK; }
  HRESULT NotifyConnected() override { return S_OK; }
  HRESULT ReleaseRemovedObjects() override { return S_OK; }
  HRESULT ReleaseUnusedObjects() override {
    if (cookie == kCfxServerChangesCookie || gone_.exchange(true)) return S_OK;  // not known yet, or gone
    EXPECT_EQ(Remove(proxy_, cookie), S_OK);
    EXPECT_TRUE(Eventually([] { return !RunsThread("CfxProxyPump"); })) << "the pump ends with its last observer";
    Release();  // the owner's
    return S_OK;
  }
  std::atomic<uint32_t> cookie{kCfxServerChangesCookie};

 private:
  static void LetGo(CcfxRpcStorageProxy* proxy) { static_cast<IcfxRemoteStorage*>(proxy)->Release(); }
  CcfxRpcStorageProxy* proxy_;
  std::wstring key_;
  std::atomic<int>* lastOnCollector_;
  std::atomic<uint32_t> references_{1};
  std::atomic<bool> gone_{false};
};

class StorageProxyThreads : public testing::Test {
 protected:
  void SetUp() override { cfxSetCollectorIntervalForTest(10); }
  void TearDown() override { cfxSetCollectorIntervalForTest(0); }
};

// Eight threads read (by ID, through the reply cache, and by class) and commit
// on one proxy whose collector trims a cache a quarter the size of what is read,
// while another proxy of this process commits and this one's pump applies that
// client's changes to the cache and hands them and this proxy's own commits to
// its two observers. Every call answers S_OK with whole, matching objects.
TEST_F(StorageProxyThreads, EightThreadsReadAndCommitWhileTheCollectorTrimsAndThePumpApplies) {
  CFX_REQUIRE_RUNNING_SERVICE();
  cfxSetCollectorIntervalForTest(5);
  const bool longRun = std::getenv("CFX_LONG_TESTS") != nullptr;
  const char* seedText = std::getenv("CFX_THREADS_SEED");
  const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                                            : std::random_device{}();
  std::printf("CFX_THREADS_SEED=%u\n", seed);
  constexpr int kThreads = 8;
  const int steps = longRun ? 3000 : 40;

  const std::map<std::string, std::string> before = Threads();
  CcfxRpcStorageProxy* proxy = Open(LocalUrl());
  CcfxRpcStorageProxy* other = Open(RemoteUrl());
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(other, nullptr);
  // Two each for the eight threads to change, eight for the other client.
  const std::vector<cfxID> devices = NewDevices(2 * kThreads + 8);
  const std::vector<cfxID> others(devices.end() - 8, devices.end());
  ASSERT_EQ(Commit(proxy, kNoObserver, Adding(devices)), S_OK);
  for (const cfxID& id : devices) {
    unsigned char* body = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(proxy->GetObject(0, &id, &body, &size), S_OK);
    cfxFree(body);
  }
  CcfxRpcBufferCache* cache = proxy->CacheForTest();
  uint32_t everything = 0;
  ASSERT_EQ(cache->GetCacheSize(&everything), S_OK);
  ASSERT_GT(everything, 0u);
  const uint32_t limit = everything / 4;
  ASSERT_EQ(cache->SetCacheLimit(limit), S_OK);

  // The eight commit as `committing`, which therefore hears only the other
  // client's changes; `listening` hears those and the eight's.
  Observer committing, listening;
  const uint32_t committingCookie = AddObserver(proxy, &committing);
  const uint32_t listeningCookie = AddObserver(proxy, &listening);

  std::mutex faultLock;
  std::string fault;
  std::atomic<bool> faulted{false};
  const auto report = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(faultLock);
    if (!faulted.exchange(true)) fault = what;
  };
  std::atomic<bool> othersStop{false};
  std::atomic<int> othersCommits{0};
  std::thread otherClient([&] {
    uint32_t product = 1000;
    while (!othersStop) {
      const HRESULT result = Commit(other, kNoObserver, Modifying(others[product % others.size()], product));
      ++product;
      if (result != S_OK) report("the other client's commit answered " + std::to_string(result));
      ++othersCommits;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<uint32_t> maxCacheSize{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + static_cast<uint32_t>(t));
      const auto any = [&] { return devices[random() % devices.size()]; };
      for (int step = 0; step < steps && !faulted; ++step) {
        const uint32_t choice = random() % 8;
        if (choice < 4) {
          const cfxID id = any();
          unsigned char* body = nullptr;
          uint32_t size = 0;
          const HRESULT result = proxy->GetObject(0, &id, &body, &size);
          if (result != S_OK) report("GetObject answered " + std::to_string(result));
          else if (size < 20 || std::memcmp(body + 4, &id, sizeof id) != 0) report("GetObject gave another object");
          cfxFree(body);
        } else if (choice < 7) {
          cfxID ids[2] = {any(), any()};
          while (std::memcmp(&ids[0], &ids[1], sizeof ids[0]) == 0) ids[1] = any();
          const cfxID classes[2] = {kDeviceClass, kDeviceClass};
          unsigned char* reply = nullptr;
          uint32_t size = 0;
          const HRESULT result = proxy->GetObjectsByClass(0, 2, ids, classes, &reply, &size);
          CcfxMultiObjectReplyReader reader;
          if (result != S_OK) {
            report("GetObjectsByClass answered " + std::to_string(result));
          } else if (reader.Open(2, size, reply, true) != S_OK || reader.Count() != 2) {
            report("GetObjectsByClass gave a reply out of shape");
          } else {
            for (uint32_t i = 0; i < 2; ++i) {
              const cfxReplyRecord record = reader.At(i);
              if (record.kind == cfxReplyRecordKind::kEmpty || std::memcmp(&record.id, &ids[i], sizeof ids[i]) != 0)
                report("GetObjectsByClass gave another object");
            }
          }
          cfxFree(reply);
        } else {
          const cfxID& mine = devices[2 * t + random() % 2];
          const HRESULT result = Commit(proxy, committingCookie, Modifying(mine, static_cast<uint32_t>(step)));
          if (result != S_OK) report("a commit answered " + std::to_string(result));
        }
        uint32_t size = 0;
        cache->GetCacheSize(&size);
        uint32_t seen = maxCacheSize;
        while (size > seen && !maxCacheSize.compare_exchange_weak(seen, size)) {
        }
      }
      ++finished;
    });
  }
  // A hang is reported and ends the program: the threads cannot be left behind.
  if (!Eventually([&] { return finished == kThreads; }, longRun ? 1200s : 300s)) {
    std::fprintf(stderr, "the reading and committing threads hang: %d of %d finished\n", finished.load(), kThreads);
    std::abort();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(Eventually([&] { return othersCommits > 0 && committing.heard > 0; }, 20s))
      << "the pump handed on the other client's changes";
  othersStop = true;
  otherClient.join();
  std::printf("other client's commits %d; heard: committing %d, listening %d; cache up to %u, limit %u\n",
              othersCommits.load(), committing.heard.load(), listening.heard.load(), maxCacheSize.load(), limit);
  EXPECT_EQ(fault, "") << "seed " << seed;
  EXPECT_GT(listening.heard.load(), committing.heard.load()) << "and this proxy's own commits";
  EXPECT_GT(maxCacheSize.load(), limit) << "the collector had something to trim";
  EXPECT_TRUE(Eventually([&] {
    uint32_t size = 0;
    cache->GetCacheSize(&size);
    return size <= limit;
  })) << "and trims it";

  EXPECT_EQ(Remove(proxy, committingCookie), S_OK);
  EXPECT_EQ(Remove(proxy, listeningCookie), S_OK);
  const std::wstring keys[2] = {proxy->ProxyKey(), other->ProxyKey()};
  ReleaseProxy(other);
  ReleaseProxy(proxy);
  for (const std::wstring& key : keys)
    EXPECT_TRUE(Eventually([&] { return !CcfxRpcConnectionManager::IsLiveProxyForTest(key); }));
  EXPECT_TRUE(Eventually([&] { return ThreadsBeyond(before).empty(); })) << "left: " << ThreadsBeyond(before);
}

// Each way the last reference may go. `letGo` is handed the test's reference
// and gives it up; true when the proxy's last release ran where it says.
struct LastRelease {
  const char* where;
  std::function<bool(CcfxRpcStorageProxy*)> letGo;
};

const LastRelease kLastReleases[] = {
    {"on the caller's thread, after its pump ended",
     [](CcfxRpcStorageProxy* proxy) {
       Observer a;
       const uint32_t cookie = AddObserver(proxy, &a);
       EXPECT_EQ(Commit(proxy, kNoObserver, Adding(NewDevices(1))), S_OK);
       EXPECT_TRUE(Eventually([&] { return a.heard > 0; }));
       EXPECT_EQ(Remove(proxy, cookie), S_OK);
       EXPECT_TRUE(Eventually([] { return !RunsThread("CfxProxyPump"); })) << "the last removal ends the pump";
       const std::wstring key = proxy->ProxyKey();
       ReleaseProxy(proxy);
       return !CcfxRpcConnectionManager::IsLiveProxyForTest(key);
     }},
    {"on its pump thread, an observer letting go inside its notification",
     [](CcfxRpcStorageProxy* proxy) {
       Observer a;
       const uint32_t cookie = AddObserver(proxy, &a);
       const std::wstring key = proxy->ProxyKey();
       static_cast<IcfxRemoteStorage*>(proxy)->AddRef();  // a's
       std::atomic<bool> testLetGo{false};
       std::atomic<bool> pumpHeldTheLast{false};
       a.onChanges = [&] {
         EXPECT_TRUE(Eventually([&] { return testLetGo.load(); }));
         EXPECT_EQ(Remove(proxy, cookie), S_OK) << "answered at once on the pump thread";
         ReleaseProxy(proxy);  // a's, the last but the pump's own
         pumpHeldTheLast = CcfxRpcConnectionManager::IsLiveProxyForTest(key) && OnThreadNamed("CfxProxyPump");
       };
       EXPECT_EQ(Commit(proxy, kNoObserver, Adding(NewDevices(1))), S_OK);
       ReleaseProxy(proxy);  // the test's
       testLetGo = true;
       EXPECT_TRUE(Eventually([&] { return !CcfxRpcConnectionManager::IsLiveProxyForTest(key); }));
       EXPECT_EQ(a.heard.load(), 1);
       return pumpHeldTheLast.load();
     }},
    {"on its collector thread, an observer's release inside a step",
     [](CcfxRpcStorageProxy* proxy) {
       std::atomic<int> lastOnCollector{-1};
       auto* holder = new LettingGoInAStep(proxy, &lastOnCollector);
       const std::wstring key = proxy->ProxyKey();
       holder->cookie = AddObserver(proxy, holder);
       ReleaseProxy(proxy);  // the test's; the holder's owner reference is given up in the step
       EXPECT_TRUE(Eventually([&] { return !CcfxRpcConnectionManager::IsLiveProxyForTest(key); }));
       EXPECT_TRUE(Eventually([&] { return lastOnCollector >= 0; }));
       return lastOnCollector == 1;
     }},
};

TEST_F(StorageProxyThreads, TheLastReleaseOnEveryThreadLeavesNoThreadBehind) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const std::wstring local = LocalUrl();
  ASSERT_FALSE(local.empty());
  for (const std::wstring& url : {local, RemoteUrl()}) {
    for (const LastRelease& each : kLastReleases) {
      SCOPED_TRACE(std::string(url == local ? "local name, " : "remote name, ") + each.where);
      const std::map<std::string, std::string> before = Threads();
      CcfxRpcStorageProxy* proxy = Open(url);
      ASSERT_NE(proxy, nullptr);
      EXPECT_TRUE(Eventually([] { return RunsThread("CfxProxyGC"); })) << "the first connection starts the collector";
      EXPECT_TRUE(each.letGo(proxy)) << "the last release ran elsewhere";
      EXPECT_TRUE(Eventually([&] { return ThreadsBeyond(before).empty(); })) << "left: " << ThreadsBeyond(before);
    }
  }
}

// A last release while the collector starts an attempt to connect again: the
// attempt touches the proxy only through a reference of its own, taken unless
// the proxy is already dying (ThreadSanitizer saw the attempt's first call race
// the destructor). Many rounds, since the two meet only now and then.
TEST_F(StorageProxyThreads, ALastReleaseAsTheCollectorWakesToConnectAgain) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const std::map<std::string, std::string> before = Threads();
  for (int round = 0; round < 100; ++round) {
    CcfxRpcStorageProxy* proxy = Open(LocalUrl());
    ASSERT_NE(proxy, nullptr);
    const std::wstring key = proxy->ProxyKey();
    proxy->ReconnectSoonForTest();
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    ReleaseProxy(proxy);
    EXPECT_TRUE(Eventually([&] { return !CcfxRpcConnectionManager::IsLiveProxyForTest(key); }));
  }
  EXPECT_TRUE(Eventually([&] { return ThreadsBeyond(before).empty(); })) << "left: " << ThreadsBeyond(before);
}

}  // namespace
}  // namespace outtest
