#pragma once
// The well-known directories, and the shared temporary directory through which
// processes of every user share named mutexes and named events.
//
// Shared directories are made with mode 01777: anyone may add files, but only
// a file's owner may remove or rename it. A shared file is its maker's: no other
// user may write it or take its locks (see CreateSharedUnixFile). Only what this
// process creates has its mode set; an existing directory keeps its mode and
// owner. Every level of a shared directory's path,
// and of every directory the store makes for its own files, is opened without
// following links, and a level this process did not make must be a directory
// owned by root or this user, sticky when every user may write to it: nobody
// else can then redirect what is created below it. A refusal names the level
// and the reason in its message.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

// TMPDIR when set (even when empty), else "/tmp".
String GetTempDirectory();
// ZKPUBAPPDATADIR when it is set and absolute, else "/var/local/torvane/".
String GetPublicAppDataDirectory();
// The path of the shared file `name` of the kind `kind` ("mutex",
// "namedEvent"), in the locale's multibyte encoding; creates the kind's
// directory. The shared directory is ZKQALTMPSHAREDFILEDIR when that is set
// and absolute, else "/var/tmp/torvane/shared". Both names become path
// components and must be usable as one: not empty, no "/", no "..", no NUL,
// not "." (InvalidArgument2 otherwise).
ANSIString GetSharedUnixFilePath(const String& kind, const String& name);

// Root's own shared files (its named-mutex lock files in "rootMutex", its
// named events' state files in "rootEvent") lie in levels of the shared
// directory that only root may write (0755; made by the set-up and at every
// boot, or by root here when missing), so no other user can make a file first
// at a name root's processes need.
//
// For root: the path of `name` in the level `kind`, made when missing. The
// level must be a real directory of root's that no one else may write
// (PosixError EPERM otherwise, naming it). Names as for GetSharedUnixFilePath.
ANSIString GetRootSharedFilePath(const String& kind, const String& name);
// For any user: the same path when the level exists and is root's alone, made
// by nobody here; empty when it is missing or anyone else could have put
// something in it.
ANSIString FindRootSharedFilePath(const String& kind, const String& name);

// Creates the directory and its missing parents, the new ones with 01777,
// checking every level from the root down. PosixError(ENOTDIR) when a level
// is a link or not a directory (or the path is relative); PosixError(EPERM)
// when a level this process did not make belongs to another user than root
// and this one, or is writable by every user without the sticky bit;
// AccessDenied when a missing level cannot be made (a PosixError in the words
// of NoSpace.h when its file system has no room).
void CreateSharedUnixDir(const String& directory);

// The same walk for a directory of the store's own files: missing levels are
// made with exactly `mode`.
void CreateTrustedDirectory(const String& directory, uint32_t mode);
// The same checks on every level that exists, making nothing: false when a
// level is missing. Refusals throw as above.
bool IsTrustedDirectory(const String& directory);

// A shared file as this process may use it: its own, or root's to read.
struct SharedUnixFile {
  int32_t fd;
  bool own;  // this user's, opened read-write; else root's, opened for reading only
};
// Opens the shared file through OpenRegularFile (a symbolic link fails with
// ELOOP, any other kind of file with EINVAL), creating it with `createMode`
// when missing. This user's file is opened read-write, and loses any mode bit
// beyond `createMode` (a file made by an earlier version); root's file, when
// this user is not root, is opened for reading only (EACCES when even that is
// denied). A file of any other user is refused as planted: PosixError EPERM.
// A file system with no room left says so in words (NoSpace.h).
// Its content is not touched. The descriptor is closed on exec, so programs
// this process starts hold none of its locks.
SharedUnixFile CreateSharedUnixFile(const ANSIString& path, uint32_t createMode);

}  // namespace zk::qal::osdep
