// The object enumerator of a client configuration over the program's real
// cfxd: the service's batches read record by record, bodies on the first walk
// and the IDs of objects this client holds after a Reset, merged with pending
// removals, each object once.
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

}  // namespace
}  // namespace outtest
