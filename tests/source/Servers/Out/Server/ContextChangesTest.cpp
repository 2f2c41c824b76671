// Changes through a context on the real configuration: commits with their
// replies and notifications, refusals, grouped users, expert runs, client
// transactions, import and export.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' count of the bytes their allocator has handed out and not
// taken back (their runtimes export it; GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace svrtest {
namespace {

struct CommitReply {
  HRESULT result = E_UNEXPECTED;
  std::vector<unsigned char> server;
  uint32_t changeNumber = 0;
  uint32_t changedCount = 0;
  std::vector<Record> changed;
};

CommitReply Commit(CcfxRpcContext& context, uint32_t user, const std::vector<unsigned char>& list,
                   bool returnChanged = true) {
  CommitReply reply;
  unsigned char* server = nullptr;
  uint32_t serverSize = 0;
  unsigned char* changed = nullptr;
  uint32_t changedSize = 0;
  reply.result = context.CommitChanges(user, static_cast<uint32_t>(list.size()), list.data(), &server, &serverSize,
                                       &reply.changeNumber, returnChanged ? 1 : 0, &reply.changedCount, &changed,
                                       &changedSize);
  if (server != nullptr) reply.server.assign(server, server + serverSize);
  std::free(server);
  reply.changed = ReadReply(reply.changedCount, changed, changedSize);
  return reply;
}

// What each of the cookies was to be sent since `before`, once every
// notification queued so far has been dispatched.
std::vector<uint64_t> SentSince(const std::vector<int32_t>& cookies, const std::vector<uint64_t>& before) {
  CcfxRpcContextManager& manager = *CcfxRpcContextManager::Instance();
  EXPECT_TRUE(WaitUntil([&] { return manager.Drained(); }));
  std::vector<uint64_t> sent;
  for (size_t i = 0; i < cookies.size(); ++i) sent.push_back(manager.NotificationsFor(cookies[i]) - before[i]);
  return sent;
}

std::vector<uint64_t> Counts(const std::vector<int32_t>& cookies) {
  std::vector<uint64_t> n;
  for (int32_t c : cookies) n.push_back(CcfxRpcContextManager::Instance()->NotificationsFor(c));
  return n;
}

TEST(ContextChanges, ACommitRepliesWithItsObjectsAndReachesEveryOtherClientOnce) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const std::vector<int32_t> cookies = {Connect(L"{a}"), Connect(L"{b}"), Connect(L"{c}")};
    auto a = ContextOf(cookies[0]);
    auto b = ContextOf(cookies[1]);
    const uint32_t userA = User(*a), userB = User(*b, 2);
    std::vector<uint64_t> before = Counts(cookies);

    const CommitReply made = Commit(*a, userA, ChangeBuffer().Add(kDeviceClass, NewId(1)).Add(kDeviceClass, NewId(2)).Bytes());
    ASSERT_EQ(made.result, S_OK);
    EXPECT_TRUE(made.server.empty()) << "no expert added anything";
    ASSERT_EQ(made.changedCount, 2u);
    EXPECT_FALSE(made.changed[0].idOnly);
    EXPECT_TRUE(a->HasSent(NewId(1)) && a->HasSent(NewId(2)));
    EXPECT_EQ(SentSince(cookies, before), (std::vector<uint64_t>{0, 1, 1})) << "the originator hears nothing";

    // B changes an object A holds: A drops it at the dispatch.
    before = Counts(cookies);
    const CommitReply modified = Commit(*b, userB, ChangeBuffer().ModifyU32(kDeviceClass, NewId(1), kProductNumber, 7).Bytes());
    ASSERT_EQ(modified.result, S_OK);
    EXPECT_EQ(modified.changedCount, 0u);
    EXPECT_EQ(SentSince(cookies, before), (std::vector<uint64_t>{1, 0, 1}));
    EXPECT_FALSE(a->HasSent(NewId(1)));
    EXPECT_TRUE(a->HasSent(NewId(2)));

    // A change the configuration makes itself reaches every client once.
    before = Counts(cookies);
    MakeDevice(a->GetConfiguration(), 3);
    // The configuration may hand its list over on a thread of its own.
    EXPECT_TRUE(WaitUntil([&] { return SentSince(cookies, before) == std::vector<uint64_t>{1, 1, 1}; }));
    EXPECT_EQ(SentSince(cookies, before), (std::vector<uint64_t>{1, 1, 1})) << "once each, never more";
  });
}

