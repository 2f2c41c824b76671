#include "tests/common/LeftSemaphores.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace cfxtest {

namespace {

void RemoveIfMine(int id) {
  if (id == -1) return;
  semid_ds info{};
  if (::semctl(id, 0, IPC_STAT, &info) == 0 && info.sem_perm.cuid == ::geteuid()) ::semctl(id, 0, IPC_RMID);
}

// An event with a set of its own records the set's ID in its file.
int OwnedSetOf(const std::filesystem::path& eventFile) {
  unsigned char bytes[9];
  std::ifstream in(eventFile, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return -1;
  uint32_t set = 0, slot = 0;
  std::memcpy(&set, bytes + 1, 4);
  std::memcpy(&slot, bytes + 5, 4);
  return (set == 0xFFFFFFFFu || set == 0xFFFFFFFEu) && slot <= 0x7FFFFFFFu ? static_cast<int>(slot) : -1;
}

}  // namespace

void RemoveSemaphoreSetsLeftIn(const std::string& sharedDir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sharedDir + "/namedEvent", ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.rfind("sem_", 0) == 0) {
      const key_t key = ::ftok(entry.path().c_str(), 1);
      if (key != -1) RemoveIfMine(::semget(key, 0, 0));
    } else {
      RemoveIfMine(OwnedSetOf(entry.path()));
    }
  }
}

}  // namespace cfxtest
