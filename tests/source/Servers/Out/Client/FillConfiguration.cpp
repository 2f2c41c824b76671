// Fills the installation's default storage through the in-process library
// before the service starts over it (run inside the service's namespace):
//
//   cfxtest_fill_configuration COUNT IDS_FILE
//
// The objects and their values are those ReadConfiguration.h describes; the
// IDs the storage gave them go to IDS_FILE, 16 bytes each in creation order.
// An IDS_FILE that exists already tells a storage filled before (the service
// started again over its data): nothing is done. Exit status 0 when everything
// was committed; otherwise the failing step is printed on standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Stub/cfx.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"

namespace {

[[noreturn]] void Fail(const char* step, HRESULT result) {
  std::fprintf(stderr, "fill: %s answered 0x%08x\n", step, static_cast<unsigned>(result));
  std::exit(1);
}

void Check(const char* step, HRESULT result) {
  if (result != S_OK) Fail(step, result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT IDS_FILE\n", argv[0]);
    return 2;
  }
  if (::access(argv[2], F_OK) == 0) return 0;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  options.implementationName = const_cast<wchar_t*>(L"cfxin");
  IcfxConfiguration* configuration = nullptr;
  Check("the in-process open", cfxGetConfigurationEx(&options, &configuration));
  std::vector<cfxID> ids;
  Check("the fill", readtest::Fill(configuration, count, ids));
  configuration->Release();
  // The in-process open names the file it opened in the caller's options.
  cfxFree(options.storageName);
  // Renamed into place whole: its presence means the storage is filled.
  const std::string part = std::string(argv[2]) + ".part";
  FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr || std::fwrite(ids.data(), sizeof(cfxID), ids.size(), out) != ids.size() ||
      std::fclose(out) != 0 || std::rename(part.c_str(), argv[2]) != 0)
    Fail("writing the IDs", E_FAIL);
  return 0;
}
