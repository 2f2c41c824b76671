// The object enumerator of a client configuration over the program's real
// cfxd: the service's batches read record by record, bodies on the first walk
// and the IDs of objects this client holds after a Reset, merged with pending
// removals, each object once; a walk across another client's commit, and one
// whose service went between its batches.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

constexpr uint16_t kTag = 0x74e;
constexpr uint32_t kDevices = 1500;

cfxID Device(uint32_t n) { return GUID{0x6c000000u + n, kTag, 0x4000, {0x80, 7, 1}}; }

// How often each of this test's devices was handed out, by number.
std::map<uint32_t, int> Walk(IcfxEnumObject* objects, uint32_t batch, bool asIDs) {
  std::map<uint32_t, int> seen;
  std::vector<IcfxObject*> out(batch, nullptr);
  std::vector<cfxID> ids(batch);
  IcfxEnumID* idEnum = nullptr;
  EXPECT_EQ(objects->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&idEnum)), S_OK);
  HRESULT answer = S_OK;
  while (answer == S_OK) {
    uint32_t fetched = 0;
    if (asIDs) {
      answer = idEnum->Next(batch, ids.data(), &fetched);
    } else {
      answer = objects->Next(batch, out.data(), &fetched);
      for (uint32_t i = 0; i < fetched; ++i) {
        EXPECT_EQ(out[i]->GetID(&ids[i]), S_OK);
        out[i]->Release();
      }
    }
    EXPECT_TRUE(answer == S_OK || answer == S_FALSE) << std::hex << answer;
    for (uint32_t i = 0; i < fetched; ++i)
      if (ids[i].Data2 == kTag) ++seen[ids[i].Data1 - 0x6c000000u];
  }
  idEnum->Release();
  return seen;
}

TEST(ClientEnumService, BatchesOfOneAndAThousandHandOutEachDeviceOnce) {
  CFX_REQUIRE_RUNNING_SERVICE();
  UseService(RunningService::Get());
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* config = Open(&opened, options);
  ASSERT_EQ(opened, S_OK);
  ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(config->StorageForTest()), 0xFFFFFFFE,
                               ManyDevices(kTag, kDevices)),
            S_OK);

  IcfxQuery* query = nullptr;
  ASSERT_EQ(config->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
  IUnknown* made = nullptr;
  ASSERT_EQ(config->EnumObjects(query, 2, &made), S_OK);
  IcfxEnumObject* objects = nullptr;
  ASSERT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)), S_OK);
  made->Release();

  // First walk: every body is new to this client.
  std::map<uint32_t, int> seen = Walk(objects, 1000, false);
  EXPECT_EQ(seen.size(), kDevices);
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "device " << n;

  // Two removals pending, made as a caller makes them (the proxies gone, their
  // IDs known missing here); the service now sends IDs of objects this client
  // holds, these two among them, and each batch still delivers the others.
  for (const uint32_t n : {0u, 777u}) ASSERT_EQ(config->RemoveObject(Device(n), nullptr), S_OK);
  for (const uint32_t batch : {1u, 1000u}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    ASSERT_EQ(objects->Reset(), S_OK);
    seen = Walk(objects, batch, batch == 1000);
    EXPECT_EQ(seen.size(), kDevices - 2);
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(777), 0u);
    for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "device " << n;
  }

  objects->Release();
  query->Release();
  EXPECT_EQ(config->Revert(), S_OK);
  Primary(config)->Release();
}


