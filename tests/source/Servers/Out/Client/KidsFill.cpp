// Fills the installation's default storage for the children-after-commit tests
// before the service starts over it (run inside the service's namespace):
//
//   cfxtest_fill_kids ID_FILE
//
// Asks for the Kid Root class, which makes its class object and the templates
// (KidsConfiguration.h), adds one more Kid Part (the bystander) and commits;
// the bystander's 16-byte ID goes to ID_FILE. An ID_FILE that exists already
// tells a storage filled before: nothing is done. Exit status 0 on success.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Stub/cfx.h"
#include "tests/source/Servers/Out/Client/KidsConfiguration.h"

namespace {

void Check(const char* step, HRESULT result) {
  if (result == S_OK) return;
  std::fprintf(stderr, "fill: %s answered 0x%08x\n", step, static_cast<unsigned>(result));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ID_FILE\n", argv[0]);
    return 2;
  }
  if (::access(argv[1], F_OK) == 0) return 0;
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  options.implementationName = const_cast<wchar_t*>(L"cfxin");
  IcfxConfiguration* configuration = nullptr;
  Check("the in-process open", cfxGetConfigurationEx(&options, &configuration));
  IcfxClass* root = nullptr;
  Check("the root class", configuration->GetClass(kidstest::kRootClass, &root));
  root->Release();
  IcfxObject* bystander = nullptr;
  Check("the bystander", configuration->CreateInstance(kidstest::kPartClass, 1, &bystander));
  Check("its number", bystander->SetU32(kidstest::kNumber, kidstest::kBystanderNumber));
  Check("the commit", configuration->Commit(0, nullptr));
  cfxID id{};
  bystander->GetID(&id);
  bystander->Release();
  configuration->Release();
  cfxFree(options.storageName);
  // Renamed into place whole: its presence means the storage is filled.
  const std::string part = std::string(argv[1]) + ".part";
  FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr || std::fwrite(&id, sizeof id, 1, out) != 1 || std::fclose(out) != 0 ||
      std::rename(part.c_str(), argv[1]) != 0)
    Check("writing the ID", E_FAIL);
  return 0;
}
