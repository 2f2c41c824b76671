#include "zk/qal/osdep/NamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/NamedEventFiles.h"
#include "zk/qal/osdep/NamedEventSets.h"
#include "zk/qal/osdep/NamedEventStateFile.h"
#include "zk/qal/osdep/NamedEventSweep.h"
#include "zk/qal/osdep/NoSpace.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/RegularFile.h"
#include "zk/qal/osdep/SafeClose.h"
#include "zk/qal/osdep/ThreadSanitizer.h"

namespace zk::qal::osdep {

using namespace named_event;

namespace {

// Set numbers tried before a new event is refused; 256 sets hold 32768 events.
constexpr uint32_t kMaxSets = 256;
// The set whose first semaphore is the bell; it holds no events.
constexpr uint32_t kBellSet = 0;
// A semaphore's greatest value (SEMVMX): the bell starts again at 0 from there.
constexpr int kBellTop = 32767;
constexpr char kStateFileMutexName[] = "zk_qal_osdep_NamedEvent_StateFileMutex";
// Event and set files: their maker writes them, every user may read them to
// find the semaphore of an event. An owned event's file only its user reads.
constexpr uint32_t kStateFileMode = 0644;
constexpr uint32_t kOwnedFileMode = 0600;
// Far longer than any change of the state files takes (as a journal marker's).
constexpr uint32_t kStateFileLockWaitMs = 10000;

// Lines recorded by the failures that callers and logs know by their location.
constexpr int32_t kEventFileWriteLine = 1215;  // a slot's event file cannot be written
constexpr int32_t kForeignStateLine = 1230;    // another process's event does not check out
constexpr int32_t kOtherModeLine = 1268;       // open here with the other reset mode
constexpr int32_t kSetLine = 1334;
constexpr int32_t kResetLine = 1340;
constexpr int32_t kTryWaitLine = 1354;
constexpr int32_t kIsSetLine = 1367;
constexpr int32_t kWaitLine = 1381;
constexpr int32_t kTimedWaitLine = 1431;
constexpr int32_t kStateFileLockLine = 1440;  // the state files' lock stayed held
constexpr int32_t kSetsUsedUpLine = 1450;       // the kernel makes no more sets
constexpr int32_t kSetNumbersFullLine = 1451;   // every set number's slots are taken

constexpr char kSetsUsedUp[] = "the system's semaphore sets are used up (No space left on device)";
constexpr char kSetNumbersFull[] = "every semaphore set of the named events is full (No space left on device)";

// The level of the shared directory that holds an event's state files: root's
// own, which no other user can write, or the one every user shares.
enum class Level : uint8_t { kShared, kRoot };

// Set kBellSet is handed out as the bell of its level; the others never are.
struct SemaphoreSet final : WakeBell {
  Level level = Level::kShared;
  uint32_t number = 0;
  ANSIString path;
  // fd -1 when the set is unusable; own: this user's set file, whose slots
  // alone are given out or freed here
  StateFile file;
  int failure = 0;  // why an unusable set could not be made or joined (errno), when known
  int semId = -1;
  int32_t refs = 0;  // EventData of this process using the set; changed under the process lock

