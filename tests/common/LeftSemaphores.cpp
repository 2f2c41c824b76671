#include "tests/common/LeftSemaphores.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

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

// Every process that has a state file open holds a shared lock on it, this
// one's static events included: only a file that takes the exclusive lock is
// left behind.
class Unused {
 public:
  explicit Unused(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    if (fd_ != -1 && ::fcntl(fd_, F_OFD_SETLK, &whole) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Unused() {
    if (fd_ != -1) ::close(fd_);
  }
  Unused(const Unused&) = delete;
  Unused& operator=(const Unused&) = delete;
  bool held() const { return fd_ != -1; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A set file names a set under its key only while its header says the set was
// made: otherwise the key may be another directory's set.
bool NamesASet(int setFile) {
  unsigned char bytes[6];
  if (::pread(setFile, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  uint32_t magic = 0;
  std::memcpy(&magic, bytes, 4);
  return magic == 0x15E35E31u && bytes[5] == 1;
}

// An event with a set of its own records the set's ID in its file.
int OwnedSetOf(int eventFile) {
  unsigned char bytes[9];
  if (::pread(eventFile, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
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
    for (const auto& entry : std::filesystem::directory_iterator(sharedDir + level, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      const Unused file(entry.path());
      if (!file.held()) continue;
      if (entry.path().filename().string().rfind("sem_", 0) == 0) {
        const key_t key = ::ftok(entry.path().c_str(), 1);
        if (key != -1 && NamesASet(file.fd())) RemoveIfMine(::semget(key, 0, 0));
      } else {
        RemoveIfMine(OwnedSetOf(file.fd()));
      }
    }
  }
}

}  // namespace cfxtest