TEST(ContextChanges, RefusalsDoNothingQueueNothingAndSaySo) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const std::vector<int32_t> cookies = {Connect(L"{a}"), Connect(L"{b}")};
    auto a = ContextOf(cookies[0]);
    const uint32_t user = User(*a);
    const std::vector<uint64_t> before = Counts(cookies);

    // A user the context does not know: the client must keep its changes.
    const CommitReply unknown = Commit(*a, 42, ChangeBuffer().Add(kDeviceClass, NewId(1)).Bytes());
    EXPECT_EQ(unknown.result, E_FAIL);
    IcfxObject* none = nullptr;
    EXPECT_EQ(a->GetConfiguration()->GetObject(NewId(1), &none), CFX_E_NOOBJECT);
    unsigned char* buffer = nullptr;
    uint32_t size = 0, number = 0;
    cfxID all{};
    EXPECT_EQ(a->RunResourceExperts(42, 1, &all, 0, nullptr, &buffer, &size, &number), E_FAIL);
    EXPECT_EQ(a->ImportFromFile(42, L"/nonexistent", &buffer, &size, &number), E_FAIL);

    // A list the configuration refuses comes back as the client's list.
    const std::vector<unsigned char> bad = ChangeBuffer().ModifyU32(kDeviceClass, NewId(9), kProductNumber, 1).Bytes();
    const CommitReply refused = Commit(*a, user, bad);
    EXPECT_TRUE(FAILED(refused.result));
    EXPECT_FALSE(refused.server.empty()) << "the client's list comes back";
    EXPECT_EQ(refused.changedCount, 0u);

    // A stream that is not a list.
    const std::vector<unsigned char> garbage = {9, 9, 9};
    EXPECT_TRUE(FAILED(Commit(*a, user, garbage).result));
    EXPECT_EQ(SentSince(cookies, before), (std::vector<uint64_t>{0, 0})) << "nothing was queued";

    // An expert run with nothing to do: no reply, nothing queued.
    EXPECT_TRUE(SUCCEEDED(a->RunResourceExperts(user, 1, &all, 0, nullptr, &buffer, &size, &number)));
    EXPECT_EQ(size, 0u);
  });
}

TEST(ContextChanges, AGroupedUsersCommitCarriesItsGroupsNextChangeNumber) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto a = ContextOf(Connect(L"{a}"));
    const uint32_t user = User(*a, 1, L"group", kCfxUserGrouped);
    BOOL granted = 0;
    uint32_t last = 0;
    ASSERT_EQ(a->IsClientTransactionAvailable(L"group", 10, 20, &granted, &last), S_OK);
    ASSERT_EQ(granted, 1);
    const CommitReply first = Commit(*a, user, ChangeBuffer().Add(kDeviceClass, NewId(1)).Bytes());
    ASSERT_EQ(first.result, S_OK);
    const CommitReply second = Commit(*a, user, ChangeBuffer().Add(kDeviceClass, NewId(2)).Bytes());
    ASSERT_EQ(second.result, S_OK);
    EXPECT_EQ(second.changeNumber, first.changeNumber + 1);
    uint32_t count = 0;
    EXPECT_EQ(a->GetClientTransactionCount(L"group", &count), S_OK);
    EXPECT_EQ(count, second.changeNumber);
    EXPECT_EQ(a->EndClientTransaction(L"group", 10, 20), S_OK);
  });
}

TEST(ContextChanges, AContextEndsOnlyTheTransactionsItWasGrantedAndThoseWhenItGoes) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t cookieA = Connect(L"{a}");
    auto a = ContextOf(cookieA);
    auto b = ContextOf(Connect(L"{b}"));
    BOOL granted = 0;
    uint32_t last = 0;
    ASSERT_EQ(a->IsClientTransactionAvailable(L"group", 10, 20, &granted, &last), S_OK);
    ASSERT_EQ(granted, 1);
    EXPECT_EQ(b->EndClientTransaction(L"group", 10, 20), S_FALSE) << "not B's to end";
    granted = 1;
    ASSERT_TRUE(SUCCEEDED(b->IsClientTransactionAvailable(L"group", 11, 21, &granted, &last)));
    EXPECT_EQ(granted, 0) << "still held by A";
    a.reset();
    ASSERT_EQ(manager->DestroyServerContext(cookieA), S_OK);
    ASSERT_TRUE(SUCCEEDED(b->IsClientTransactionAvailable(L"group", 11, 21, &granted, &last)));
    EXPECT_EQ(granted, 1) << "A's disconnection ended its transaction";
    EXPECT_EQ(b->EndClientTransaction(L"group", 11, 21), S_OK);
  });
}