// A walk of this test's devices of tag `tag` begun with one object (the
// first batch read ahead), `between` run, then continued 7 a call to its end:
// how often each device was handed out, and the walk's last answer.
template <class Between>
std::map<uint32_t, int> WalkAcross(CcfxClientConfiguration* walker, uint16_t tag, Between between, HRESULT* last) {
  std::map<uint32_t, int> seen;
  IcfxQuery* query = nullptr;
  EXPECT_EQ(walker->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
  IcfxEnumID* ids = nullptr;
  *last = walker->EnumObjects(query, &ids);
  query->Release();
  if (*last != S_OK) return seen;
  std::vector<cfxID> got(7);
  uint32_t fetched = 0;
  *last = ids->Next(1, got.data(), &fetched);
  for (bool first = true; *last == S_OK; first = false) {
    for (uint32_t i = 0; i < fetched; ++i)
      if (got[i].Data2 == tag) ++seen[got[i].Data1 - 0x6c000000u];
    if (first) between();
    *last = ids->Next(7, got.data(), &fetched);
  }
  for (uint32_t i = 0; *last == S_FALSE && i < fetched; ++i)
    if (got[i].Data2 == tag) ++seen[got[i].Data1 - 0x6c000000u];
  ids->Release();
  return seen;
}

cfxStartupOptions PrivateOptions() {
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  return options;
}

TEST(ClientEnumService, AWalkAcrossAnotherClientsCommitHandsOutWhatRemainsEachOnce) {
  CFX_REQUIRE_RUNNING_SERVICE();
  UseService(RunningService::Get());
  constexpr uint16_t kOwnTag = 0x74f;
  constexpr uint32_t kOwn = 900;
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* walker = Open(&opened, PrivateOptions());
  ASSERT_EQ(opened, S_OK);
  CcfxClientConfiguration* changer = Open(&opened, PrivateOptions());
  ASSERT_EQ(opened, S_OK);
  ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(walker->StorageForTest()), 0xFFFFFFFE,
                               ManyDevices(kOwnTag, kOwn)),
            S_OK);
  // Between the first batch and the next, the other client changes every
  // third device and removes every other one, in one commit.
  const auto removed = [](uint32_t n) { return n % 2 == 0; };
  HRESULT last = E_FAIL;
  const std::map<uint32_t, int> seen = WalkAcross(
      walker, kOwnTag,
      [&] {
        for (uint32_t n = 0; n < kOwn; ++n) {
          const cfxID id = GUID{0x6c000000u + n, kOwnTag, 0x4000, {0x80, 7, 1}};
          IcfxObject* object = nullptr;
          if (n % 3 == 0 && changer->GetObject(id, &object) == S_OK) {
            EXPECT_EQ(object->SetU32(0x58C00010, n + 1), S_OK);
            object->Release();
          }
          if (removed(n)) {
            EXPECT_EQ(changer->RemoveObject(id, nullptr), S_OK);
          }
        }
        EXPECT_EQ(changer->Commit(0, nullptr), S_OK);
      },
      &last);
  EXPECT_EQ(last, S_FALSE);
  // What remains comes once; a removed one only if it came before its removal.
  for (uint32_t n = 0; n < kOwn; ++n) {
    const auto found = seen.find(n);
    const int times = found == seen.end() ? 0 : found->second;
    EXPECT_TRUE(removed(n) ? times <= 1 : times == 1) << "device " << n << ": " << times;
  }
  Primary(changer)->Release();
  Primary(walker)->Release();
}

// A service that ended between two batches (stopped and started, or killed
// and started again): the walk answers a connection error, never another
// failure, and a walk after the reconnection hands out every device.
TEST(ClientEnumService, AWalkWhoseServiceWentBetweenBatchesAnswersAConnectionError) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  constexpr uint16_t kOwnTag = 0x750;
  constexpr uint32_t kOwn = 600;
  cfxStartupOptions options = PrivateOptions();
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* walker = Open(&opened, options);
  ASSERT_EQ(opened, S_OK);
  ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(walker->StorageForTest()), 0xFFFFFFFE,
                               ManyDevices(kOwnTag, kOwn)),
            S_OK);
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "restarted");
    HRESULT last = E_FAIL;
    WalkAcross(
        walker, kOwnTag,
        [&] {
          ASSERT_TRUE(killed ? service.kill() && service.relaunch() : service.restart(false)) << service.whyNot();
          UseService(service);
        },
        &last);
    EXPECT_TRUE(last == CFX_E_DISCONNECTED || last == CFX_E_NOSERVER) << std::hex << last;
    BOOL changed = 0;
    ASSERT_TRUE(SUCCEEDED(walker->Reconnect2(&options, &changed)));
    const std::map<uint32_t, int> seen = WalkAcross(walker, kOwnTag, [] {}, &last);
    EXPECT_EQ(last, S_FALSE);
    EXPECT_EQ(seen.size(), kOwn);
    for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "device " << n;
  }
  Primary(walker)->Release();
}

}  // namespace
}  // namespace outtest
