// The service library's allocation points: with every point of one source file
// acting, each operation answers E_OUTOFMEMORY with the lockdown set, leaves no
// half-made reply or state, and a change the configuration took still stands
// and is queued. Each case runs in a child of its own (the lockdown is for the
// life of a process).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace svrtest {
namespace {

// One source file paired with the operation that must fail while that file's points act. The same
// path string selects the points and, afterwards, the count of points reached.
struct Case {
  const char* file;
  // Runs with the file's points acting; the context has user 0 and one device.
  std::function<void(CcfxRpcContextManager&, int32_t, CcfxRpcContext&, const cfxID&)> check;
};

// Builds a working service first and only then arms the points, so the connection, the user and
// the device are made with memory available and the failure falls inside `check`. What holds in
// every case (a point was reached, the lockdown was set) is tested here, so a check covers only
// its own results.
void RunArmed(const Case& c) {
  CFX_IN_SERVER_INSTALLATION([&] {
    ManagerScope manager;
    const int32_t cookie = Connect(L"{a}");
    auto context = ContextOf(cookie);
    User(*context);
    const cfxID device = MakeDevice(context->GetConfiguration(), 1);
    // Settled: the in-service commit that made the device has reached the context.
    ASSERT_TRUE(WaitUntil([&] { return manager->NotificationsFor(cookie) == 1; }));
    // The result is dropped on purpose: a lockdown left over from the setup must not satisfy the
    // expectation at the end.
    stubtest::TakeLockdown();
    stubtest::ResetReached();
    stubtest::ArmPointsOf(c.file);
    c.check(*manager, cookie, *context, device);
    // Replaces the selected file before the results are read and before ManagerScope is torn down.
    // An ASSERT that fails inside `check` returns from that lambda only, so this still runs.
    stubtest::ArmPointsOf("");
    // Without this count a case could pass on an error that came from somewhere other than the
    // file under test.
    EXPECT_GT(stubtest::ReachedIn(c.file), 0) << "a point of " << c.file << " was reached";
    EXPECT_TRUE(stubtest::TakeLockdown()) << "the failure set the lockdown";
  });
}

TEST(TestPoints, ReadsRepliesAndEnumeratorsAnswerOutOfMemoryWithNothingHandedOut) {
  RunArmed({"Out/Server/CcfxRpcContextReads.cpp", [](CcfxRpcContextManager&, int32_t, CcfxRpcContext& context, const cfxID& device) {
         // The pointer value 1 and the size 9 are markers and are never dereferenced. Finding
         // nullptr and 0 afterwards proves that the failing call wrote its outputs rather than
         // leaving them alone.
         unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
         uint32_t size = 9;
         EXPECT_EQ(context.GetObject(0, device, &buffer, &size), E_OUTOFMEMORY);
         EXPECT_EQ(buffer, nullptr);
         EXPECT_EQ(size, 0u);
         EXPECT_FALSE(context.HasSent(device)) << "no body went out, so none may count as sent";
       }});
  RunArmed({"Out/Server/CcfxRpcEnum.cpp", [](CcfxRpcContextManager& manager, int32_t cookie, CcfxRpcContext&, const cfxID&) {
         void* handle = nullptr;
         // Making the enumerator and looking it up must succeed even with the points acting, so
         // that the failure belongs to NextObjects. These are ASSERTs because `walk` is
         // dereferenced next.
         ASSERT_EQ(manager.CreateEnumContext(cookie, true, false, 0, nullptr, &handle), S_OK);
         std::shared_ptr<CcfxRpcEnum> walk;
         ASSERT_EQ(manager.GetEnumContext(handle, walk), S_OK);
         uint32_t fetched = 9, size = 9;
         unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
         EXPECT_EQ(walk->NextObjects(10, &fetched, &buffer, &size), E_OUTOFMEMORY);
         EXPECT_EQ(buffer, nullptr);
         EXPECT_EQ(size, 0u);
         EXPECT_EQ(fetched, 0u);
       }});
}

TEST(TestPoints, ContextsUsersAndNotificationsAnswerOutOfMemoryWithNothingMade) {
  RunArmed({"Out/Server/CcfxRpcContextManager.cpp", [](CcfxRpcContextManager& manager, int32_t, CcfxRpcContext&, const cfxID&) {
         CcfxRpcCaller caller;
         int32_t cookie = 0;
         uint32_t version = 0;
         EXPECT_EQ(manager.CreateServerContext(L"{b}", 0, kNewClient, caller, &version, &cookie), E_OUTOFMEMORY);
         // The cookie went in as 0, so this value shows that the refused call overwrites it.
         EXPECT_EQ(cookie, static_cast<int32_t>(0xBADCBADCu));
         // The one context is "{a}", which RunArmed connected before arming; a half-made "{b}"
         // would make it 2.
         EXPECT_EQ(manager.GetServerContextCount(), 1u);
       }});
  RunArmed({"Out/Server/CcfxRpcContext.cpp", [](CcfxRpcContextManager&, int32_t, CcfxRpcContext& context, const cfxID&) {
         cfxID id{};
         id.Data1 = 77;
         uint32_t cookie = 0;
         EXPECT_EQ(context.RegisterUser(id, L"u", nullptr, 0, &cookie), E_OUTOFMEMORY);
         CcfxRpcContext::XUser user;
         // User 0 exists from the setup, so 1 is the number a second registration would have
         // taken.
         EXPECT_EQ(context.GetUser(1, user), E_FAIL) << "no user half made";
       }});
  RunArmed({"Out/Server/CcfxRpcNotifierQueue.cpp", [](CcfxRpcContextManager& manager, int32_t cookie, CcfxRpcContext&, const cfxID&) {
         const unsigned char byte = 0;
         EXPECT_EQ(manager.NotifyChanges(zk::qal::String(L"{x}"), 1, &byte, false), E_OUTOFMEMORY);
         // Notifications can arrive after the call returns, so a count read at once could be 1
         // merely because it was early. The pause gives a wrongly queued one time to show.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(manager.NotificationsFor(cookie), 1u) << "nothing more was queued";
       }});
}

TEST(TestPoints, ACommitRefusedForMemoryChangesNothingAndOneTakenStandsAndIsQueued) {
  RunArmed({"Out/Server/CcfxRpcContextChanges.cpp", [](CcfxRpcContextManager&, int32_t, CcfxRpcContext& context, const cfxID&) {
         const std::vector<unsigned char> list = ChangeBuffer().Add(kDeviceClass, NewId(1)).Bytes();
         unsigned char *server = nullptr, *changed = nullptr;
         uint32_t serverSize = 0, number = 0, count = 0, changedSize = 0;
         EXPECT_EQ(context.CommitChanges(0, static_cast<uint32_t>(list.size()), list.data(), &server, &serverSize,
                                         &number, 1, &count, &changed, &changedSize),
                   E_OUTOFMEMORY);
         EXPECT_EQ(server, nullptr);
         // The reply alone does not prove the refusal: the configuration itself is asked for the
         // new id, since a change applied before the failure would be found there.
         IcfxObject* none = nullptr;
         EXPECT_EQ(context.GetConfiguration()->GetObject(NewId(1), &none), CFX_E_NOOBJECT);
       }});
  RunArmed({"Out/Server/CcfxRpcChangeRecorder.cpp", [](CcfxRpcContextManager& manager, int32_t cookie, CcfxRpcContext& context, const cfxID&) {
         // Connected after the setup's device commit has settled, so the single notification
         // awaited below is the one from this test's commit. It connects while the points act,
         // which works because they belong to another source file.
         const int32_t other = Connect(L"{b}");
         const std::vector<unsigned char> list = ChangeBuffer().Add(kDeviceClass, NewId(2)).Bytes();
         unsigned char *server = nullptr, *changed = nullptr;
         uint32_t serverSize = 0, number = 0, count = 0, changedSize = 0;
         EXPECT_EQ(context.CommitChanges(0, static_cast<uint32_t>(list.size()), list.data(), &server, &serverSize,
                                         &number, 1, &count, &changed, &changedSize),
                   S_OK)
             << "the configuration took the change";
         // The call reports success although the list of created objects could not be built, so
         // the empty list is the only sign of it in the reply; the lockdown is checked by
         // RunArmed.
         EXPECT_EQ(count, 0u) << "the created objects are left out";
         EXPECT_EQ(changed, nullptr);
         EXPECT_TRUE(WaitUntil([&] { return manager.NotificationsFor(other) == 1; })) << "and it was queued";
         // The originator's one notification is the in-service commit that made the
         // device, queued before this commit: never this commit's own.
         EXPECT_EQ(manager.NotificationsFor(cookie), 1u);
       }});
}

TEST(TestPoints, InjectionLibrariesNotStartedForMemoryStayInPlaceAndTheClientIsServed) {
  // RunArmed does not fit here: the library must be in its folder and the points armed before the
  // manager exists, whereas RunArmed arms them only after connecting.
  CFX_IN_SERVER_INSTALLATION([] {
    const std::string folder = cfxtest::TestDir() + "/Injection";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    std::filesystem::copy_file(CFX_INJECT_PROBE, folder + "/probe.cfi");
    ::chmod((folder + "/probe.cfi").c_str(), 0644);
    // The probe is told this path through the environment, and the file's existence is taken below
    // as the sign that the library ran.
    const std::string mark = cfxtest::TestDir() + "/mark";
    ::setenv("CFX_INJECT_MARK", mark.c_str(), 1);
    constexpr char kFile[] = "Out/Server/cfxInjection.cpp";
    stubtest::TakeLockdown();
    stubtest::ResetReached();
    stubtest::ArmPointsOf(kFile);
    {
      // The inner scope ends the manager before the expectations, so the mark and the library file
      // are examined after its whole life, teardown included.
      ManagerScope manager;
      Connect(L"{a}");
      stubtest::ArmPointsOf("");
    }
    EXPECT_GT(stubtest::ReachedIn(kFile), 0);
    EXPECT_TRUE(stubtest::TakeLockdown()) << "the failure set the lockdown";
    EXPECT_FALSE(std::filesystem::exists(mark)) << "no library ran";
    EXPECT_TRUE(std::filesystem::exists(folder + "/probe.cfi")) << "nor was it removed";
  });
}

}  // namespace
}  // namespace svrtest
