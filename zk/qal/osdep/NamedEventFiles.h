#pragma once
// The state files of named events: how a set file and an event file are laid
// out, read and written. Integers are in the host's native byte order (the files
// are shared only between processes of one machine). Every read checks that all
// of its bytes arrived, so a truncated file reads as a failure, never as data.
//
// Set file "sem_<n>": magic u32, reserved byte, valid byte, nsems u32, free count
// u32, free-list head u32, then kSlots records of {in use byte, manual byte,
// link u64}, then the key of its semaphore set (i32, NamedEventSets.h). A free
// slot's link holds the next free slot in its low 32 bits; an owned slot's link
// holds its event file's ftok key, sign-extended. The magic tells this layout
// from the one before it, whose sets were found under their files' ftok keys.
// Event file (named like the event): reserved byte, set number u32, slot u32.
// An event with a semaphore set of its own (an owned event, or any event of
// the level every user shares) holds kOwnedManual or kOwnedAuto for the set
// number, its set's ID for the slot and then the set's key (i32): a set is
// its event's only under both, since the kernel gives a removed set's ID to
// later sets. Files of earlier builds end before the key.
#include <sys/sem.h>
#include <sys/types.h>

#include <cstdint>

namespace zk::qal::osdep::named_event {

constexpr uint32_t kMagic = 0x15E35E32u;
constexpr uint32_t kSlots = 128;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kOwnedManual = 0xFFFFFFFFu;
constexpr uint32_t kOwnedAuto = 0xFFFFFFFEu;
constexpr off_t kValidOffset = 5;
constexpr off_t kFreeCountOffset = 10;
constexpr off_t kHeadOffset = 14;
constexpr off_t kHeaderSize = 18;
constexpr off_t kSlotSize = 10;
constexpr off_t kKeyOffset = kHeaderSize + kSlotSize * kSlots;
constexpr off_t kSetFileSize = kKeyOffset + 4;
constexpr off_t kEventFileSize = 9;
constexpr off_t kOwnedEventFileSize = 13;

struct SetHeader {
  uint32_t magic = 0;
  uint8_t valid = 0;
  uint32_t nsems = 0;
  uint32_t freeCount = 0;
  uint32_t head = kNoSlot;

  // The set exists and its header is consistent with the layout above.
  bool usable() const;
};

struct SlotRecord {
  uint8_t inUse = 0;
  uint8_t manual = 0;
  uint64_t link = 0;
};

struct EventRecord {
  uint32_t set = 0;
  uint32_t slot = 0;
  bool keyed = false;  // an own set's key follows (read: the file held one)
  key_t key = 0;

  bool owned() const { return set == kOwnedManual || set == kOwnedAuto; }
};

// Whole reads and writes at an offset, repeated on EINTR; false on a short
// transfer or an error.
bool ReadAt(int fd, off_t offset, void* data, size_t size);
bool WriteAt(int fd, off_t offset, const void* data, size_t size);
bool ReadU32(int fd, off_t offset, uint32_t& value);
bool WriteU32(int fd, off_t offset, uint32_t value);

bool ReadSetHeader(int fd, SetHeader& header);
// A new set under `key`: valid flag 0, all slots free and linked in order.
bool WriteFreshSetFile(int fd, key_t key);
bool ReadSetKey(int fd, key_t& key);
off_t SlotOffset(uint32_t slot);
bool ReadSlot(int fd, uint32_t slot, SlotRecord& record);

// Puts `slot` back at the head of the set file's free list; false when a step
// failed (the set file may then be inconsistent, and is rebuilt by its next
// creator). Called with the state-file mutex held.
bool FreeSlot(int setFd, uint32_t slot);

bool ReadEventFile(int fd, EventRecord& record);
bool WriteEventFile(int fd, const EventRecord& record);

// The shared lock every user of a state file holds; the exclusive lock is
// granted only to a process that is alone with the file. The locks are open
// file description locks: an exclusive one needs a descriptor open for
// writing, so a user who may only read a state file (another user's) can never
// take it, nor keep its owner from the shared one.
enum class Claim { kCreator, kUser };
// Takes the exclusive lock when it can and the file is this user's (`own`),
// else a shared one; retries for about half a second and then throws
// PosixError.
Claim AcquireStateFile(int fd, bool own);
// A whole-file lock in flock's terms (LOCK_EX, LOCK_SH, LOCK_UN, LOCK_NB),
// repeated on EINTR; 0 or -1 with errno.
int LockStateFile(int fd, int operation);

// The caller defines the fourth argument of semctl.
union SemaphoreArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

// The kernel's record of a semaphore set (IPC_STAT); semctl's result.
int StatSemaphoreSet(int id, semid_ds& info);

// True when the kernel cannot make another set of kSlots semaphores: its count
// of sets (or of semaphores) in this IPC namespace is used up, by whichever
// users.
bool KernelSetsUsedUp();

}  // namespace zk::qal::osdep::named_event
