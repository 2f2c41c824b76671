// An application that opens the default storage in-process through the client
// library in the directory it is given, as applications do, and prints the open's
// result as 0x%08x on the last line of standard output (the libraries' traces,
// when the installation asks for them, come before it). Exit 2: no client library.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = ::dlopen((std::string(argv[1]) + "/libcfx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* get = library != nullptr ? reinterpret_cast<HRESULT (*)(cfxStartupOptions*, IcfxConfiguration**)>(
                                       ::dlsym(library, "cfxGetConfiguration2"))
                                 : nullptr;
  if (get == nullptr) {
    std::fprintf(stderr, "no client library: %s\n", ::dlerror());
    return 2;
  }
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  wchar_t implementation[] = L"cfxin";
  options.implementationName = implementation;
  IcfxConfiguration* configuration = nullptr;
  const HRESULT result = get(&options, &configuration);
  std::printf("0x%08x\n", static_cast<unsigned>(result));
  if (configuration != nullptr) configuration->Release();
  // An open that went through names its file in the record, in a block of the store's allocator.
  auto* release = reinterpret_cast<void (*)(void*)>(::dlsym(library, "cfxFree"));
  if (release != nullptr && (options.flags & CFX_STARTUP_NAME) != 0) release(options.storageName);
  return 0;
}
