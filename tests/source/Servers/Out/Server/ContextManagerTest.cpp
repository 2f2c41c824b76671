// The context manager: the first clients while the configuration loads,
// cookies from the jar, names and limits, and disconnection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Server/CcfxRpcSingletonServer.h"
#include "source/Servers/stub2/cfx3.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace svrtest {
namespace {

// Reads the cookie the jar now holds by passing null for nearly every other output. The cookie
// starts at -1, so a call that writes nothing also fails the caller's comparison with a positive
// number.
int32_t JarCookie() {
  int32_t cookie = -1;
  EXPECT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cookie, nullptr,
                                 nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  return cookie;
}

// A single manager is taken through the whole start: the refused first creation, a client that
// arrives during the load and blocks until it ends, and one that connects afterwards. Each step
// relies on the state the step before it left.
TEST(ContextManager, TheFirstClientStartsTheLoadAndIsToldToRetryUntilItEndsThenTheThreadIsCleanedUp) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    CcfxRpcCaller caller;
    int32_t cookie = 0;
    uint32_t version = 0;
    EXPECT_EQ(manager->CreateServerContext(L"{first}", 0, kNewClient, caller, &version, &cookie), CFX_E_RETRY);
    // The variable went in as 0, so the mark proves that the failing call wrote it. Read as a
    // signed number the mark is negative, so a cookie > 0 check cannot take it for a real cookie.
    EXPECT_EQ(cookie, static_cast<int32_t>(0xBADCBADCu)) << "a failed creation leaves the mark";
    EXPECT_EQ(manager->GetServerContextCount(), 0u);
    // An old client arriving now is held in the service and connects without a retry.
    auto held = std::async(std::launch::async, [&] {
      int32_t c = 0;
      uint32_t v = 0;
      const HRESULT r = manager->CreateServerContext(L"{old}", 0, kOldClient, caller, &v, &c);
      return std::make_pair(r, c);
    });
    // A timeout ends the body here, but the future comes from std::async and its destructor still
    // waits for the call to return. The 90 seconds therefore bound the check, not the thread.
    ASSERT_EQ(held.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    const auto [result, oldCookie] = held.get();
    EXPECT_EQ(result, S_OK);
    EXPECT_GT(oldCookie, 0);
    // Later clients connect at once now that the load is done.
    const int32_t next = Connect(L"{next}");
    EXPECT_GT(next, 0);
    EXPECT_NE(next, oldCookie);
    // Two, not three: the creation answered with CFX_E_RETRY left no context behind.
    EXPECT_EQ(manager->GetServerContextCount(), 2u);
    EXPECT_EQ(manager->DestroyServerContext(oldCookie), S_OK);
    EXPECT_EQ(manager->DestroyServerContext(next), S_OK);
  });
}

// No context is destroyed here, so each cookie handed out stays in use and shapes the numbers that
// follow. The steps cannot be reordered without working out the expected values again.
TEST(ContextManager, CookiesFollowTheJarSkipCookiesInUseAndNeverReachZero) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const std::string jar = cfxtest::TestDir() + "/data/cfx/Data/cfxjar.ini";
    // Missing: the first cookie is 1 and the jar keeps it.
    const int32_t first = Connect(ClientName(0));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(JarCookie(), 1);
    struct Case {
      const char* what;
      int32_t jar;
      int32_t expected;
    };
    // The lambda sets the jar to 7 just before connecting, which yields 8. The next connection
    // goes on from the 8 now in the jar and yields 9, so 1, 8 and 9 are in use when the table
    // starts.
    const int32_t eight = [&] { cfxSetServerCookie(7); return Connect(ClientName(8)); }();
    const int32_t nine = Connect(ClientName(9));
    EXPECT_EQ(eight, 8);
    EXPECT_EQ(nine, 9);
    // Each row counts on the rows above it. From 7, both 8 and 9 are taken, giving 10; INT_MAX
    // wraps to 1, which is taken, giving 2; -5 gives 3, the lowest positive number still free by
    // then.
    const Case cases[] = {
        {"7 with 8 and 9 in use", 7, 10},
        {"near the signed 32-bit limit", INT_MAX - 1, INT_MAX},
        {"at the limit: wraps past 1, which is in use", INT_MAX, 2},
        {"negative", -5, 3},
    };
    int n = 100;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(cfxSetServerCookie(c.jar), S_OK);
      EXPECT_EQ(Connect(ClientName(n++)), c.expected);
      EXPECT_EQ(JarCookie(), c.expected);
    }
    // A jar that cannot be read: the next number after the last one handed out.
    std::filesystem::remove(jar);
    // A directory in the jar's place cannot be read as a file, whatever rights the process has.
    // The last cookie handed out was 3, from the negative row, so the manager's own count gives 4.
    std::filesystem::create_directory(jar);
    const int32_t fallback = Connect(ClientName(n++));
    EXPECT_EQ(fallback, 4);
  });
}