// What a context registers is bounded, and a group's record in the
// configuration goes with the last context that used it.
TEST(ContextChanges, RegistrationsAreBoundedAndEndWithTheirContext) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t cookieA = Connect(L"{a}");
    auto a = ContextOf(cookieA);
    auto b = ContextOf(Connect(L"{b}"));
    const std::wstring tooLong(kCfxMaxRegisteredName + 1, L'n');
    uint32_t cookie = 0;
    cfxID id{};
    EXPECT_EQ(a->RegisterUser(id, tooLong.c_str(), L"", 0, &cookie), E_INVALIDARG);
    EXPECT_EQ(a->RegisterUser(id, L"user", tooLong.c_str(), kCfxUserGrouped, &cookie), E_INVALIDARG);
    for (uint32_t i = 0; i < kCfxMaxUsersPerContext; ++i) User(*a, static_cast<int>(i) + 1);
    id.Data1 = kCfxMaxUsersPerContext + 1;
    EXPECT_EQ(a->RegisterUser(id, L"user", L"", 0, &cookie), CFX_E_SERVERBUSY);
    id.Data1 = 1;
    EXPECT_EQ(a->RegisterUser(id, L"user", L"", 0, &cookie), S_OK) << "a user already registered";

    BOOL granted = 0;
    uint32_t last = 0;
    EXPECT_EQ(a->IsClientTransactionAvailable(tooLong.c_str(), 10, 20, &granted, &last), E_INVALIDARG);
    // "shared" is used by B too; the others by A alone.
    User(*b, 1, L"shared", kCfxUserGrouped);
    for (uint32_t i = 0; i < kCfxMaxGroupsPerContext; ++i) {
      const std::wstring group = i == 0 ? L"shared" : L"group-" + std::to_wstring(i);
      ASSERT_EQ(a->IsClientTransactionAvailable(group.c_str(), 10, 20, &granted, &last), S_OK);
      ASSERT_EQ(granted, 1);
      uint32_t level = 0;
      ASSERT_EQ(a->AddClientTransactionLevel(group.c_str(), &level), S_OK);
      ASSERT_EQ(a->EndClientTransaction(group.c_str(), 10, 20), S_OK);
    }
    EXPECT_EQ(a->IsClientTransactionAvailable(L"one-too-many", 10, 20, &granted, &last), CFX_E_SERVERBUSY);
    uint32_t count = 0;
    EXPECT_EQ(b->GetClientTransactionCount(L"one-too-many", &count), S_FALSE) << "no record was made for it";
    EXPECT_EQ(b->GetClientTransactionCount(L"group-1", &count), S_OK);

    a.reset();
    ASSERT_EQ(manager->DestroyServerContext(cookieA), S_OK);
    EXPECT_EQ(b->GetClientTransactionCount(L"group-1", &count), S_FALSE) << "A's own group outlived it";
    EXPECT_EQ(b->GetClientTransactionCount(L"shared", &count), S_OK) << "B's group went with A";
    EXPECT_EQ(count, 1u);
  });
}

TEST(ContextChanges, ExportAndImportRefuseRemoteCallersAndLeaveNothingWhenTheConfigurationFails) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto local = ContextOf(Connect(L"{local}"));
    const uint32_t user = User(*local);
    MakeDevice(local->GetConfiguration(), 1);
    const std::string target = cfxtest::TestDir() + "/export.cfx";
    const std::wstring wide(target.begin(), target.end());
    cfxID all{};
    // What the configuration answers is the answer; a failed export leaves no file.
    const HRESULT exported = local->ExportToFile(1, &all, wide.c_str());
    EXPECT_NE(exported, E_ACCESSDENIED);
    if (FAILED(exported)) {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    std::ofstream(target) << "not an export";
    unsigned char* buffer = nullptr;
    uint32_t size = 0, number = 0;
    EXPECT_NE(local->ImportFromFile(user, wide.c_str(), &buffer, &size, &number), E_ACCESSDENIED);
    std::free(buffer);

    CcfxRpcCaller remote;
    remote.peerAddress = "192.0.2.7";
    remote.local = false;
    int32_t cookie = 0;
    uint32_t version = 0;
    ASSERT_EQ(manager->CreateServerContext(L"{remote}", kCfxModeRemote, kNewClient, remote, &version, &cookie), S_OK);
    auto far = ContextOf(cookie);
    const uint32_t farUser = User(*far);
    EXPECT_EQ(far->ExportToFile(1, &all, wide.c_str()), E_ACCESSDENIED);
    EXPECT_EQ(far->ImportFromFile(farUser, wide.c_str(), &buffer, &size, &number), E_ACCESSDENIED);
    // A local mode bit does not make a remote address local.
    CcfxRpcCaller claimed = remote;
    ASSERT_EQ(manager->CreateServerContext(L"{claimed}", 0, kNewClient, claimed, &version, &cookie), S_OK);
    EXPECT_EQ(ContextOf(cookie)->ExportToFile(1, &all, wide.c_str()), E_ACCESSDENIED);
  });
}

