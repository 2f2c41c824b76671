#pragma once
// What the programs that fill an installation's storage before its service
// starts share: failing with the step that failed, the in-process open, and
// the ID file whose presence tells a storage filled before.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Stub/cfx.h"

namespace filltest {

[[noreturn]] inline void Fail(const char* step, HRESULT result) {
  std::fprintf(stderr, "fill: %s answered 0x%08x\n", step, static_cast<unsigned>(result));
  std::exit(1);
}

inline void Check(const char* step, HRESULT result) {
  if (result != S_OK) Fail(step, result);
}

// The installation's default storage, opened through the in-process library.
inline IcfxConfiguration* OpenInProcess() {
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  options.implementationName = const_cast<wchar_t*>(L"cfxin");
  IcfxConfiguration* configuration = nullptr;
  Check("the in-process open", cfxGetConfigurationEx(&options, &configuration));
  // The open names the file it opened in the caller's options.
  cfxFree(options.storageName);
  return configuration;
}

// The IDs, 16 bytes each, renamed into place whole: the file's presence means
// the storage is filled.
inline void WriteIds(const char* path, const std::vector<cfxID>& ids) {
  const std::string part = std::string(path) + ".part";
  FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr || std::fwrite(ids.data(), sizeof(cfxID), ids.size(), out) != ids.size() ||
      std::fclose(out) != 0 || std::rename(part.c_str(), path) != 0)
    Fail("writing the IDs", E_FAIL);
}

}  // namespace filltest
