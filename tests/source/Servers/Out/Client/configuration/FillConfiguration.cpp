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

#include <cstdint>

#include "tests/source/Servers/Out/Client/configuration/FillProgram.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT IDS_FILE\n", argv[0]);
    return 2;
  }
  if (::access(argv[2], F_OK) == 0) return 0;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  IcfxConfiguration* configuration = filltest::OpenInProcess();
  std::vector<cfxID> ids;
  filltest::Check("the fill", readtest::Fill(configuration, count, ids));
  configuration->Release();
  filltest::WriteIds(argv[2], ids);
  return 0;
}
