#include "tests/common/LeftSemaphores.h"

#include "tests/common/SetFiles.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace cfxtest {

namespace {

void RemoveIfMine(int id) {
  if (id == -1) return;
  semid_ds info{};
  if (::semctl(id, 0, IPC_STAT, &info) == 0 && info.sem_perm.cuid == ::geteuid()) ::semctl(id, 0, IPC_RMID);
}

// Every process that has a state file open holds a shared lock on it (root's
// on its twin, in the directory "..held" of root's level), this one's static
// events included: only a file whose lock can be had exclusively, or whose
// twin is missing, is left behind.
bool Unused(const std::filesystem::path& file, bool twinned) {
  const std::filesystem::path lock = twinned ? file.parent_path() / "..held" / file.filename() : file;
  const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return twinned && errno == ENOENT;
  struct flock whole{};
  whole.l_type = F_WRLCK;
  const bool unused = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
  ::close(fd);
  return unused;
}

// An event with a set of its own records the set's ID in its file.
int OwnedSetOf(const std::filesystem::path& eventFile) {
  unsigned char bytes[9];
  const int fd = ::open(eventFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool read = fd != -1 && ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
  if (fd != -1) ::close(fd);
  if (!read) return -1;
  uint32_t set = 0, slot = 0;
  std::memcpy(&set, bytes + 1, 4);
  std::memcpy(&slot, bytes + 5, 4);
  return (set == 0xFFFFFFFFu || set == 0xFFFFFFFEu) && slot <= 0x7FFFFFFFu ? static_cast<int>(slot) : -1;
}

}  // namespace

void RemoveSemaphoreSetsLeftIn(const std::string& sharedDir) {
  std::error_code ec;
  // Root's state files lie in a level of their own.
  for (const char* level : {"/namedEvent", "/rootEvent"}) {
    const bool twinned = std::string(level) == "/rootEvent" && ::geteuid() == 0;
    for (const auto& entry : std::filesystem::directory_iterator(sharedDir + level, ec)) {
      if (!entry.is_regular_file(ec) || !Unused(entry.path(), twinned)) continue;
      if (entry.path().filename().string().rfind("sem_", 0) == 0) {
        RemoveIfMine(RecordedSet(entry.path()));
      } else {
        RemoveIfMine(OwnedSetOf(entry.path()));
      }
    }
  }
}

}  // namespace cfxtest
