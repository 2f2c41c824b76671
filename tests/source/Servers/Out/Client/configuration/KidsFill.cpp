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

#include "tests/source/Servers/Out/Client/configuration/FillProgram.h"
#include "tests/source/Servers/Out/Client/configuration/KidsConfiguration.h"

using filltest::Check;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ID_FILE\n", argv[0]);
    return 2;
  }
  if (::access(argv[1], F_OK) == 0) return 0;
  IcfxConfiguration* configuration = filltest::OpenInProcess();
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
  filltest::WriteIds(argv[1], {id});
  return 0;
}
