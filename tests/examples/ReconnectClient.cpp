// A program of the local cfxd that outlives a stop of the service, through libcfx
// as an application does and by the top README's recipe:
//
//   cfxtest_reconnect_client shared|private BACK   adds a device, edits it, waits
//       for the service to go and for the file BACK to say it is back, then
//       reconnects and commits the edit
//   cfxtest_reconnect_client read DEVICE           prints the device as the service holds it
//
// Its lines: "committed {GUID}", "ready" (an edit pending), then once the loss is
// heard what each call answers while the service is gone, "waiting for the
// service", what a call answers a while after the service is back but before the
// program reconnected, and after the reconnection what its observers heard and
// its commits answered.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "datadictionary/cfxCoreIDs.h"
#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidApi.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Stub/cfx.h"

namespace {

constexpr cfxID kDevice = cfxcore::CCfDevice::kID;
constexpr cfxAttributeID kDisplayName = cfxcore::CCfDisplayed::kDisplayName;
constexpr cfxAttributeID kProductNumber = cfxcore::CCfDevice::kProductNumber;
constexpr auto kLimit = std::chrono::seconds(60);

// Counts the modifications of devices it hears and, when it answers the
// connection interface, the losses and reconnections.
class Watch final : public IcfxStorageObserver, public IcfxStorageConnectionObserver {
 public:
  explicit Watch(bool connection) : connection_(connection) {}

  // Waits until `count` of the counter reached `at_least`; false after kLimit.
  bool WaitFor(const int& count, int atLeast) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kLimit, [&] { return count >= atLeast; });
  }
  int Count(const int& count) {
    std::lock_guard<std::mutex> hold(lock_);
    return count;
  }

  int modified = 0;
  int disconnected = 0;
  int connected = 0;

  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override {
    return Bump(modified);
  }
  HRESULT OnDisconnected(IcfxStorage*) override { return Bump(disconnected); }
  HRESULT OnConnected(IcfxStorage*) override { return Bump(connected); }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }

  // Lives on main's stack past its registrations: it counts no references.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof iid) == 0) *out = static_cast<IcfxStorageObserver*>(this);
    if (connection_ && std::memcmp(&iid, &IID_IcfxStorageConnectionObserver, sizeof iid) == 0)
      *out = static_cast<IcfxStorageConnectionObserver*>(this);
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

 private:
  HRESULT Bump(int& count) {
    std::lock_guard<std::mutex> hold(lock_);
    ++count;
    changed_.notify_all();
    return S_OK;
  }

  const bool connection_;
  std::mutex lock_;
  std::condition_variable changed_;
};

void Say(const char* what, HRESULT result) {
  std::printf("%s 0x%08x\n", what, static_cast<unsigned>(result));
  std::fflush(stdout);
}

// The service was lost (calls answer CFX_E_DISCONNECTED): open the shared
// configuration again, or reconnect a private one, until it answers S_OK.
HRESULT Reconnect(IcfxConfiguration* configuration, bool shared, int attempts) {
  HRESULT hr = CFX_E_RECONNECTFAILED;
  for (int attempt = 0; attempt < attempts && hr == CFX_E_RECONNECTFAILED; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (shared) {
      IcfxConfiguration* again = nullptr;  // the same configuration, one more reference
      hr = cfxGetConfiguration(L"localhost", 0, &again);
      if (again != nullptr) again->Release();
    } else {
      IcfxConfiguration4* own = nullptr;
      hr = configuration->QueryInterface(IID_IcfxConfiguration4, reinterpret_cast<void**>(&own));
      if (hr != S_OK) return hr;
      cfxStartupOptions options = cfxShortStartupOptions(L"localhost", CFX_MODE_PRIVATE);
      BOOL otherDictionaries = 0;
      hr = own->Reconnect2(&options, &otherDictionaries);
      own->Release();
    }
  }
  return hr;
}

// The device's name and product number as a fresh private configuration reads them.
int Read(const cfxID& id) {
  IcfxConfiguration* configuration = nullptr;
  HRESULT hr = cfxGetConfiguration(L"localhost", CFX_MODE_PRIVATE, &configuration);
  if (hr != S_OK) {
    Say("open", hr);
    return 1;
  }
  IcfxObject* device = nullptr;
  hr = configuration->GetObject(id, &device);
  wchar_t* name = nullptr;
  uint32_t number = 0;
  if (hr == S_OK) hr = device->GetString(kDisplayName, &name);
  if (hr == S_OK) hr = device->GetU32(kProductNumber, &number);
  if (hr == S_OK) std::printf("device \"%ls\" product %u\n", name, number);
  else Say("read", hr);
  cfxFree(name);
  if (device != nullptr) device->Release();
  configuration->Release();
  return hr == S_OK ? 0 : 1;
}

