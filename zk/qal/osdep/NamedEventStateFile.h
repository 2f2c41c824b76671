#pragma once
// A named events' state file (an event file or a set file) as one process
// holds it. Every process that uses a state file holds a lock on it until it
// lets it go, and one that gets the exclusive lock knows it is alone with the
// file (NamedEventFiles.h). But whoever may read a file may lock it, and other
// users read root's state files to share root's events; so root's processes
// take their locks on a twin of each of root's files, in the directory
// "..held" of root's level, which only root may open. Only root's processes
// then decide when root's events, slots and sets go, whatever locks other
// users take on the files they read (they lock those, and root never looks).
// No event or set can be named with "..", so no state file meets the twins'
// directory.
#include <cstdint>
#include <string>

#include "zk/qal/String.h"

namespace zk::qal::osdep::named_event {

// The twins' directory in root's level.
inline constexpr char kTwinDirectoryName[] = "..held";

struct StateFile {
  int fd = -1;      // the file others read; read-write when this user's (own)
  int lockFd = -1;  // where this process's lock lies: fd itself, or root's twin
  bool own = false;
  bool twinned = false;
};

// Opens the state file at `path`, creating it with `mode` (see
// CreateSharedUnixFile), and with `twin` also its twin, made (0600) when
// missing. Throws PosixError as CreateSharedUnixFile does, for a twin that is
// not a regular file, and with the words of NoSpace.h when the file system
// has no room for either; then nothing stays open.
StateFile OpenStateFile(const ANSIString& path, uint32_t mode, bool twin);

// Gives `file`, a state file of root's level this process just made at `path`
// (its fd open), its twin; throws as above, leaving fd to the caller.
void AddTwin(StateFile& file, const std::string& path);

// The twin's path of a file of root's level.
std::string TwinPath(const std::string& path);

// The directory of a state file's path.
std::string DirectoryOf(const std::string& path);

// Throws PosixError (`error`) with the words of NoSpace.h for the directory of
// the state file at `path`, which found no room.
[[noreturn]] void ThrowNoSpace(const std::string& path, int error);

// Closes the file others read once nothing more is read or written through it,
// where its twin holds the lock: a process keeps one descriptor an event, as
// without twins.
void KeepLockOnly(StateFile& file) noexcept;

// Unlocks and closes whatever is open; both descriptors -1 after.
void CloseStateFile(StateFile& file) noexcept;

// Removes the file at `path`, then its twin when `twin`: what the last process
// of a state file does while it still holds its exclusive lock.
void RemoveStateFile(const std::string& path, bool twin) noexcept;

}  // namespace zk::qal::osdep::named_event