TEST(ContextChanges, ACommitOf12000CreatedObjectsRepliesWithTheFirst10000) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto a = ContextOf(Connect(L"{a}"));
    const uint32_t user = User(*a);
    ChangeBuffer list;
    for (uint32_t i = 0; i < 12000; ++i) list.Add(kDeviceClass, NewId(100 + i));
    const CommitReply reply = Commit(*a, user, list.Bytes());
    ASSERT_EQ(reply.result, S_OK);
    EXPECT_EQ(reply.changedCount, kCfxMaxChangedObjects);
    ASSERT_EQ(reply.changed.size(), kCfxMaxChangedObjects);
    EXPECT_FALSE(reply.changed.back().bytes.empty());
  });
}

// Bytes the process's heap hands out now. Unlike the resident size it leaves out
// what the allocator keeps of freed blocks (the sanitizer's quarantine among them),
// so what a walk keeps alive shows at CI scale.
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}

// The largest live heap seen, sampled on a thread of its own every millisecond,
// for a call that cannot be sampled from its caller.
class HeapPeak {
 public:
  HeapPeak() : start_(LiveHeapBytes()), peak_(start_), sampler_([this] { Sample(); }) {}
  ~HeapPeak() { Growth(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  // Ends the sampling: the peak's growth over the start.
  size_t Growth() {
    done_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load() - start_;
  }

 private:
  void Sample() {
    while (!done_.load()) {
      const size_t now = LiveHeapBytes();
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const size_t start_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

long ResidentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// 20,000 objects in CI, 100,000 with CFX_LONG_TESTS.
TEST(ContextChanges, ACommitOfAWholeConfigurationAndItsEnumerationRunInBoundedMemory) {
  CFX_IN_SERVER_INSTALLATION([] {
    const uint32_t objects = std::getenv("CFX_LONG_TESTS") != nullptr ? 100000 : 20000;
    ManagerScope manager;
    const int32_t cookie = Connect(L"{a}");
    auto a = ContextOf(cookie);
    const uint32_t user = User(*a);
    {
      ChangeBuffer list;
      for (uint32_t i = 0; i < objects; ++i) list.Add(kDeviceClass, NewId(1000000 + i));
      const std::vector<unsigned char> bytes = list.Bytes();
      HeapPeak sampled;
      const CommitReply reply = Commit(*a, user, bytes, false);
      const size_t growth = sampled.Growth();
      std::printf("commit of %u changes (%zu bytes): heap growth at most %zu KiB\n", objects, bytes.size(),
                  growth / 1024);
      ASSERT_EQ(reply.result, S_OK);
      EXPECT_EQ(reply.changedCount, 0u) << "no cascade: nothing created beyond the client's own";
      // One transaction holds all of its changes until it is taken (under 1.2 KiB
      // a change measured, the object cache's 32 MiB at the default settings
      // included): a budget of a fixed size a change beside the cache.
      EXPECT_LT(growth, 32u * 1024 * 1024 + 1024u * objects) << "the commit grows with its list, not beyond";
    }
    void* handle = nullptr;
    ASSERT_EQ(manager->CreateEnumContext(cookie, true, false, 0, nullptr, &handle), S_OK);
    std::shared_ptr<CcfxRpcEnum> walk;
    ASSERT_EQ(manager->GetEnumContext(handle, walk), S_OK);
    const long before = ResidentKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    const size_t liveBefore = LiveHeapBytes();
    size_t livePeak = liveBefore;
    uint32_t seen = 0, fetched = 0, largest = 0;
    HRESULT result = S_OK;
    do {
      unsigned char* buffer = nullptr;
      uint32_t size = 0;
      result = walk->NextObjects(1000, &fetched, &buffer, &size);
      ASSERT_TRUE(SUCCEEDED(result));
      seen += fetched;
      largest = std::max(largest, size);
      livePeak = std::max(livePeak, LiveHeapBytes());
      std::free(buffer);
    } while (result == S_OK);
    const long peak = ResidentKiB("VmHWM:");
    const size_t liveGrowth = livePeak - liveBefore;
    std::printf(
        "enumeration of %u objects: largest batch %u bytes, peak resident %ld KiB, %ld KiB before, "
        "heap growth at most %zu KiB\n",
        objects, largest, peak, before, liveGrowth / 1024);
    std::fflush(stdout);  // the child ends with _Exit
    EXPECT_GE(seen, objects);
    EXPECT_LT(largest, 1000u * 1024u) << "a batch holds 1,000 objects";
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps up to 256 MiB of freed blocks resident by design: there
    // the resident size measures its quarantine, not the walk.
    EXPECT_LT(peak - before, 256L * 1024) << "the walk holds a batch at a time, not the configuration";
#endif
    // What stays is the context's set of sent IDs (under 100 bytes an ID) beside
    // a batch; a walked object kept alive (its handle alone is ~230 bytes, its
    // record ~400) goes past this.
    EXPECT_LT(liveGrowth, 2u * 1024 * 1024 + 128u * objects) << "the walk keeps the objects it walked";
    EXPECT_EQ(manager->DestroyEnumContext(handle), S_OK);
  });
}

}  // namespace
}  // namespace svrtest
