// Another client process that changes the configuration through a client
// configuration of its own (private, client name "other"), as an application
// would:
//
//   cfxtest_configuration_client set OBJECT PRODUCT
//   cfxtest_configuration_client remove OBJECT
//
// OBJECT is a braced GUID; "set" gives the device its product number. Then it
// commits. Prints the failing step or "commit 0x%08x"; exit status 0 when the
// commit answered S_OK, 1 otherwise, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/CcfxClientConfiguration.h"
#include "source/Utilities/cfxSettings.h"

namespace {

constexpr uint32_t kProductNumber = 0x58C00010;

int Fail(const char* step, HRESULT result) {
  std::printf("%s 0x%08x\n", step, static_cast<unsigned>(result));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc >= 3 ? argv[1] : "";
  if (!(verb == "set" && argc == 4) && !(verb == "remove" && argc == 3)) {
    std::fprintf(stderr, "usage: %s set OBJECT PRODUCT | remove OBJECT\n", argv[0]);
    return 2;
  }
  const std::string text = argv[2];
  const std::wstring wide(text.begin(), text.end());
  cfxID id{};
  if (FAILED(cfxParseGuid(wide.c_str(), &id))) return 2;
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) return 2;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME;
  options.mode = CFX_MODE_PRIVATE;
  std::wstring name = L"other";
  options.clientName = name.data();
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  if (FAILED(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made))) return 2;
  IcfxConfiguration6* configuration = made;
  configuration->AddRef();
  HRESULT result = made->Initialize(&options);
  cfxFree(url);
  int status = 0;
  if (FAILED(result)) {
    made->MarkNotShared();
    status = Fail("open", result);
  } else if (verb == "set") {
    IcfxObject* object = nullptr;
    result = configuration->GetObject(id, &object);
    if (result == S_OK) {
      result = object->SetU32(kProductNumber, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
      object->Release();
    }
    if (result != S_OK) status = Fail("set", result);
  } else {
    result = configuration->RemoveObject(id, nullptr);
    if (result != S_OK) status = Fail("remove", result);
  }
  if (status == 0) {
    result = configuration->Commit(0, nullptr);
    std::printf("commit 0x%08x\n", static_cast<unsigned>(result));
    status = result == S_OK ? 0 : 1;
  }
  configuration->Release();
  return status;
}
