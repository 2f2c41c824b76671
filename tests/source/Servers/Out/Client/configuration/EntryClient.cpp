// A client program of a running cfxd that reaches it as programs do:
//
//   cfxtest_entry_client entry          through libcfx (linked), which loads libcfxout
//   cfxtest_entry_client unload LIBRARY libcfxout loaded by path, a configuration
//                                       leaked, the library unloaded
//
// "entry" opens the configuration of null, "", "LOCAL" and "localhost" and a
// private one of "localhost", and asks for a storage by name both ways. Its
// lines: "url <URL>", "shared <1 when the four are one object>", "private <1
// when it is another object>", "open <HRESULT> <1 when null>", "create ...".
// "unload" prints "threads <before> <with the configuration> <after unload>"
// and "mapped <1 while the library is still mapped>". Exit status 0 when the
// program ran to its end, 1 when a configuration could not be had.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Stub/cfx.h"

namespace {

int Threads() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

bool Mapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* c = text; c != nullptr && *c != L'\0'; ++c) out += static_cast<char>(*c);
  return out;
}

// The object behind an interface, for identity.
IUnknown* Identity(IcfxConfiguration* configuration) {
  IUnknown* unknown = nullptr;
  configuration->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  if (unknown != nullptr) unknown->Release();
  return unknown;
}

int Entry() {
  IcfxConfiguration* shared[4] = {};
  const wchar_t* names[4] = {nullptr, L"", L"LOCAL", L"localhost"};
  for (int i = 0; i < 4; ++i) {
    const HRESULT hr = cfxGetConfiguration(names[i], 0, &shared[i]);
    if (hr != S_OK || shared[i] == nullptr) {
      std::printf("get %d 0x%08x\n", i, static_cast<unsigned>(hr));
      return 1;
    }
  }
  wchar_t* url = nullptr;
  shared[0]->GetURL(&url);
  std::printf("url %s\n", Narrow(url).c_str());
  cfxFree(url);
  bool same = true;
  for (IcfxConfiguration* c : shared) same = same && Identity(c) == Identity(shared[0]);
  std::printf("shared %d\n", same ? 1 : 0);
  IcfxConfiguration* own = nullptr;
  const HRESULT hr = cfxGetConfiguration(L"localhost", CFX_MODE_PRIVATE, &own);
  std::printf("private %d\n", hr == S_OK && own != nullptr && Identity(own) != Identity(shared[0]) ? 1 : 0);
  if (own != nullptr) own->Release();
  for (IcfxConfiguration* c : shared) c->Release();

  IcfxStorage* storage = reinterpret_cast<IcfxStorage*>(&storage);  // not null before the call
  HRESULT answer = cfxOpenStorage(L"localhost", 0, &storage);
  std::printf("open 0x%08x %d\n", static_cast<unsigned>(answer), storage == nullptr ? 1 : 0);
  storage = reinterpret_cast<IcfxStorage*>(&storage);
  answer = cfxCreateStorage(L"localhost", 0, &storage);
  std::printf("create 0x%08x %d\n", static_cast<unsigned>(answer), storage == nullptr ? 1 : 0);
  cfxFinalize();
  return 0;
}

int Unload(const char* library) {
  const int before = Threads();
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("dlopen %s\n", ::dlerror());
    return 1;
  }
  using Get = HRESULT (*)(const wchar_t*, uint32_t, IcfxConfiguration**);
  const auto get = reinterpret_cast<Get>(::dlsym(handle, "cfxoutGetConfiguration"));
  IcfxConfiguration* leaked = nullptr;
  const HRESULT hr = get != nullptr ? get(L"localhost", 0, &leaked) : E_FAIL;
  if (hr != S_OK || leaked == nullptr) {
    std::printf("get 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  const int with = Threads();
  ::dlclose(handle);
  // An ended thread may still be listed for a moment after it was joined.
  int after = Threads();
  for (int i = 0; i < 500 && after != before; ++i) {
    ::usleep(10000);
    after = Threads();
  }
  std::printf("threads %d %d %d\n", before, with, after);
  std::printf("mapped %d\n", Mapped("libcfxout.so") ? 1 : 0);
  // The leaked configuration is the point: no leak report at exit.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "entry") == 0) return Entry();
  if (argc == 3 && std::strcmp(argv[1], "unload") == 0) return Unload(argv[2]);
  std::fprintf(stderr, "usage: %s entry | unload LIBRARY\n", argv[0]);
  return 2;
}
