// A commit while the program's cfxd is gone keeps every pending change; after
// the service is back and the configuration reconnected, the changes are
// committed once. Another process's commits reach a configuration after its
// reconnection and after the service was started again. A program of its
// own: it kills and restarts its service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Common/cfxMemory.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/configuration/ObserverRecorder.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {
namespace {

constexpr uint32_t kProductNumber = 0x58C00010;  // u32 of a device

CcfxClientConfiguration* OpenPrivate() {
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME;
  options.mode = CFX_MODE_PRIVATE;
  std::wstring name = L"restarted";
  options.clientName = name.data();
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* made = Open(&opened, options);
  EXPECT_EQ(opened, S_OK);
  return made;
}

// Two new devices committed through the configuration's own storage proxy,
// under its observer's cookie.
HRESULT CommitDevices(CcfxClientConfiguration* c, const cfxID& first, const cfxID& second) {
  return clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(c->StorageForTest()), c->ObserverCookieForTest(),
                            svrtest::ChangeBuffer().Add(kDeviceClass, first).Add(kDeviceClass, second).Bytes());
}

uint32_t Product(CcfxClientConfiguration* c, const cfxID& id) {
  uint32_t value = 0xDEAD;
  EXPECT_EQ(c->GetObjectU32Value(id, kProductNumber, &value), S_OK);
  return value;
}

TEST(ClientConfigurationRestart, PendingChangesOutliveTheServiceAndAreCommittedOnceAfterReconnection) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  const cfxID edited{0x8001, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  const cfxID removed{0x8002, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  CcfxClientConfiguration* c = OpenPrivate();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(CommitDevices(c, edited, removed), S_OK);
  IcfxObject* object = nullptr;
  ASSERT_EQ(c->GetObject(edited, &object), S_OK);
  EXPECT_EQ(object->SetU32(kProductNumber, 91), S_OK);
  ASSERT_EQ(c->RemoveObject(removed, nullptr), S_OK);

  ASSERT_TRUE(service.kill());
  const HRESULT lost = c->Commit(0, nullptr);
  EXPECT_TRUE(lost == CFX_E_NOSERVER || lost == CFX_E_DISCONNECTED) << std::hex << lost;
  EXPECT_EQ(c->IsDisconnected(), 1);
  EXPECT_EQ(c->PendingChanges()->HasChanges(), S_OK) << "every pending change kept";

  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  BOOL changed = 1;
  ASSERT_TRUE(SUCCEEDED(c->Reconnect2(&options, &changed)));
  ASSERT_EQ(c->IsDisconnected(), 0);
  uint32_t value = 0;
  EXPECT_EQ(object->GetU32(kProductNumber, &value), S_OK);
  EXPECT_EQ(value, 91u) << "the pending change put back on what the service holds";
  ASSERT_EQ(c->Commit(0, nullptr), S_OK);
  EXPECT_EQ(c->Commit(0, nullptr), S_FALSE) << "committed once";
  object->Release();
  Primary(c)->Release();

  CcfxClientConfiguration* fresh = OpenPrivate();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Product(fresh, edited), 91u);
  IcfxObject* gone = nullptr;
  EXPECT_EQ(fresh->GetObject(removed, &gone), CFX_E_NOOBJECT);
  Primary(fresh)->Release();
}

// Another process removed objects while this configuration was away: the
// news went with the old connection, so its reconnection finds them gone and
// drops its own changes of them; kept, they would have every later commit
// refused. Its other changes are committed.
TEST(ClientConfigurationRestart, ChangesOfObjectsRemovedWhileAwayAreDroppedAtReconnection) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  const cfxID edited{0x8201, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  const cfxID removed{0x8202, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  const cfxID kept{0x8203, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  const cfxID spare{0x8204, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  CcfxClientConfiguration* c = OpenPrivate();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(CommitDevices(c, edited, removed), S_OK);
  ASSERT_EQ(CommitDevices(c, kept, spare), S_OK);
  for (const cfxID& id : {edited, kept}) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(c->GetObject(id, &object), S_OK);
    EXPECT_EQ(object->SetU32(kProductNumber, 92), S_OK);
    object->Release();
  }
  ASSERT_EQ(c->RemoveObject(removed, nullptr), S_OK);

  ASSERT_TRUE(service.kill());
  const HRESULT lost = c->Commit(0, nullptr);
  EXPECT_TRUE(lost == CFX_E_NOSERVER || lost == CFX_E_DISCONNECTED) << std::hex << lost;
  ASSERT_TRUE(service.relaunch()) << service.whyNot();
  for (const cfxID& id : {edited, removed}) {
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"remove", Braced(id)}, "other");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  BOOL changed = 1;
  ASSERT_TRUE(SUCCEEDED(c->Reconnect2(&options, &changed)));
  ASSERT_EQ(c->IsDisconnected(), 0);
  EXPECT_EQ(c->Commit(0, nullptr), S_OK) << "the change of the object still there committed";
  IcfxObject* gone = nullptr;
  EXPECT_EQ(c->GetObject(edited, &gone), CFX_E_NOOBJECT);
  Primary(c)->Release();

  CcfxClientConfiguration* fresh = OpenPrivate();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Product(fresh, kept), 92u);
  for (const cfxID& id : {edited, removed}) EXPECT_EQ(fresh->GetObject(id, &gone), CFX_E_NOOBJECT) << Braced(id);
  Primary(fresh)->Release();
}

// Commits through the real step; while `g_killAfterCommit` is set the
// service is then killed, before its answer is taken: the client hears the
// connection lost, the service holds the commit.
std::atomic<bool> g_killAfterCommit{false};

