// An in-process user: the program opens this machine's storage itself, through
// the in-process library, adds a device and commits. The storage file has one
// writer, so this runs only while no cfxd serves it.
#include <cstdio>

#include "datadictionary/cfxCoreIDs.h"
#include "source/Common/cfxGuidApi.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Stub/cfx.h"

// From the core data dictionary: the device class and two of its attributes.
constexpr cfxID kDevice = cfxcore::CCfDevice::kID;
constexpr cfxAttributeID kDisplayName = cfxcore::CCfDisplayed::kDisplayName;  // string
constexpr cfxAttributeID kProductNumber = cfxcore::CCfDevice::kProductNumber;  // u32

int main() {
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  options.implementationName = const_cast<wchar_t*>(L"cfxin");
  IcfxConfiguration* configuration = nullptr;
  HRESULT hr = cfxGetConfigurationEx(&options, &configuration);
  cfxFree(options.storageName);  // the open names the file it opened here
  if (hr != S_OK) {
    std::printf("open failed: 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }

  IcfxObject* device = nullptr;
  hr = configuration->CreateInstance(kDevice, 1, &device);
  if (hr == S_OK) hr = device->SetString(kDisplayName, L"Power supply");
  if (hr == S_OK) hr = device->SetU32(kProductNumber, 4200);
  if (hr == S_OK) hr = configuration->Commit(0, nullptr);
  if (hr == S_OK) {
    cfxID id{};
    device->GetID(&id);
    wchar_t* text = cfxGuidToString(id);
    std::printf("added %ls\n", text);
    cfxFree(text);
  } else {
    std::printf("adding the device failed: 0x%08x\n", static_cast<unsigned>(hr));
  }
  if (device != nullptr) device->Release();
  configuration->Release();
  return hr == S_OK ? 0 : 1;
}
