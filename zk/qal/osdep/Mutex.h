#pragma once
// zk::qal::osdep::Mutex: a named lock shared between processes. Processes are
// excluded by an advisory flock on the lock file of that name in the "mutex"
// subdirectory of the shared temporary directory; the threads of one process
// by a per-name recursive lock taken before the file lock and released after
// it.
//
// Inside one process every Mutex of one exact name shares one open lock file
// (flock state belongs to the open file, so two descriptors of one file would
// exclude each other even on one thread). Nested holds through any of those
// objects therefore work as with RecursiveMutex, and the file lock is dropped
// when the last hold is released. Names that differ only in letter case share
// the per-name lock but use different lock files.
//
// A lock file stays unless it is removed on purpose (removeFile,
// RemoveUnheld), and that happens only to a file that no process holds, under
// its lock, and only while the name still names it. So a process that finds,
// once it holds the lock, that its file lost its name opens the name again:
// every process that holds the lock holds it on the one file at the name.
// Where no file can be had at the name any more (its folder removed), the
// process keeps the lock on the file it has.
//
// A lock file in the shared directory is its maker's: made with 0600, so no
// other user can open, and so hold, it; one of another user found at the name
// is refused (planted, or another user's name: each user's processes exclude
// each other, and root's are never held up by anyone else). Root's lock files
// lie apart, in the level "rootMutex" that only root may write
// (GetRootSharedFilePath), so no other user can plant one at a name root
// needs. A file that only its owner may write is guarded by a private lock file of the caller's
// choosing (beside the file): made with 0600, and accepted only as a regular
// file of this user or root that nobody else may open. Its path is its name
// inside the process (a path, which no shared name can be).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

class Mutex {
 public:
  // Opens (creating when missing) the lock file and registers the name. A name
  // that cannot be a file name (empty, ".", "..", or holding '/' or NUL) throws
  // InvalidArgument2; failing to make the directory or open the file throws
  // PosixError, as does a lock file of another user (EPERM, or EACCES when it is
  // root's) and, for root, a lock level that others may write (EPERM).
  explicit Mutex(const String& name);
  // Over the private lock file `lockFile` (absolute), made when missing.
  // PosixError: EACCES when this user may not open or make it (it belongs to
  // another), EPERM when it is not private to its owner, ELOOP or EINVAL when
  // it is a link or not a regular file.
  struct PrivateFile {
    ANSIString path;
  };
  explicit Mutex(const PrivateFile& lockFile);
  // Releases the holds this object still has and closes the lock file when no
  // other object of the name uses it; the lock file remains.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until held; re-entrant for the holding thread. Throws PosixError
  // when the file cannot be locked (the per-name lock is released again).
  void lock();
  // Never blocks: false when another thread or process holds the name.
  bool tryLock();
  // Waits at most `milliseconds` (polling): false when the lock stayed held.
  bool lockFor(uint32_t milliseconds);
  // Releases one hold; nothing for a thread that holds none.
  void unlock() noexcept;

  // Removes the lock file unless another thread or process holds it, for a
  // name that is used no more once this process ends: it then leaves nothing
  // behind. From then on the objects of the name in this process exclude
  // only its own threads, and make no file again.
  void removeFile();
  // Removes this user's named lock files (in the level where its Mutex(name)
  // objects make them) that no process holds and whose names `leftOver`
  // accepts: what processes that ended without removing theirs left. A file
  // this process has open (its objects', or another copy's of this library in
  // the process) stays, and so does every file when that cannot be told (no
  // /proc); the cost grows with the level's entries and this process's open
  // files. Returns how many it removed. Throws as Mutex(name) does when the
  // level cannot be had.
  static uint32_t RemoveUnheld(const std::function<bool(const std::string& name)>& leftOver);

 private:
  struct Impl;
  void registerName(int32_t descriptor);
  // Takes the file lock for this object's first hold of the file, waiting or
  // not. False when it is held elsewhere (not waiting) or cannot be had;
  // waiting, a failure throws PosixError.
  bool lockFile(bool wait);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zk::qal::osdep