  uint32_t ticket() noexcept override;
  void sleepPast(uint32_t ticket, uint32_t milliseconds) noexcept override;
};

struct NameLess {
  bool operator()(const String& a, const String& b) const { return a.compare(b) < 0; }
};

}  // namespace

struct NamedEvent::EventData {
  String name;
  Level level = Level::kShared;  // of the event file, and so of its sets
  ANSIString path;
  // An owned event's set is its own (not in the sets map): deleted with it.
  std::unique_ptr<SemaphoreSet> ownedSet;
  SemaphoreSet* set = nullptr;
  SemaphoreSet* bell = nullptr;  // set kBellSet of the event's directory
  uint32_t slot = kNoSlot;
  bool manual = false;
  StateFile file;  // own: this user's event file; another's (root's) is only read
  bool made = false;  // an owned event this process made
  int32_t refs = 0;  // NamedEvent objects; changed under the process lock
};

namespace {

using EventData = NamedEvent::EventData;

// Process-wide state of named events. Created on first use and never destroyed,
// so that events owned by other static objects stay usable until exit.
struct Statics {
  // Guards both maps, every count and stateFileMutex. Lock order: the process
  // lock, then the state-file mutex.
  RecursiveMutex processLock;
  // Taken by every process of this user around every access to the state
  // files, so the read-modify-write steps on a set's free list are atomic
  // between processes. Each user has its own (its lock file is its alone), and
  // writes only its own state files: no other user can stall it. It exists
  // while this process has an event or a set open, so its lock file is always
  // the one beside the state files in use.
  std::unique_ptr<Mutex> stateFileMutex;
  std::map<std::pair<Level, uint32_t>, SemaphoreSet*> sets;
  std::map<String, EventData*, NameLess> events;
  TickCounter ticks;
};

Statics& GetStatics() {
  static NeverDestroyed<Statics> statics;
  return statics.get();
}

// Root's state-file mutex has the plain name, every other user's its user
// number after it.
std::string StateFileMutexName() {
  const uid_t self = ::geteuid();
  return self == 0 ? std::string(kStateFileMutexName) : kStateFileMutexName + ("." + std::to_string(self));
}

// Holds the state-file mutex for one scope, creating it when this process has
// none. Called with the process lock held. Only this user's processes can hold
// it; still the wait is bounded: a holder that keeps it far longer than a change
// of the state files takes fails the event's open or close (PosixError
// EWOULDBLOCK) instead of stalling it for ever.
class StateFileLock {
 public:
  explicit StateFileLock(Statics& statics) {
    const std::string name = StateFileMutexName();
    if (statics.stateFileMutex == nullptr) statics.stateFileMutex = std::make_unique<Mutex>(String(name.c_str()));
    mutex_ = statics.stateFileMutex.get();
    if (!mutex_->lockFor(kStateFileLockWaitMs)) {
      const std::string why = "named mutex " + name + " is held by another process";
      ZK_QAL_THROW_AT(PosixError, kStateFileLockLine, ANSIString(why.c_str()), EWOULDBLOCK);
    }
  }
  ~StateFileLock() { mutex_->unlock(); }
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