// Stops a creation in the middle of its jar write and looks up another context meanwhile. The
// lookup can only finish in that time if the creation holds no lock that the lookup needs.
TEST(ContextManager, ALookupWaitsForNoJarWriteOfACreation) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{a}");
    // Set after the first connection, which writes the jar too and would otherwise be the one to
    // stop here, with nothing running to release it.
    stubtest::HoldAt({"cfxjarPendingChecksumSet"});
    auto creating = std::async(std::launch::async, [] { return Connect(L"{b}"); });
    const bool held = stubtest::WaitHeld(60);
    // An EXPECT and not an ASSERT, so that a failure still reaches ReleaseHold. Leaving early
    // would make the destructor of `creating` wait for a thread that may still be held.
    EXPECT_TRUE(held) << "the creation writes the jar";
    auto lookup = std::async(std::launch::async, [&] {
      std::shared_ptr<CcfxRpcContext> found;
      return manager->GetServerContext(first, found);
    });
    // Ready at once when the creation holds no lookup's lock; the limit only
    // keeps the fault from hanging the run.
    EXPECT_EQ(lookup.wait_for(std::chrono::seconds(held ? 30 : 0)), std::future_status::ready);
    // Must come before creating.get(), which waits for the held creation to finish.
    stubtest::ReleaseHold();
    EXPECT_EQ(lookup.get(), S_OK);
    EXPECT_GT(creating.get(), first);
    EXPECT_EQ(JarCookie(), first + 1);
  });
}

// A pending client is matched by the ID it was launched with, which is also the name it connects
// under. Connecting under another name must leave both entries pending.
TEST(ContextManager, ALaunchingClientIsNoLongerPendingOnceItsContextIsMade) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    CcfxRpcSingletonServer::Initialize();
    CcfxRpcSingletonServer* server = CcfxRpcSingletonServer::Instance();
    ASSERT_NE(server, nullptr);
    const wchar_t* const launched = L"{6c3f2a50-1d2e-4b7a-9f10-2a3b4c5d6e7f}";
    // The braces belong to the context name. The second client's ID is given without them, and
    // both forms are accepted after "/ID:".
    ASSERT_TRUE(server->AddPendingClient((std::wstring(L"/ID:") + launched).c_str()));
    ASSERT_TRUE(server->AddPendingClient(L"/ID:7d4e3b61-2e3f-4c8b-8a21-3b4c5d6e7f80"));
    ASSERT_EQ(server->PendingClients().size(), 2u);
    Connect(L"{unrelated}");
    EXPECT_EQ(server->PendingClients().size(), 2u);
    Connect(launched);
    const std::vector<cfxID> left = server->PendingClients();
    ASSERT_EQ(left.size(), 1u) << "the launched client's context completes its activation";
    // Data1 is the first eight hex digits of a GUID, so this shows that the entry left is the
    // second client and not the launched one.
    EXPECT_EQ(left[0].Data1, 0x7d4e3b61u);
    CcfxRpcSingletonServer::Uninitialize();
  });
}

