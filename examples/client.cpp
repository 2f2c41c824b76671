// A client program of the local cfxd, through libcfx as every application
// reaches the store:
//
//   cfx_example_client                     lists the devices, adds one, commits
//                                          and waits for another process to change it
//   cfx_example_client set DEVICE NUMBER   changes that device's product number
//
// Run the first, then the second with the GUID the first printed: the first
// hears the change through its observer, prints it and ends.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "source/Common/IcfxStorageObserver.h"
#include "datadictionary/cfxCoreIDs.h"
#include "source/Common/cfxGuidApi.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Stub/cfx.h"

namespace {

// From the core data dictionary: the device class and two of its attributes.
constexpr cfxID kDevice = cfxcore::CCfDevice::kID;
constexpr cfxAttributeID kDisplayName = cfxcore::CCfDisplayed::kDisplayName;  // string
constexpr cfxAttributeID kProductNumber = cfxcore::CCfDevice::kProductNumber;  // u32

// Told on the configuration's events thread of every committed change, this
// configuration's own commits included; added after the program's own commit,
// it hears what another process changes.
class DeviceWatch final : public IcfxStorageObserver {
 public:
  explicit DeviceWatch(const cfxID& device) : device_(device) {}

  // Waits until another process changed the device; false after `limit`.
  bool WaitForChange(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return heard_; });
  }

  HRESULT OnObjectModified(IcfxStorage*, IcfxObject* object, uint32_t, const cfxAttributeID*) override {
    cfxID id{};
    if (object->GetID(&id) == S_OK && std::memcmp(&id, &device_, sizeof id) == 0) {
      std::lock_guard<std::mutex> hold(lock_);
      heard_ = true;
      changed_.notify_all();
    }
    return S_OK;
  }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }

  // The observer lives on main's stack and outlives its registration, so it
  // counts nothing; it answers no extension of the interface.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = std::memcmp(&iid, &IID_IUnknown, sizeof iid) == 0 ? this : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

 private:
  const cfxID device_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool heard_ = false;
};

int Failed(const char* step, HRESULT result) {
  std::printf("%s failed: 0x%08x\n", step, static_cast<unsigned>(result));
  return 1;
}

void PrintDevice(const char* what, IcfxObject* device) {
  cfxID id{};
  wchar_t* name = nullptr;
  uint32_t number = 0;
  device->GetID(&id);
  device->GetString(kDisplayName, &name);
  device->GetU32(kProductNumber, &number);
  wchar_t* text = cfxGuidToString(id);
  std::printf("%s %ls \"%ls\" product %u\n", what, text, name != nullptr ? name : L"", number);
  cfxFree(text);
  cfxFree(name);
}

// Reads every device, adds one, commits, and waits to hear the change.
int AddAndWatch(IcfxConfiguration* configuration) {
  IcfxQuery* devices = nullptr;
  HRESULT hr = configuration->CreateObjectQuery(kDevice, 1 /* and its subclasses */, 0, &devices);
  if (hr != S_OK) return Failed("CreateObjectQuery", hr);
  IcfxEnumID* found = nullptr;
  hr = configuration->EnumObjects(devices, &found);
  devices->Release();
  if (hr != S_OK) return Failed("EnumObjects", hr);
  cfxID id{};
  uint32_t fetched = 0;
  while (found->Next(1, &id, &fetched) == S_OK && fetched == 1) {
    IcfxObject* device = nullptr;
    if (configuration->GetObject(id, &device) == S_OK) {
      PrintDevice("read", device);
      device->Release();
    }
  }
  found->Release();

  // A new object lives in this process until the commit sends it.
  IcfxObject* device = nullptr;
  hr = configuration->CreateInstance(kDevice, 1 /* with the children its class names */, &device);
  if (hr != S_OK) return Failed("CreateInstance", hr);
  hr = device->SetString(kDisplayName, L"Oscilloscope");
  if (hr == S_OK) hr = device->SetU32(kProductNumber, 7000);
  if (hr == S_OK) hr = configuration->Commit(0, nullptr);
  if (hr != S_OK) {
    device->Release();
    return Failed("adding the device", hr);
  }
  PrintDevice("committed", device);
  device->GetID(&id);

  // Modifications (mask 0x8) of objects of the device class.
  DeviceWatch watch(id);
  hr = configuration->AddObserver(0x8, kDevice, &watch);
  if (hr != S_OK) {
    device->Release();
    return Failed("AddObserver", hr);
  }
  std::printf("waiting for another process to change the device\n");
  std::fflush(stdout);
  const bool heard = watch.WaitForChange(std::chrono::seconds(60));
  configuration->RemoveObserver(&watch);
  if (heard) PrintDevice("heard", device);
  device->Release();
  return heard ? 0 : Failed("waiting", E_FAIL);
}

// Sets the product number of a device and commits.
int SetNumber(IcfxConfiguration* configuration, const char* deviceText, uint32_t number) {
  const std::string narrow = deviceText;
  const cfxID id = cfxGuidFromString(std::wstring(narrow.begin(), narrow.end()).c_str());
  IcfxObject* device = nullptr;
  HRESULT hr = configuration->GetObject(id, &device);
  if (hr != S_OK) return Failed("GetObject", hr);
  hr = device->SetU32(kProductNumber, number);
  device->Release();
  if (hr != S_OK) return Failed("SetU32", hr);
  hr = configuration->Commit(0, nullptr);
  if (hr != S_OK) return Failed("Commit", hr);
  std::printf("set product %u\n", number);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool set = argc == 4 && std::strcmp(argv[1], "set") == 0;
  if (argc != 1 && !set) {
    std::fprintf(stderr, "usage: %s [set DEVICE NUMBER]\n", argv[0]);
    return 2;
  }
  // The shared configuration of this machine's service: every caller of this
  // process that asks for it gets the same one.
  IcfxConfiguration* configuration = nullptr;
  const HRESULT hr = cfxGetConfiguration(L"localhost", 0, &configuration);
  if (hr != S_OK) return Failed("cfxGetConfiguration", hr);
  const int status = set ? SetNumber(configuration, argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)))
                         : AddAndWatch(configuration);
  configuration->Release();
  return status;
}