HRESULT KillingCommit(NDR_CCONTEXT context, uint32_t identity, uint32_t size, const unsigned char* changes,
                      unsigned char** serverChanges, uint32_t* serverSize, uint32_t* changeNumber, BOOL returnChanged,
                      uint32_t* changedCount, unsigned char** changed, uint32_t* changedSize) {
  const HRESULT result = cfxRealProxyCalls().commitChanges(context, identity, size, changes, serverChanges,
                                                           serverSize, changeNumber, returnChanged, changedCount,
                                                           changed, changedSize);
  if (!g_killAfterCommit.exchange(false)) return result;
  RunningService::Get().kill();
  for (unsigned char** reply : {serverChanges, changed}) {
    cfxFree(*reply);
    *reply = nullptr;
  }
  return CFX_E_NOSERVER;
}

// The service is killed after it applied a commit and before its answer was
// taken: the client keeps the list, the service holds it. After the
// reconnection the client carries on from what the service holds: the add it
// took is not sent again (the service would refuse it, and every commit after
// it), the new object is an ordinary one, and the changes made since commit.
TEST(ClientConfigurationRestart, ACommitWhoseAnswerWasLostIsNotSentAgain) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  static CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls c = cfxRealProxyCalls();
    c.commitChanges = KillingCommit;
    return c;
  }();
  cfxSetProxyCallsForTest(&calls);
  struct RealCalls {
    ~RealCalls() { cfxSetProxyCallsForTest(nullptr); }
  } realCalls;
  const cfxID edited{0x8301, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  const cfxID later{0x8302, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  CcfxClientConfiguration* c = OpenPrivate();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(CommitDevices(c, edited, later), S_OK);
  IcfxObject* made = nullptr;
  ASSERT_EQ(c->CreateInstance(kDeviceClass, 1, &made), S_OK);
  cfxID madeId{};
  ASSERT_EQ(made->GetID(&madeId), S_OK);
  EXPECT_EQ(made->SetU32(kProductNumber, 93), S_OK);
  IcfxObject* object = nullptr;
  ASSERT_EQ(c->GetObject(edited, &object), S_OK);
  EXPECT_EQ(object->SetU32(kProductNumber, 94), S_OK);
  object->Release();
  g_killAfterCommit = true;
  EXPECT_EQ(c->Commit(0, nullptr), CFX_E_NOSERVER);
  ASSERT_FALSE(g_killAfterCommit) << "the commit reached the service";
  ASSERT_TRUE(service.relaunch()) << service.whyNot();

  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  BOOL changed = 1;
  ASSERT_TRUE(SUCCEEDED(c->Reconnect2(&options, &changed)));
  ASSERT_EQ(c->IsDisconnected(), 0);
  ASSERT_EQ(c->GetObject(later, &object), S_OK);
  EXPECT_EQ(object->SetU32(kProductNumber, 95), S_OK);
  object->Release();
  const HRESULT committed = c->Commit(0, nullptr);
  EXPECT_TRUE(committed == S_OK || committed == S_FALSE) << std::hex << committed;
  EXPECT_EQ(c->Commit(0, nullptr), S_FALSE) << "nothing left behind";
  EXPECT_EQ(Product(c, madeId), 93u);
  EXPECT_EQ(made->SetU32(kProductNumber, 96), S_OK) << "the new object is an ordinary one now";
  EXPECT_EQ(c->Commit(0, nullptr), S_OK);
  made->Release();
  Primary(c)->Release();

  CcfxClientConfiguration* fresh = OpenPrivate();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Product(fresh, madeId), 96u);
  EXPECT_EQ(Product(fresh, edited), 94u);
  EXPECT_EQ(Product(fresh, later), 95u);
  Primary(fresh)->Release();
}

// Whether `c` has found its connection lost, asked every 10 ms for at most 20 s.
bool BecomesDisconnected(CcfxClientConfiguration* c) {
  for (int i = 0; i < 2000; ++i) {
    if (c->IsDisconnected() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Another process's commit is heard after a reconnection to the same service
// and after the service was started again; a configuration that only reads
// what it cached notices the restart by itself, rather than serving the old
// value on.
TEST(ClientConfigurationRestart, AnotherProcessesCommitsAreHeardAfterAReconnectionAndAfterARestart) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  const cfxID first{0x8101, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  const cfxID second{0x8102, 0x75c, 0x4000, {0x80, 9, 9, 9, 9, 9, 9, 9}};
  CcfxClientConfiguration* c = OpenPrivate();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(CommitDevices(c, first, second), S_OK);
  Recorder recorder;
  {
    Watching watching(c, recorder);
    ASSERT_TRUE(watching.added());
    EXPECT_EQ(Product(c, first), 0u);
    EXPECT_EQ(Product(c, second), 0u);
    const struct {
      const char* what;
      bool restart;
      cfxID object;
    } steps[] = {{"a reconnection", false, first}, {"a restart of the service", true, second}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.restart) {
        ASSERT_TRUE(service.restart(false)) << service.whyNot();
        EXPECT_TRUE(BecomesDisconnected(c)) << "the restarted service went unnoticed";
      } else {
        ASSERT_EQ(static_cast<CcfxRpcStorageProxy*>(c->StorageForTest())->Disconnect(1, 1), S_OK);
        ASSERT_TRUE(BecomesDisconnected(c));
      }
      cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
      BOOL changed = 1;
      ASSERT_TRUE(SUCCEEDED(c->Reconnect2(&options, &changed)));
      ASSERT_EQ(c->IsDisconnected(), 0);
      const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(step.object), "81"}, "other");
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(recorder.WaitFor("modified " + Tag(step.object))) << testing::PrintToString(recorder.Events());
      EXPECT_EQ(Product(c, step.object), 81u);
    }
  }
  Primary(c)->Release();
}

}  // namespace
}  // namespace outtest