TEST(ContextManager, UnusableNamesAndTooManyContextsAreRefusedWithClearAnswers) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    CcfxRpcCaller caller;
    // The last name has 42 characters, 40 digits and two braces, where a GUID in braces has 38.
    const wchar_t* const bad[] = {nullptr, L"", L"a/b", L"..", L"{0123456789012345678901234567890123456789}"};
    for (const wchar_t* name : bad) {
      int32_t cookie = 0;
      uint32_t version = 0;
      // No load has been started at this point, and a usable name would get CFX_E_RETRY as in the
      // first test. The different answer shows that the name is judged first.
      EXPECT_EQ(manager->CreateServerContext(name, 0, kNewClient, caller, &version, &cookie), CFX_E_INVALIDOBJECT);
      EXPECT_EQ(cookie, static_cast<int32_t>(0xBADCBADCu));
    }
    EXPECT_EQ(manager->DestroyServerContext(12345), E_INVALIDARG) << "a cookie never issued";
    std::shared_ptr<CcfxRpcContext> none;
    EXPECT_EQ(manager->GetServerContext(12345, none), CFX_E_NOSERVER);
    const int32_t one = Connect(L"{one}", kNewClient, LocalCaller(1000));
    // Spread over users, each within its share: the last places go to users
    // that hold few.
    constexpr uint32_t kOpen = kCfxMaxContexts - kCfxReservedContexts;
    // Starts at 1 because `one` holds the first place. Below kOpen the contexts go round users
    // 1000 to 1007 (i = 9 goes to 1001); from kOpen on, each user from 2000 upwards takes
    // kCfxReservedContextsPerPeer in a row. If the limits change, an eighth of kOpen, rounded up,
    // must still fit within one peer's share, or the loop is refused before the total is reached.
    for (uint32_t i = 1; i < kCfxMaxContexts; ++i) {
      const uint32_t user = i < kOpen ? 1000 + i % 8 : 2000 + (i - kOpen) / kCfxReservedContextsPerPeer;
      ASSERT_GT(Connect(ClientName(static_cast<int>(i)), kNewClient, LocalCaller(user)), 0);
    }
    int32_t cookie = 0;
    uint32_t version = 0;
    EXPECT_EQ(manager->CreateServerContext(L"{too-many}", 0, kNewClient, caller, &version, &cookie),
              CFX_E_SERVERBUSY);
    EXPECT_EQ(manager->DestroyServerContext(one), S_OK);
    EXPECT_GT(Connect(L"{again}"), 0) << "a free place is taken again";
  });
}

// One peer (a local user, the local callers whose user is unknown, a remote
// address) holds at most its share of the contexts; the next peer is served.
TEST(ContextManager, OnePeerHoldsAtMostItsShareOfContexts) {
  // For each kind of peer, fills its share, sees the next creation refused, lets a different peer
  // in, then frees one place and takes it again.
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    CcfxRpcCaller unknown = LocalCaller();
    unknown.userKnown = false;
    CcfxRpcCaller remote;
    remote.local = false;
    remote.peerAddress = "192.0.2.7";
    CcfxRpcCaller otherRemote = remote;
    otherRemote.peerAddress = "192.0.2.8";
    CcfxRpcCaller otherUnknown = unknown;
    otherUnknown.user = 4242;  // not known, so not told apart
    // `sharing` differs from `peer` only for the unknown users: there it carries user 4242, yet
    // must meet the limit `peer` has filled.
    struct Case {
      const char* what;
      CcfxRpcCaller peer;
      CcfxRpcCaller sharing;  // counted with the peer
      CcfxRpcCaller other;    // a peer of its own
    } cases[] = {
        {"a local user", LocalCaller(2000), LocalCaller(2000), LocalCaller(2001)},
        {"local callers of unknown users", unknown, otherUnknown, LocalCaller(2002)},
        {"a remote address", remote, remote, otherRemote},
    };
    // Runs on across the cases, so no client name is used twice.
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<int32_t> cookies;
      for (uint32_t i = 0; i < kCfxMaxContextsPerPeer; ++i) {
        cookies.push_back(Connect(ClientName(n++), kNewClient, c.peer));
        ASSERT_GT(cookies.back(), 0);
      }
      int32_t cookie = 0;
      uint32_t version = 0;
      EXPECT_EQ(manager->CreateServerContext(ClientName(n++).c_str(), 0, kNewClient, c.sharing, &version, &cookie),
                CFX_E_SERVERBUSY);
      const int32_t other = Connect(ClientName(n++), kNewClient, c.other);
      EXPECT_GT(other, 0);
      EXPECT_EQ(manager->DestroyServerContext(cookies.front()), S_OK);
      EXPECT_GT(Connect(ClientName(n++), kNewClient, c.sharing), 0) << "a place given back is taken again";
      // Makes room for the next case, so that the limit on all contexts does not come into play.
      // The first cookie was already destroyed above, and the result of destroying it again is
      // ignored.
      for (int32_t held : cookies) manager->DestroyServerContext(held);
      manager->DestroyServerContext(other);
    }
  });
}