HRESULT ReadNowhere(IcfxConfiguration* configuration) {
  IcfxObject* unread = nullptr;
  const cfxID nowhere{0x5eadbeef, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const HRESULT result = configuration->GetObject(nowhere, &unread);
  if (unread != nullptr) unread->Release();
  return result;
}

// What each call answers while the service is gone; `late` is refused.
void WhileGone(IcfxConfiguration* configuration, bool shared, IcfxObject* device, Watch& late) {
  Say("read", ReadNowhere(configuration));
  Say("set", device->SetString(kDisplayName, L"set while gone"));
  Say("observe", configuration->AddObserver(0x8, kDevice, &late));
  Say("commit", configuration->Commit(0, nullptr));
  Say("reconnect", Reconnect(configuration, shared, 1));
  IcfxConfiguration* other = nullptr;
  Say("open", cfxGetConfiguration(L"localhost", shared ? 0 : CFX_MODE_PRIVATE, &other));
  if (other != nullptr) other->Release();
  std::printf("waiting for the service\n");
  std::fflush(stdout);
}

// Waits until `back` exists, then long enough for any reconnection of the
// library's own to have come (its last attempt: 4 s after the loss).
bool WaitUntilBack(const char* back) {
  for (int i = 0; i < 1200 && !std::filesystem::exists(back); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return std::filesystem::exists(back);
}

int Run(IcfxConfiguration* configuration, bool shared, const char* back) {
  Watch watch(true);
  Watch late(false);
  HRESULT hr = configuration->AddObserver(0x8, kDevice, &watch);
  IcfxObject* device = nullptr;
  if (hr == S_OK) hr = configuration->CreateInstance(kDevice, 1, &device);
  if (hr == S_OK) hr = device->SetString(kDisplayName, L"Counter");
  if (hr == S_OK) hr = device->SetU32(kProductNumber, 1);
  if (hr == S_OK) hr = configuration->Commit(0, nullptr);
  if (hr != S_OK) {
    Say("adding the device failed", hr);
    if (device != nullptr) device->Release();
    return 1;
  }
  cfxID id{};
  device->GetID(&id);
  wchar_t* text = cfxGuidToString(id);
  std::printf("committed %ls\n", text);
  cfxFree(text);
  Say("edit", device->SetU32(kProductNumber, 2));
  std::printf("ready\n");
  std::fflush(stdout);

  int status = 1;
  if (!watch.WaitFor(watch.disconnected, 1)) {
    std::printf("the loss went unheard\n");
  } else {
    WhileGone(configuration, shared, device, late);
    if (!WaitUntilBack(back)) std::printf("the service did not come back\n");
    Say("read once back", ReadNowhere(configuration));
    std::printf("connected heard before reconnecting %d\n", watch.Count(watch.connected));
    Say("reconnected", Reconnect(configuration, shared, 120));
    std::printf("heard connected %d\n", watch.WaitFor(watch.connected, 1) ? 1 : 0);
    const int before = watch.Count(watch.modified);
    Say("commit pending", configuration->Commit(0, nullptr));
    Read(id);
    watch.WaitFor(watch.modified, before + 1);
    std::printf("late heard %d\n", late.Count(late.modified));
    Say("observe again", configuration->AddObserver(0x8, kDevice, &late));
    Say("edit again", device->SetU32(kProductNumber, 3));
    Say("commit again", configuration->Commit(0, nullptr));
    std::printf("late heard %d\n", late.WaitFor(late.modified, 1) ? late.Count(late.modified) : 0);
    configuration->RemoveObserver(&late);
    status = 0;
  }
  configuration->RemoveObserver(&watch);
  device->Release();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
    const std::string narrow = argv[2];
    return Read(cfxGuidFromString(std::wstring(narrow.begin(), narrow.end()).c_str()));
  }
  const bool shared = argc == 3 && std::strcmp(argv[1], "shared") == 0;
  if (!shared && !(argc == 3 && std::strcmp(argv[1], "private") == 0)) {
    std::fprintf(stderr, "usage: %s shared|private BACK | read DEVICE\n", argv[0]);
    return 2;
  }
  IcfxConfiguration* configuration = nullptr;
  const HRESULT hr = cfxGetConfiguration(L"localhost", shared ? 0 : CFX_MODE_PRIVATE, &configuration);
  if (hr != S_OK) {
    Say("open", hr);
    return 1;
  }
  const int status = Run(configuration, shared, argv[2]);
  configuration->Release();
  return status;
}
