#pragma once
// The seam in front of every file-system call that changes a database file, its
// journal, the marker older versions left, and the storage's own marker files:
// positioned writes, length changes, file syncs, marker creation and removal, and
// directory syncs. Without an observer (the normal case) a call costs one test of a
// pointer.
//
// A test installs an observer to record the order of these calls or to make one of
// them fail as the system would: the observer answers 0 to let the call go on, or an
// errno with which the call then fails without touching the disk. The observer is
// process-wide and unguarded, like the rest of the engine: install it while no
// other thread uses a database.
#include <cstdint>

enum class OrbFileOp : uint8_t {
  kWrite,         // bytes [offset, offset + length) of path
  kSetLength,     // path cut or grown to offset
  kSync,          // fsync of path
  kCreateMarker,  // the marker path made and synced
  kRemoveMarker,  // the marker path unlinked
  kSyncDirectory  // fsync of the directory path
};

class COrbFileIOObserver {
 public:
  virtual ~COrbFileIOObserver() = default;
  // 0, or the errno the call fails with.
  virtual int32_t before(OrbFileOp op, const char* path, uint32_t offset, uint32_t length) = 0;
};

// Installs an observer (null: none); answers the one it replaces.
COrbFileIOObserver* OrbSetFileIOObserver(COrbFileIOObserver* observer);
// Whether an observer is installed (paths need only be found when it is).
bool OrbFileIOObserved();
// Called by the engine before each such call: throws the observer's errno, if any,
// with message.
void OrbFileIOCheck(OrbFileOp op, const char* path, uint32_t offset, uint32_t length, const char* message);
// Makes the names in the directory that holds path durable (an fsync of the
// directory, through the seam). A file system or platform that cannot sync a
// directory counts as done: its names are then as durable as they get. Failures are thrown
// with message.
void OrbSyncDirectoryOf(const char* path, const char* message);
