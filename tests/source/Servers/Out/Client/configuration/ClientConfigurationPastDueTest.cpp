// A resource expert past its time: the service's watchdog (45 s) names it
// before this client's call gives up (its time-out shortened to 48 s); the run
// answers CFX_E_ERRORINFO, the configuration stays connected, and once the
// expert returned the next run goes through. About a minute: a program of its
// own, since the expert holds the service meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "rpc/Rpc.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/configuration/ServiceExperts.h"

namespace outtest {
namespace {

constexpr int32_t kCallMs = 48000;
constexpr unsigned kExpertMs = 50000;  // its first pass; the call gives up first

HRESULT BindWithShortCalls(const wchar_t* url, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t rtTarget,
                           BOOL offline, const wchar_t* offlineName, uint32_t* serverVersion) {
  const HRESULT bound = cfxRealProxyCalls().bind(url, binding, local, rtTarget, offline, offlineName, serverVersion);
  if (*binding != nullptr) RpcMgmtSetComTimeout(*binding, kCallMs);
  return bound;
}

[[maybe_unused]] const bool g_configured = [] {
  static const CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls c = cfxRealProxyCalls();
    c.bind = BindWithShortCalls;
    return c;
  }();
  cfxSetProxyCallsForTest(&calls);
  ConfigureServiceExperts();
  return true;
}();

TEST(ServiceExperts, APastDueExpertAnswersErrorInfoAndLeavesTheConfigurationConnected) {
  CFX_REQUIRE_RUNNING_SERVICE();
  UseService(RunningService::Get());
  ScriptServiceExperts(kExpertMs);
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* a = OpenPrivate(&opened);
  ASSERT_EQ(opened, S_OK);

  cfxID pastDue = kPastDueExpert;
  EXPECT_EQ(a->RunResourceExperts2(1, &pastDue, 0, nullptr), CFX_E_ERRORINFO);
  EXPECT_EQ(a->IsDisconnected(), 0);
  wchar_t* name = nullptr;
  EXPECT_EQ(a->GetLastPastDueExpert(&name), S_OK);
  ASSERT_NE(name, nullptr);
  EXPECT_NE(name[0], L'\0');
  cfxFree(name);

  // While it still runs the service refuses changes; then it serves again.
  HRESULT current = S_OK;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (current == S_OK && std::chrono::steady_clock::now() < end) {
    wchar_t* running = nullptr;
    current = a->GetCurrentExpert(&running);
    cfxFree(running);
    if (current == S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(current, S_FALSE) << "the expert still runs";
  cfxID adding = kAddingExpert;
  EXPECT_EQ(a->RunResourceExperts2(1, &adding, 0, nullptr), S_OK);
  EXPECT_EQ(a->IsDisconnected(), 0);
  Primary(a)->Release();
}

}  // namespace
}  // namespace outtest