TEST(ContextManager, AContextOutlivesItsRunningOperationAndItsEnumeratorsEndWithIt) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t cookie = Connect(L"{a}");
    // This reference stands for a call still at work in the context while its client disconnects.
    std::shared_ptr<CcfxRpcContext> running = ContextOf(cookie);
    void* handle = nullptr;
    ASSERT_EQ(manager->CreateEnumContext(cookie, true, true, 0, nullptr, &handle), S_OK);
    void* clone = nullptr;
    ASSERT_EQ(manager->CloneEnumContext(handle, &clone), S_OK);
    // Observes the context without keeping it alive, so expired() tells when the last owner has
    // let go.
    std::weak_ptr<CcfxRpcContext> watch = running;
    EXPECT_EQ(manager->DestroyServerContext(cookie), S_OK);
    EXPECT_FALSE(watch.expired()) << "the running operation still holds it";
    EXPECT_NE(running->GetConfiguration(), nullptr);
    std::shared_ptr<CcfxRpcEnum> gone;
    EXPECT_EQ(manager->GetEnumContext(handle, gone), CFX_E_NOSERVER);
    EXPECT_EQ(manager->GetEnumContext(clone, gone), CFX_E_NOSERVER) << "the clone ended with its context";
    EXPECT_EQ(manager->DestroyEnumContext(clone), E_INVALIDARG);
    // With this reference gone the context must end at once, which shows that neither the manager
    // nor the two enumerators still own it.
    running.reset();
    EXPECT_TRUE(watch.expired());
  });
}