 private:
  Mutex* mutex_;
};

// Closes the state-file mutex once this process has no event and no set open.
// Called with the process lock held and the state-file mutex released.
void DropStateFileMutexWhenIdle(Statics& statics) noexcept {
  if (statics.events.empty() && statics.sets.empty()) statics.stateFileMutex.reset();
}

bool UsableName(const String& name) {
  if (name.empty() || name.containsNull() || name.find(L'/') != String::npos) return false;
  if (name.compare(String(".")) == 0 || name.find(String("..")) != String::npos) return false;
  const bool setFileForm = name.size() > 4 && name.substr(0, 4).compare(String("sem_")) == 0 &&
                           name.find_first_not_of(String("0123456789"), 4) == String::npos;
  return !setFileForm;
}

key_t Ftok(const ANSIString& path) {
  key_t key;
  do key = ::ftok(path.c_str(), 1);
  while (key == -1 && errno == EINTR);
  return key;
}

// A state file's path in its level. Root's level is made by root only; to
// another user it is known only while it is root's alone (else: empty).
ANSIString StateFilePath(Level level, const String& name) {
  if (level == Level::kShared) return GetSharedUnixFilePath(String("namedEvent"), name);
  if (::geteuid() == 0) return GetRootSharedFilePath(String("rootEvent"), name);
  return FindRootSharedFilePath(String("rootEvent"), name);
}

ANSIString SetFilePath(Level level, uint32_t number) {
  return StateFilePath(level, String(("sem_" + std::to_string(number)).c_str()));
}

// Root's processes lock twins of root's files (NamedEventStateFile.h).
bool Twinned(Level level) { return level == Level::kRoot && ::geteuid() == 0; }

uid_t OwnerOf(int fd) {
  struct stat info{};
  return ::fstat(fd, &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}


// The set of that number, opened and entered in the sets map when it is not
// there yet; unusable (fd -1) when its file or semaphore set cannot be used.
// Called with the process lock and the state-file mutex held.
SemaphoreSet* OpenSet(Statics& statics, Level level, uint32_t number) {
  auto found = statics.sets.find({level, number});
  if (found != statics.sets.end()) return found->second;
  auto owned = std::make_unique<SemaphoreSet>();
  SemaphoreSet* set = owned.get();
  set->level = level;
  set->number = number;
  statics.sets.emplace(std::make_pair(level, number), set);
  owned.release();
  try {
    set->path = SetFilePath(level, number);
    if (set->path.empty()) ZK_QAL_THROW(PosixError, ENOENT);
    // Another user's set file is refused: the set is unusable here.
    set->file = OpenStateFile(set->path, kStateFileMode, Twinned(level));
    if (AcquireStateFile(set->file.lockFd, set->file.own) == Claim::kUser) {
      set->semId = JoinRecordedSet(set->file.fd, OwnerOf(set->file.fd));
    } else {
      set->semId = MakeSet(set->file.fd);
      if (set->semId != -1 && LockStateFile(set->file.lockFd, LOCK_SH) != 0) {
        const int error = errno;
        ::semctl(set->semId, 0, IPC_RMID);
        set->semId = -1;
        errno = error;
      }
      if (set->semId == -1) {
        set->failure = errno;
        // Alone with the file: what names no set goes, so none piles up.
        RemoveStateFile(set->path.c_str(), set->file.twinned);
      }
    }
    if (set->semId == -1) CloseStateFile(set->file);
  } catch (const PosixError& error) {
    set->semId = -1;
    set->failure = error.osError();
    CloseStateFile(set->file);
  } catch (const exception::Exception&) {
    set->semId = -1;
    CloseStateFile(set->file);
  } catch (...) {
    CloseStateFile(set->file);
    statics.sets.erase({level, number});
    delete set;
    throw;
  }
  return set;
}

// Drops one reference; the last one removes the set from the machine when no
// other process uses it. Called with the process lock held; reports nothing.
void ReleaseSet(Statics& statics, SemaphoreSet* set) noexcept {
  if (set == nullptr || --set->refs > 0) return;
  if (set->file.fd >= 0) {
    try {
      StateFileLock lock(statics);  // lock order: the process lock (held), then this one
      if (set->file.own && LockStateFile(set->file.lockFd, LOCK_EX | LOCK_NB) == 0) {
        const uint8_t invalid = 0;
        // A set an administrator removed already leaves a file to remove all the same.
        if (WriteAt(set->file.fd, kValidOffset, &invalid, 1) &&
            (::semctl(set->semId, 0, IPC_RMID) == 0 || errno == EINVAL || errno == EIDRM))
          RemoveStateFile(set->path.c_str(), set->file.twinned);
      }
      CloseStateFile(set->file);
    } catch (...) {
      CloseStateFile(set->file);
    }
  }
  statics.sets.erase({set->level, set->number});
  delete set;
}

// Takes the set of its own the event file names, in the requested mode. A
// process alone with the file takes it over only when it still stands under
// the recorded key (its ID may since have gone to another event's set); one
// that joins an event in use trusts a file of an earlier build without one.
bool AdoptOwnedSet(EventData& data, const EventRecord& record, bool alone) {
  if (record.set != (data.manual ? kOwnedManual : kOwnedAuto) || record.slot > 0x7FFFFFFFu) return false;
  struct stat file;
  if (::fstat(data.file.fd, &file) != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  const int id = static_cast<int>(record.slot);
  if (record.keyed ? !SetHasKey(id, record.key) : alone) return false;
  semid_ds info{};
  if (StatSemaphoreSet(id, info) != 0 || info.sem_nsems != 1 || (info.sem_perm.mode & 0022) != 0)
    return false;
  auto set = std::make_unique<SemaphoreSet>();
  set->number = record.set;
  set->semId = id;
  set->refs = 1;
  data.set = set.get();
  data.ownedSet = std::move(set);
  data.slot = 0;
  return true;
}

bool AdoptRecordedSlot(Statics& statics, EventData& data, key_t key, bool alone) {
  EventRecord record;
  if (!ReadEventFile(data.file.fd, record)) return false;
  if (record.owned()) return AdoptOwnedSet(data, record, alone);
  // The shared level's events have sets of their own only.
  if (data.level == Level::kShared || record.set == 0 || record.set > kMaxSets) return false;
  SemaphoreSet* set = OpenSet(statics, data.level, record.set);
  ++set->refs;
  SetHeader header;
  SlotRecord slot;
  const bool ok = set->file.fd >= 0 && ReadSetHeader(set->file.fd, header) && header.usable() &&
                  record.slot < header.nsems && ReadSlot(set->file.fd, record.slot, slot) &&
                  slot.inUse == 1 && slot.manual == (data.manual ? 1 : 0) &&
                  static_cast<uint32_t>(slot.link) == static_cast<uint32_t>(key);
  if (!ok) {
    ReleaseSet(statics, set);
    return false;
  }
  data.set = set;
  data.slot = record.slot;
  return true;
}

// The kernel's shortage is told in words (a start that fails for it says
// why); either shortage is ENOSPC.
[[noreturn]] void ThrowNoSet() {
  if (KernelSetsUsedUp()) ZK_QAL_THROW_AT(PosixError, kSetsUsedUpLine, ANSIString(kSetsUsedUp), ENOSPC);
  ZK_QAL_THROW_AT(PosixError, kSetNumbersFullLine, ANSIString(kSetNumbersFull), ENOSPC);
}

// Takes the head of the set's free list for the event; false when the set is
// full, inconsistent or cannot be written.
bool ClaimSlot(SemaphoreSet& set, EventData& data, key_t key) {
  SetHeader header;
  if (!ReadSetHeader(set.file.fd, header) || !header.usable() || header.freeCount == 0) return false;
  const uint32_t slot = header.head;
  SlotRecord record;
  if (!ReadSlot(set.file.fd, slot, record) || record.inUse != 0) return false;
  const uint32_t next = static_cast<uint32_t>(record.link);
  if (header.freeCount > 1 && next >= header.nsems) return false;

  if (!WriteEventFile(data.file.fd, EventRecord{set.number, slot})) {
    if (IsNoSpace(errno)) ThrowNoSpace(data.path.c_str(), errno);
    ZK_QAL_THROW_AT(PosixError, kEventFileWriteLine, ENOLCK);
  }
  const uint8_t owner[2] = {1, static_cast<uint8_t>(data.manual ? 1 : 0)};
  const uint64_t link = static_cast<uint64_t>(static_cast<int64_t>(key));
  if (!WriteAt(set.file.fd, SlotOffset(slot), owner, sizeof owner) ||
      !WriteAt(set.file.fd, SlotOffset(slot) + 2, &link, sizeof link) ||
      !WriteU32(set.file.fd, kFreeCountOffset, header.freeCount - 1) ||
      !WriteU32(set.file.fd, kHeadOffset, header.freeCount > 1 ? next : kNoSlot))
    return false;
  data.slot = slot;
  return true;
}

// Gives the event, whose file this process made or is alone with, a new
// semaphore set of its own (mode 0600) for the user `owner`, recorded in the
// file with its key. Throws PosixError; nothing of the set then stays.
void MakeOwnSet(EventData& data, uint32_t owner) {
  key_t setKey = IPC_PRIVATE;
  const int id = MakeKeyedSet(1, kOwnedFileMode, setKey);
  if (id == -1 && errno == ENOSPC) ThrowNoSet();
  if (id == -1) ZK_QAL_THROW(PosixError);
  try {
    if (owner != ::geteuid()) {
      semid_ds info{};
      if (StatSemaphoreSet(id, info) != 0) ZK_QAL_THROW(PosixError);
      info.sem_perm.uid = owner;
      info.sem_perm.mode = kOwnedFileMode;
      SemaphoreArgument argument{};
      argument.buf = &info;
      if (::semctl(id, 0, IPC_SET, argument) != 0) ZK_QAL_THROW(PosixError);
      // Given away where this process may (root); otherwise it stays this
      // process's, which its user must be able to read, and no other user may
      // write either.
      if (::fchown(data.file.fd, owner, static_cast<gid_t>(-1)) != 0 &&
          ::fchmod(data.file.fd, kStateFileMode) != 0)
        ZK_QAL_THROW(PosixError);
    }
    const uint32_t marker = data.manual ? kOwnedManual : kOwnedAuto;
    if (!WriteEventFile(data.file.fd, EventRecord{marker, static_cast<uint32_t>(id), true, setKey})) {
      if (IsNoSpace(errno)) ThrowNoSpace(data.path.c_str(), errno);
      ZK_QAL_THROW_AT(PosixError, kEventFileWriteLine, ENOLCK);
    }
    auto set = std::make_unique<SemaphoreSet>();
    set->number = marker;
    set->semId = id;
    set->refs = 1;
    data.set = set.get();
    data.ownedSet = std::move(set);
    data.slot = 0;
  } catch (...) {
    ::semctl(id, 0, IPC_RMID);
    throw;
  }
}

// A skip file keeps a set number out of use. Anyone may write in /tmp, so
// only a file that root or this user put there counts: a regular file with
// one name, not a link. Whatever cannot be examined is no skip file.
bool SkipFilePresent(uint32_t number) {
  const std::string path = "/tmp/torvane/zk_qal_osdep_NamedEvent_sem_" + std::to_string(number);
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_uid == 0 || info.st_uid == ::geteuid());
}

void AllocateSlot(Statics& statics, EventData& data, key_t key) {
  for (uint32_t number = 1; number <= kMaxSets; ++number) {
    if (SkipFilePresent(number)) continue;
    SemaphoreSet* set = OpenSet(statics, data.level, number);
    ++set->refs;
    // Out of the kernel's sets or of room for files, every further number
    // would fail alike.
    if (set->file.fd < 0 && IsNoSpace(set->failure)) {
      const int failure = set->failure;
      const ANSIString path = set->path;
      ReleaseSet(statics, set);
      if (KernelSetsUsedUp()) ThrowNoSet();
      ThrowNoSpace(path.c_str(), failure);
    }
    bool claimed = false;
    try {
      claimed = set->file.fd >= 0 && set->file.own && ClaimSlot(*set, data, key);
    } catch (...) {
      ReleaseSet(statics, set);
      throw;
    }
    if (claimed) {
      data.set = set;
      return;
    }
    ReleaseSet(statics, set);
  }
  ThrowNoSet();
}

}  // namespace

namespace {

int SetSemaphore(const EventData& data, int value) {
  SemaphoreArgument argument{};
  argument.val = value;
  return ::semctl(data.set->semId, static_cast<int>(data.slot), SETVAL, argument);
}

// Gives a slot back to its set's free list and removes the event file, when no
// other process has the event open. Called with the process lock held;
// reports nothing: a failed step leaves state that the next opener reuses.
void CloseEventFiles(Statics& statics, EventData& data) noexcept {
  try {
    StateFileLock lock(statics);  // lock order: the process lock (held), then this one
    if (data.ownedSet != nullptr) {
      // The last process of an owned event removes its set and its file.
      if (LockStateFile(data.file.lockFd, LOCK_EX | LOCK_NB) == 0) {
        ::semctl(data.ownedSet->semId, 0, IPC_RMID);
        RemoveStateFile(data.path.c_str(), data.file.twinned);
      }
    } else if (data.file.own && LockStateFile(data.file.lockFd, LOCK_EX | LOCK_NB) == 0) {
      // Another user's event file and set are left to their owner.
      if (data.set->file.own) FreeSlot(data.set->file.fd, data.slot);
      RemoveStateFile(data.path.c_str(), data.file.twinned);
    }
  } catch (...) {
  }
  CloseStateFile(data.file);
}

// Takes a reference to the bell of the event's level. Only root's level has
// one: anyone may stand a file or a set at a name in the shared level, and a
// bell there would be whoever's came first.
void OpenBell(Statics& statics, EventData& data) {
  if (data.level != Level::kRoot) return;
  data.bell = OpenSet(statics, data.level, kBellSet);
  ++data.bell->refs;
}

// Opens the event file: root's in root's own level; another user's process
// takes root's event of the name when root has one, else the one in the level
// every user shares.
StateFile OpenEventFile(EventData& data) {
  if (::geteuid() != 0) {
    data.level = Level::kRoot;
    data.path = StateFilePath(Level::kRoot, data.name);
    try {
      if (!data.path.empty()) return OpenStateFile(data.path, kStateFileMode, false);
    } catch (const PosixError& error) {
      if (error.osError() != ENOENT) throw;
    }
  }
  data.level = ::geteuid() == 0 ? Level::kRoot : Level::kShared;
  data.path = StateFilePath(data.level, data.name);
  return OpenStateFile(data.path, kStateFileMode, Twinned(data.level));
}

// Opens the event file and finds or allocates its slot. Called with the
// process lock held; on failure nothing of the event remains in this process,
// nor a file it was alone with.
void OpenEventFiles(Statics& statics, EventData& data, bool initiallySet) {
  // Lock order: the process lock (held), then the state-file mutex.
  StateFileLock stateLock(statics);
  data.file = OpenEventFile(data);
  bool alone = false;
  try {
    OpenBell(statics, data);
    const key_t key = Ftok(data.path);
    if (key == -1) ZK_QAL_THROW(PosixError);
    if (AcquireStateFile(data.file.lockFd, data.file.own) == Claim::kUser) {
      // Another process has the event open: its slot must check out as it is.
      if (!AdoptRecordedSlot(statics, data, key, false)) ZK_QAL_THROW_AT(PosixError, kForeignStateLine, ENOLCK);
    } else {
      alone = true;
      if (!AdoptRecordedSlot(statics, data, key, true)) {
        // Every set of the shared level is one event's, which only its user
        // may touch: no name another user makes there can stand in its way.
        if (data.level == Level::kShared)
          MakeOwnSet(data, ::geteuid());
        else
          AllocateSlot(statics, data, key);
      }
      // The semaphore may hold a stale value of an earlier owner of the slot.
      SetSemaphore(data, data.manual != initiallySet ? 1 : 0);
      if (LockStateFile(data.file.lockFd, LOCK_SH) != 0) ZK_QAL_THROW(PosixError);
    }
  } catch (...) {
    // Alone with it, nobody else uses its own set.
    if (alone && data.ownedSet != nullptr) ::semctl(data.ownedSet->semId, 0, IPC_RMID);
    if (alone && (data.set == nullptr || data.ownedSet != nullptr))
      RemoveStateFile(data.path.c_str(), data.file.twinned);
    CloseStateFile(data.file);
    if (data.ownedSet == nullptr) ReleaseSet(statics, data.set);
    ReleaseSet(statics, data.bell);
    data.ownedSet.reset();
    data.set = nullptr;
    data.bell = nullptr;
    throw;
  }
  KeepLockOnly(data.file);
}

// Removes what stands at an event's name when no process has it open (one that
// died left it, or it is no state file at all), with its twin; an owned set its
// record names goes too, when this user made it. False while a process has it
// open.
bool RemoveStaleEventFile(const ANSIString& path, bool twin) {
  // For writing: the exclusive lock that tells it is unused needs it. A twin
  // that is missing has no holder; what is no regular file holds nothing.
  const int lockFd = OpenRegularFile(twin ? TwinPath(path.c_str()).c_str() : path.c_str(), O_RDWR, 0);
  if (lockFd >= 0 && LockStateFile(lockFd, LOCK_EX | LOCK_NB) != 0) {
    SafeClose(lockFd);
    return false;
  }
  const int fd = twin ? OpenRegularFile(path.c_str(), O_RDONLY, 0) : lockFd;
  EventRecord record;
  if (fd >= 0 && ReadEventFile(fd, record)) RemoveRecordedOwnSet(record);
  if (fd >= 0 && fd != lockFd) SafeClose(fd);
  bool removed = true;
  while (::unlink(path.c_str()) != 0) {
    if (errno == EINTR) continue;
    removed = errno == ENOENT;
    break;
  }
  if (removed && twin) RemoveStateFile(path.c_str(), true);
  if (lockFd >= 0) SafeClose(lockFd);
  return removed;
}

// Makes an owned event's file and set (see NamedEvent.h). Called with the
// process lock held; on failure nothing of it remains.
void MakeOwnedEventFiles(Statics& statics, EventData& data, bool initiallySet, uint32_t owner) {
  StateFileLock stateLock(statics);
  // Root's own in its level; one made for another user where that user may
  // remove it when it closes last.
  data.level = ::geteuid() == 0 && owner == 0 ? Level::kRoot : Level::kShared;
  data.path = StateFilePath(data.level, data.name);
  const bool twin = Twinned(data.level);
  for (int attempt = 0; data.file.fd < 0; ++attempt) {
    data.file.fd = OpenRegularFile(data.path.c_str(), O_RDWR | O_CREAT | O_EXCL, kOwnedFileMode);
    if (data.file.fd >= 0) break;
    if (IsNoSpace(errno)) ThrowNoSpace(data.path.c_str(), errno);
    // A caller tells a shortage of descriptors from a name in use by the number.
    if (errno != EEXIST) ZK_QAL_THROW(PosixError);
    if (attempt == 3 || !RemoveStaleEventFile(data.path, twin)) ZK_QAL_THROW(PosixError, EEXIST);
  }
  data.file.own = true;
  data.file.lockFd = data.file.fd;
  try {
    if (twin) AddTwin(data.file, data.path.c_str());
    if (LockStateFile(data.file.lockFd, LOCK_SH) != 0) ZK_QAL_THROW(PosixError);
    OpenBell(statics, data);
    MakeOwnSet(data, owner);
    data.made = true;
    SetSemaphore(data, data.manual != initiallySet ? 1 : 0);
  } catch (...) {
    if (data.ownedSet != nullptr) ::semctl(data.ownedSet->semId, 0, IPC_RMID);
    RemoveStateFile(data.path.c_str(), twin);
    CloseStateFile(data.file);
    ReleaseSet(statics, data.bell);
    data.ownedSet.reset();
    data.set = nullptr;
    data.bell = nullptr;
    throw;
  }
  KeepLockOnly(data.file);
}

EventData* MakeOwnedEvent(const String& name, bool manual, bool initiallySet, uint32_t owner) {
  if (!UsableName(name)) ZK_QAL_THROW(PosixError, EINVAL);
  Statics& statics = GetStatics();
  RecursiveMutexLock processLock(statics.processLock);
  if (statics.events.count(name) != 0) ZK_QAL_THROW(PosixError, EEXIST);
  auto data = std::make_unique<EventData>();
  data->name = name;
  data->manual = manual;
  try {
    MakeOwnedEventFiles(statics, *data, initiallySet, owner);
    data->refs = 1;
    statics.events.emplace(name, data.get());
  } catch (...) {
    if (data->file.lockFd >= 0) {  // only the map insertion failed
      CloseEventFiles(statics, *data);
      ReleaseSet(statics, data->bell);
    }
    DropStateFileMutexWhenIdle(statics);
    throw;
  }
  return data.release();
}

EventData* OpenEvent(const String& name, bool manual, bool initiallySet) {
  if (!UsableName(name)) ZK_QAL_THROW(PosixError, EINVAL);
  Statics& statics = GetStatics();
  RecursiveMutexLock processLock(statics.processLock);
  auto found = statics.events.find(name);
  if (found != statics.events.end()) {
    if (found->second->manual != manual) ZK_QAL_THROW_AT(PosixError, kOtherModeLine, EINVAL);
    ++found->second->refs;
    return found->second;
  }

  auto data = std::make_unique<EventData>();
  data->name = name;
  data->manual = manual;
  try {
    OpenEventFiles(statics, *data, initiallySet);
    data->refs = 1;
    statics.events.emplace(name, data.get());
  } catch (...) {
    if (data->file.lockFd >= 0) {  // only the map insertion failed
      CloseEventFiles(statics, *data);
      if (data->ownedSet == nullptr) ReleaseSet(statics, data->set);
      ReleaseSet(statics, data->bell);
    }
    DropStateFileMutexWhenIdle(statics);
    throw;
  }
  return data.release();
}

void ReleaseEvent(EventData* data) noexcept {
  Statics& statics = GetStatics();
  RecursiveMutexLock processLock(statics.processLock);
  if (--data->refs > 0) return;
  CloseEventFiles(statics, *data);
  statics.events.erase(data->name);
  if (data->ownedSet == nullptr) ReleaseSet(statics, data->set);
  ReleaseSet(statics, data->bell);
  DropStateFileMutexWhenIdle(statics);
  delete data;
}

[[noreturn]] void ThrowErrno(int32_t line) { ZK_QAL_THROW_AT(PosixError, line, errno); }

// One semop on the event's semaphore: take one (auto reset) or wait for zero
// (manual reset). 0 on success, else the errno value.
int Operate(const EventData& data, short flags, const timespec* timeout) {
  sembuf operation{};
  operation.sem_num = static_cast<unsigned short>(data.slot);
  operation.sem_op = data.manual ? 0 : -1;
  operation.sem_flg = flags;
  const int result = timeout == nullptr ? ::semop(data.set->semId, &operation, 1)
                                        : ::semtimedop(data.set->semId, &operation, 1, timeout);
  if (result != 0) return errno;
  TsanAcquire(&data);
  return 0;
}

void SetValue(const EventData& data, int value, int32_t line) {
  if (SetSemaphore(data, value) == -1) ThrowErrno(line);
}

// Counts the bell up, starting again at 0 from its top. Unreported: a ring
// lost costs a sleeper no more than its poll interval.
void Ring(const SemaphoreSet& bell) noexcept {
  if (bell.semId == -1) return;
  const int saved = errno;
  sembuf up{};
  up.sem_op = 1;
  up.sem_flg = IPC_NOWAIT;
  int result;
  do result = ::semop(bell.semId, &up, 1);
  while (result == -1 && errno == EINTR);
  if (result == -1 && errno == ERANGE) {
    SemaphoreArgument argument{};
    argument.val = 0;
    ::semctl(bell.semId, 0, SETVAL, argument);
  }
  errno = saved;
}

}  // namespace

uint32_t SemaphoreSet::ticket() noexcept {
  const int saved = errno;
  const int value = semId == -1 ? -1 : ::semctl(semId, 0, GETVAL);
  errno = saved;
  return value < 0 ? static_cast<uint32_t>(kBellTop) : static_cast<uint32_t>(value);
}

// Waits, in one atomic operation, until the bell is above the ticket and puts
// back what it took, so every sleeper past that ticket is released together.
// A ticket at the top has nothing above it: that sleep runs its full time.
void SemaphoreSet::sleepPast(uint32_t ticket, uint32_t milliseconds) noexcept {
  const int saved = errno;
  TickCounter& ticks = GetStatics().ticks;
  const uint64_t start = ticks.getTicks(TickCounter::Milliseconds);
  uint32_t remaining = milliseconds;
  while (semId != -1 && ticket < static_cast<uint32_t>(kBellTop)) {
    const short above = static_cast<short>(ticket + 1);
    sembuf operations[2] = {};
    operations[0].sem_op = static_cast<short>(-above);
    operations[1].sem_op = above;
    timespec timeout{static_cast<time_t>(remaining / 1000), static_cast<long>(remaining % 1000) * 1000000L};
    if (::semtimedop(semId, operations, 2, &timeout) == 0 || errno == EAGAIN) {
      errno = saved;
      return;
    }
    const uint64_t elapsed = ticks.getTicks(TickCounter::Milliseconds) - start;
    if (elapsed >= milliseconds) {
      errno = saved;
      return;
    }
    remaining = milliseconds - static_cast<uint32_t>(elapsed);
    if (errno != EINTR) break;  // the bell cannot be used: sleep the rest
  }
  SleepMilliseconds(remaining);
  errno = saved;
}

NamedEvent::NamedEvent(const String& name, bool manualReset, bool initiallySet)
    : data_(OpenEvent(name, manualReset, initiallySet)) {}

NamedEvent::NamedEvent(const String& name, bool manualReset, bool initiallySet, uint32_t owner)
    : data_(MakeOwnedEvent(name, manualReset, initiallySet, owner)) {}

NamedEvent::~NamedEvent() { ReleaseEvent(data_); }

void NamedEvent::set() {
  TsanRelease(data_);
  SetValue(*data_, data_->manual ? 0 : 1, kSetLine);
  if (data_->bell != nullptr) Ring(*data_->bell);
}

void NamedEvent::reset() { SetValue(*data_, data_->manual ? 1 : 0, kResetLine); }

bool NamedEvent::isSet() {
  const int value = ::semctl(data_->set->semId, static_cast<int>(data_->slot), GETVAL);
  if (value == -1) ThrowErrno(kIsSetLine);
  const bool set = data_->manual ? value == 0 : value > 0;
  if (set) TsanAcquire(data_);
  return set;
}

bool NamedEvent::tryWait() {
  for (;;) {
    const int error = Operate(*data_, IPC_NOWAIT, nullptr);
    if (error == 0) return true;
    if (error == EAGAIN) return false;
    if (error != EINTR) ZK_QAL_THROW_AT(PosixError, kTryWaitLine, error);
  }
}

void NamedEvent::wait() {
  for (;;) {
    const int error = Operate(*data_, 0, nullptr);
    if (error == 0) return;
    if (error != EINTR) ZK_QAL_THROW_AT(PosixError, kWaitLine, error);
  }
}

bool NamedEvent::wait(uint32_t milliseconds) {
  if (milliseconds == 0) return tryWait();
  if (milliseconds == kInfinite) {
    wait();
    return true;
  }
  TickCounter& ticks = GetStatics().ticks;
  const uint64_t start = ticks.getTicks(TickCounter::Milliseconds);
  uint32_t remaining = milliseconds;
  for (;;) {
    timespec timeout{static_cast<time_t>(remaining / 1000), static_cast<long>(remaining % 1000) * 1000000L};
    const int error = Operate(*data_, 0, &timeout);
    if (error == 0) return true;
    if (error == EAGAIN) return false;
    if (error != EINTR) ZK_QAL_THROW_AT(PosixError, kTimedWaitLine, error);
    const uint64_t elapsed = ticks.getTicks(TickCounter::Milliseconds) - start;
    if (elapsed >= milliseconds) return tryWait();
    remaining = milliseconds - static_cast<uint32_t>(elapsed);
  }
}

void NamedEvent::clearIfAutoReset() {
  if (!data_->manual) reset();
}

void NamedEvent::withdraw() noexcept {
  if (data_->made) ::semctl(data_->ownedSet->semId, 0, IPC_RMID);
}

WakeBell* NamedEvent::bell() noexcept { return data_->bell; }

uint32_t NamedEvent::clearLeftOvers() noexcept {
  Statics& statics = GetStatics();
  RecursiveMutexLock processLock(statics.processLock);
  uint32_t removed = 0;
  try {
    StateFileLock lock(statics);  // lock order: the process lock (held), then this one
    // Another user's process writes no file in root's level.
    for (const Level level : {Level::kRoot, Level::kShared}) {
      if (level == Level::kRoot && ::geteuid() != 0) continue;
      removed += ClearEventLevel(DirectoryOf(SetFilePath(level, kBellSet).c_str()), kMaxSets, Twinned(level));
    }
  } catch (...) {
    // The state-file mutex or a level could not be had: nothing more is removed.
  }
  DropStateFileMutexWhenIdle(statics);
  return removed;
}

}  // namespace zk::qal::osdep
