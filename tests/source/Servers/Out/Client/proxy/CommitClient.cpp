// Another client process that commits through its own storage proxy into the
// configuration ReadConfiguration.h describes:
//
//   cfxtest_commit_client IDS_FILE COUNT FIRST N VALUE
//
// sets the u32 value of objects FIRST .. FIRST+N-1 (skipping removed ones) to
// VALUE, one commit each. Prints "commits <number done>"; exit status 0 when
// every commit succeeded, else the failing one is printed and the status is 1.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s IDS_FILE COUNT FIRST N VALUE\n", argv[0]);
    return 2;
  }
  std::vector<cfxID> ids(std::strtoul(argv[2], nullptr, 10));
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const uint32_t value = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr || std::fread(ids.data(), sizeof(cfxID), ids.size(), in) != ids.size()) return 2;
  std::fclose(in);
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) return 2;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  IcfxRemoteStorage* storage = nullptr;
  const HRESULT opened = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
  cfxFree(url);
  if (opened != S_OK) {
    std::printf("open 0x%08x\n", static_cast<unsigned>(opened));
    return 1;
  }
  auto* proxy = static_cast<CcfxRpcStorageProxy*>(storage);
  uint32_t done = 0;
  int status = 0;
  for (uint32_t i = first; i < first + n && i < ids.size() && status == 0; ++i) {
    if (readtest::IsRemoved(i)) continue;
    const HRESULT result = clienttest::Commit(
        proxy, 0xFFFFFFFE, svrtest::ChangeBuffer().ModifyU32(readtest::ClassOf(i), ids[i], readtest::kU32, value).Bytes());
    if (result != S_OK) {
      std::printf("commit %u 0x%08x\n", i, static_cast<unsigned>(result));
      status = 1;
    } else {
      ++done;
    }
  }
  storage->Release();
  std::printf("commits %u\n", done);
  return status;
}
