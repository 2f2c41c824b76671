// The storage proxy's files and client transactions against a real cfxd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/ServiceStorage.h"

namespace outtest {
namespace {

// Files and a client transaction reach the service and keep the connection.
TEST(StorageProxyCallsService, ExportsImportsAndHoldsAClientTransaction) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  // The writer below is a client too: it reads the service's settings.
  for (const auto& [name, value] : service.clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  const char* const kObject = "5e7e0004-1234-4000-8001-020304050607";
  const ClientRun writer = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "0x0f11e"}, "writer");
  ASSERT_EQ(writer.status, 0) << writer.err;
  const std::string objectText = kObject;
  const cfxID object = cfxGuidFromString(std::wstring(objectText.begin(), objectText.end()).c_str());

  IcfxRemoteStorage* storage = OpenServiceStorage(service, [&object](IcfxRemoteStorage* opened) {
    unsigned char* body = nullptr;
    uint32_t bodySize = 0;
    const HRESULT result = static_cast<CcfxRpcStorageProxy*>(opened)->GetObject(0, &object, &body, &bodySize);
    cfxFree(body);
    return result;
  });
  ASSERT_NE(storage, nullptr);
  auto* proxy = static_cast<CcfxRpcStorageProxy*>(storage);

  // The service's storage writes no export files yet: its failure comes
  // back as the service's answer, the connection kept. A file that is not
  // there cannot be imported.
  const std::string path = std::string(std::getenv("TMPDIR")) + "/one.cfx";
  const std::wstring file(path.begin(), path.end());
  const auto length = static_cast<uint32_t>(file.size() + 1);
  const HRESULT exported = proxy->ExportToFile(0, 1, &object, length, file.c_str());
  EXPECT_TRUE(exported == S_OK || exported == E_FAIL) << std::hex << exported;
  EXPECT_FALSE(proxy->IsDisconnected());
  unsigned char* changes = nullptr;
  uint32_t size = 0;
  uint32_t change = 0;
  const std::wstring missing = file + L".missing";
  const HRESULT imported = proxy->ImportFromFile(0, 0, length + 8, missing.c_str(), &changes, &size, &change);
  EXPECT_TRUE(FAILED(imported) && imported != CFX_E_NOSERVER) << std::hex << imported;
  EXPECT_EQ(changes, nullptr);
  EXPECT_FALSE(proxy->IsDisconnected());

  BOOL can = 0;
  uint32_t last = 0;
  EXPECT_EQ(proxy->ClientBeginTransaction(L"group", &can, &last), S_OK);
  EXPECT_EQ(can, 1);
  EXPECT_EQ(proxy->ClientEndTransaction(L"group"), S_OK);

  std::remove(path.c_str());
  storage->Release();
}

}  // namespace
}  // namespace outtest