TEST(ContextManager, TheInstallationsInjectionLibrariesRunOnceAtTheFirstContextAndAreJoined) {
  CFX_IN_SERVER_INSTALLATION([] {
    const std::string folder = cfxtest::TestDir() + "/Injection";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::filesystem::copy_file(CFX_INJECT_PROBE, folder + "/probe.cfi");
    ::chmod((folder + "/probe.cfi").c_str(), 0644);
    const std::string mark = cfxtest::TestDir() + "/mark";
    ::setenv("CFX_INJECT_MARK", mark.c_str(), 1);
    {
      // The manager has a scope of its own, so that it is gone, and the library threads are
      // joined, before the mark file is read.
      ManagerScope manager;
      Connect(L"{a}");
      // Added between the two connections: a manager that looked in the folder at each new context
      // would run this one as well.
      std::filesystem::copy_file(CFX_INJECT_PROBE, folder + "/later.cfi");
      ::chmod((folder + "/later.cfi").c_str(), 0644);
      Connect(L"{b}");
    }
    std::ifstream text(mark);
    std::string line;
    int runs = 0;
    while (std::getline(text, line)) runs += line == "ran" ? 1 : 100;
    EXPECT_EQ(runs, 1) << "the first library once, none at the second context";
    // The library that ran is gone from the folder, while the one that came too late is still
    // there.
    EXPECT_FALSE(std::filesystem::exists(folder + "/probe.cfi"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/later.cfi"));
  });
}


constexpr char kOpenerVariable[] = "CFX_SECOND_OPENER";

// Run by the test below as a process of its own: opens the default
// configuration in-process, as a client program would.
TEST(SecondOpener, Run) {
  // Only the variable's presence counts. An ordinary run of the whole test program skips this test
  // and opens nothing.
  if (std::getenv(kOpenerVariable) == nullptr) GTEST_SKIP() << "runs only as the in-use test's helper";
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  wchar_t implementation[] = L"cfxin";
  options.implementationName = implementation;
  IcfxConfiguration* got = nullptr;
  const HRESULT result = cfxGetConfiguration2(&options, &got);
  std::fprintf(stderr, "the second opener got 0x%08x\n", static_cast<unsigned>(result));
  // The exit code is the only verdict the parent checks: done needs both CFX_E_READONLYFILE and a
  // pointer still null. _Exit leaves at once without running destructors or exit handlers; the
  // message above still appears because stderr is not buffered.
  std::_Exit(result == CFX_E_READONLYFILE && got == nullptr ? kChildDone : kChildFailed);
}

// Every file of the data folder by name, with its size and change time.
std::map<std::string, std::pair<uintmax_t, int64_t>> DataFiles() {
  // Sorted by path, so two snapshots compare equal whatever order the directory walk takes.
  std::map<std::string, std::pair<uintmax_t, int64_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cfxtest::TestDir() + "/data")) {
    struct stat info{};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    // The time is the modification time in nanoseconds: 2 s and 5 ns become 2000000005. Folders
    // are listed with size 0, but their time moves when an entry is added or removed, so even a
    // file created and deleted again can show.
    files[entry.path().string()] = {S_ISREG(info.st_mode) ? uintmax_t(info.st_size) : 0,
                                    int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  return files;
}

// The service's load held after its first request (which touches no file):
// an in-process writer elsewhere is refused at once and changes nothing.
TEST(ContextManager, AnInProcessWriterElsewhereCannotSlipInBeforeTheServicesLoad) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    // Set before the load starts, or the load thread could pass the point unnoticed.
    stubtest::HoldAt({"TestHook\"", "Out/Server/CcfxRpcContextManager.cpp"});
    ASSERT_EQ(manager->LoadConfiguration(), S_OK);
    const bool held = stubtest::WaitHeld(60);
    EXPECT_TRUE(held) << "the load thread reached its point";
    // Taken once the load is held, so the service's own writes cannot show up as a difference
    // between the two snapshots.
    const auto before = DataFiles();
    const pid_t opener = zk::qal::osdep::test::StartSelf("SecondOpener.Run", {{kOpenerVariable, "1"}});
    EXPECT_EQ(zk::qal::osdep::test::WaitFor(opener, std::chrono::seconds(60)), kChildDone);
    EXPECT_EQ(DataFiles(), before) << "the refused opener touched no file";
    // Must precede the connection below, which needs the load to finish.
    stubtest::ReleaseHold();
    EXPECT_GT(Connect(L"{after}"), 0) << "the service's own load goes on";
  });
}

// The counterpart of the test above: here the load has ended and the service has the file open,
// and the second process must get the same refusal.
TEST(ContextManager, ASecondProcessOpeningTheServicesFileInProcessFindsItInUseAtOnce) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{holder}"), 0);
    const pid_t opener = zk::qal::osdep::test::StartSelf("SecondOpener.Run", {{kOpenerVariable, "1"}});
    // Waiting for the service to let go would never end: the limit only keeps a fault from hanging the run.
    EXPECT_EQ(zk::qal::osdep::test::WaitFor(opener, std::chrono::seconds(60)), kChildDone);
  });
}

}  // namespace
}  // namespace svrtest
