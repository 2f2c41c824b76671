// Another client process that changes the configuration through a client
// configuration of its own (private, client name "other" unless named), as an
// application would:
//
//   cfxtest_configuration_client set OBJECT PRODUCT
//   cfxtest_configuration_client remove OBJECT
//   cfxtest_configuration_client experts ADDS COMPONENT...
//   cfxtest_configuration_client hold NAME
//   cfxtest_configuration_client listen FILE
//
// OBJECT and COMPONENT are braced GUIDs; "set" gives the device its product
// number; then it commits and prints the failing step or "commit 0x%08x".
// "experts" runs those resource experts, prints "experts 0x%08x", waits until
// its observer was told ADDS added objects and prints "added OBJECT 0x%08x" for
// each with its own read's result. "hold" takes the client transaction of the
// client group NAME, prints "granted G 0x%08x" and waits to be killed.
// "listen" adds a slow observer (5 ms a call), makes FILE, and once the
// observer was first called removes it as a caller lets an observer go before
// it ends (prints "called after its removal" and ends with 3 should it be
// called again), lets a second observer's registration wait for the delivery
// under way, and ends with the configuration released. Exit
// status 0 when the commit or the run succeeded, 1 otherwise, 2 for bad usage.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/configuration/ObserverRecorder.h"

namespace {

constexpr uint32_t kProductNumber = 0x58C00010;

int Fail(const char* step, HRESULT result) {
  std::printf("%s 0x%08x\n", step, static_cast<unsigned>(result));
  return 1;
}

bool Usable(const std::string& verb, int argc) {
  return (verb == "set" && argc == 4) || (verb == "remove" && argc == 3) || (verb == "experts" && argc >= 4) ||
         (verb == "hold" && argc == 3) || (verb == "listen" && argc == 3);
}

// Sleeps in every call; once removed, a call ends the process.
class SlowObserver final : public IcfxStorageObserver {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!zk::qal::GuidEquals(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IcfxStorageObserver*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT OnBeginChange(uint32_t) override { return Called(); }
  HRESULT OnEndChange(uint32_t) override { return Called(); }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return Called(); }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return Called(); }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return Called(); }
  HRESULT Reserved9() override { return S_OK; }

  std::atomic<bool> called{false};
  std::atomic<bool> removed{false};

 private:
  HRESULT Called() {
    if (removed.load()) {
      std::printf("called after its removal\n");
      std::fflush(stdout);
      ::_exit(3);
    }
    called.store(true);
    ::usleep(5000);
    return S_OK;
  }
};

int Listen(IcfxConfiguration6* configuration, const char* ready) {
  static SlowObserver slow;  // outlives whatever a late call would do
  if (configuration->AddObserver(0xFFFFFFFF, cfxID{}, &slow) != S_OK) return Fail("observe", E_FAIL);
  std::FILE* file = std::fopen(ready, "w");
  if (file == nullptr) return Fail("ready", E_FAIL);
  std::fclose(file);
  for (int i = 0; i < 60000 && !slow.called.load(); ++i) ::usleep(1000);
  if (!slow.called.load()) return Fail("called", E_FAIL);
  const HRESULT removed = configuration->RemoveObserver(&slow);
  slow.removed.store(true);
  outtest::Recorder second;
  // Its registration is applied once the delivery under way has ended.
  if (configuration->AddObserver(0xFFFFFFFF, cfxID{}, &second) != S_OK) return Fail("observe", E_FAIL);
  configuration->RemoveObserver(&second);
  std::printf("removed 0x%08x\n", static_cast<unsigned>(removed));
  return removed == S_OK ? 0 : 1;
}

bool Parse(const char* text, cfxID& id) {
  const std::string narrow = text;
  const std::wstring wide(narrow.begin(), narrow.end());
  return SUCCEEDED(cfxParseGuid(wide.c_str(), &id));
}

int RunExperts(CcfxClientConfiguration* made, IcfxConfiguration6* configuration, size_t adds,
               std::vector<cfxID>& components) {
  outtest::Recorder recorder;
  const outtest::Watching watching(made, recorder);
  if (!watching.added()) return Fail("observe", E_FAIL);
  const HRESULT ran =
      configuration->RunResourceExperts2(static_cast<uint32_t>(components.size()), components.data(), 0, nullptr);
  std::printf("experts 0x%08x\n", static_cast<unsigned>(ran));
  for (const cfxID& id : recorder.WaitForAdded(adds)) {
    IcfxObject* object = nullptr;
    const HRESULT read = configuration->GetObject(id, &object);
    if (object != nullptr) object->Release();
    std::printf("added %s 0x%08x\n", outtest::Braced(id).c_str(), static_cast<unsigned>(read));
  }
  return SUCCEEDED(ran) ? 0 : 1;
}

int Hold(IcfxConfiguration6* configuration) {
  IcfxSynchronizedConfiguration* synchronized = nullptr;
  HRESULT result =
      configuration->QueryInterface(IID_IcfxSynchronizedConfiguration, reinterpret_cast<void**>(&synchronized));
  if (FAILED(result)) return Fail("query", result);
  BOOL granted = 0;
  result = synchronized->CanClientTransact(&granted);
  std::printf("granted %d 0x%08x\n", granted, static_cast<unsigned>(result));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc >= 3 ? argv[1] : "";
  if (!Usable(verb, argc)) {
    std::fprintf(stderr,
                 "usage: %s set OBJECT PRODUCT | remove OBJECT | experts ADDS COMPONENT... | hold NAME | listen FILE\n",
                 argv[0]);
    return 2;
  }
  cfxID id{};
  std::vector<cfxID> components;
  if ((verb == "set" || verb == "remove") && !Parse(argv[2], id)) return 2;
  for (int i = 3; verb == "experts" && i < argc; ++i)
    if (!Parse(argv[i], components.emplace_back())) return 2;
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) return 2;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME;
  options.mode = CFX_MODE_PRIVATE;
  std::wstring name = L"other";
  if (verb == "hold") {
    const std::string group = argv[2];
    name.assign(group.begin(), group.end());
    options.mode |= CFX_MODE_CLIENTGROUP;
  }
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
  } else if (verb == "experts") {
    status = RunExperts(made, configuration, std::strtoul(argv[2], nullptr, 10), components);
  } else if (verb == "hold") {
    status = Hold(configuration);
  } else if (verb == "listen") {
    status = Listen(configuration, argv[2]);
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
  if (status == 0 && (verb == "set" || verb == "remove")) {
    result = configuration->Commit(0, nullptr);
    std::printf("commit 0x%08x\n", static_cast<unsigned>(result));
    status = result == S_OK ? 0 : 1;
  }
  configuration->Release();
  return status;
}
