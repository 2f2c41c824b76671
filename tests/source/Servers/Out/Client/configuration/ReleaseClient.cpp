// A client program of a running cfxd that lets go of its configuration as an
// application does, through libcfx:
//
//   cfxtest_release_client URL COUNT FILE [leak|enum]
//
// Opens the shared configuration of URL, adds COUNT devices in one commit and
// prints "committed 0x%08x" and "devices N" (the devices the configuration
// enumerates after it). With "enum" it then opens an enumeration of every
// object and takes a few IDs of it ("opened 0x%08x"). With FILE other than "-"
// it then makes FILE and waits (two minutes at most) for FILE.go. It releases
// the enumeration ("enumeration released MS"), the configuration (unless
// "leak" is given), prints "released MS" (the release's milliseconds) and
// returns from main, so that the libraries' exit path runs as an
// application's does. Exit status 0 when the commit succeeded, 1 otherwise, 2
// for bad usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/Stub/cfx.h"

namespace {

using Clock = std::chrono::steady_clock;

// The core dictionary's device class.
constexpr cfxID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};

HRESULT AddDevices(IcfxConfiguration* configuration, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) {
    IcfxObject* device = nullptr;
    const HRESULT made = configuration->CreateInstance(kDeviceClass, 1, &device);
    if (made != S_OK) return made;
    device->Release();
  }
  return configuration->Commit(0, nullptr);
}

uint32_t Devices(IcfxConfiguration* configuration) {
  IcfxQuery* query = nullptr;
  if (configuration->CreateObjectQuery(kDeviceClass, 0, 0, &query) != S_OK) return 0;
  IcfxEnumID* ids = nullptr;
  const HRESULT opened = configuration->EnumObjects(query, &ids);
  query->Release();
  if (opened != S_OK) return 0;
  uint32_t total = 0;
  cfxID batch[256];
  for (;;) {
    uint32_t fetched = 0;
    const HRESULT next = ids->Next(256, batch, &fetched);
    total += fetched;
    if (next != S_OK) break;
  }
  ids->Release();
  return total;
}

// An enumeration of every object, open on the service with a few IDs taken:
// no walk of it was kept, so it is the service's own enumerator.
HRESULT OpenEnumeration(IcfxConfiguration* configuration, IcfxEnumID** ids) {
  HRESULT result = configuration->EnumObjects(nullptr, ids);
  if (result != S_OK) return result;
  cfxID batch[4];
  uint32_t fetched = 0;
  result = (*ids)->Next(4, batch, &fetched);
  return result == S_OK && fetched == 4 ? S_OK : E_FAIL;
}

bool WaitForGo(const std::string& file) {
  const std::string go = file + ".go";
  if (std::FILE* made = std::fopen(file.c_str(), "w")) std::fclose(made);
  const auto end = Clock::now() + std::chrono::minutes(2);
  while (::access(go.c_str(), F_OK) != 0) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string hold = argc == 5 ? argv[4] : "";
  const bool leak = hold == "leak";
  if (argc != 4 && hold != "leak" && hold != "enum") {
    std::fprintf(stderr, "usage: %s URL COUNT FILE [leak|enum]\n", argv[0]);
    return 2;
  }
  const std::string text = argv[1];
  const std::wstring url(text.begin(), text.end());
  IcfxConfiguration* configuration = nullptr;
  const HRESULT opened = cfxGetConfiguration(url.c_str(), 0, &configuration);
  if (opened != S_OK) {
    std::printf("open 0x%08x\n", static_cast<unsigned>(opened));
    return 1;
  }
  const HRESULT committed = AddDevices(configuration, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  std::printf("committed 0x%08x\n", static_cast<unsigned>(committed));
  std::printf("devices %u\n", Devices(configuration));
  IcfxEnumID* ids = nullptr;
  if (hold == "enum") std::printf("opened 0x%08x\n", static_cast<unsigned>(OpenEnumeration(configuration, &ids)));
  std::fflush(stdout);
  if (std::string(argv[3]) != "-" && !WaitForGo(argv[3])) std::printf("no go\n");
  const auto start = Clock::now();
  if (ids != nullptr) {
    ids->Release();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("enumeration released %lld\n", static_cast<long long>(took.count()));
    std::fflush(stdout);
  }
  if (!leak) configuration->Release();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("released %lld\n", static_cast<long long>(took.count()));
  std::fflush(stdout);
  return committed == S_OK ? 0 : 1;
}
