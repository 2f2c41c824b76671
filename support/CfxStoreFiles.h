#pragma once
// The store's own files and folders (data, settings, jar, registry, caches,
// logs, markers, backups and their folders): the one place where "never
// through a link, regular files only, files 0644 and folders 0755" is written.
//
// - Every file is opened through zk::qal::osdep::OpenRegularFile: a planted
//   link or FIFO is refused and left as it is.
// - Every folder is made through zk::qal::osdep::CreateTrustedDirectory:
//   every level is opened without following links, and a level this process
//   did not make must belong to root or this user.
// - A file is replaced atomically: a temporary made exclusively beside it,
//   synced, renamed over it, the folder synced.
// - Permission bits are set through a descriptor that refused links, and
//   never beyond kCfxFileMode for a file and kCfxDirectoryMode for a folder.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/HResult.h"
#include "zk/qal/String.h"

inline constexpr uint32_t kCfxFileMode = 0644;
inline constexpr uint32_t kCfxDirectoryMode = 0755;

// Opens a store file (OpenRegularFile with kCfxFileMode for a new one):
// -1 with errno on failure.
int32_t cfxOpenStoreFile(const std::string& path, int32_t flags);

// Reads the whole store file into `bytes`, at most `limit` bytes of it, and
// its status into *info when given: 0, or the errno that stopped it (ENOENT
// when it is missing, EFBIG when it is longer than the limit).
int32_t cfxReadStoreFile(const std::string& path, std::string& bytes, struct stat* info = nullptr,
                         uint64_t limit = UINT64_MAX);

// Replaces the file with `bytes`: a temporary "<path>.XXXXXX" made
// exclusively beside it gets the old file's mode and owner (kCfxFileMode for
// a new file), is synced and renamed over the path, and the folder is
// synced. A reader sees the old file or the new one, whole. 0, or the errno
// of the step that failed (the old file then stays as it was).
int32_t cfxReplaceStoreFile(const std::string& path, std::string_view bytes);

// Makes the folder and its missing parents (kCfxDirectoryMode): S_OK; S_OK
// too when it exists and every level passes the checks; E_FAIL when a level
// is refused or cannot be made, with the level and the reason traced.
HRESULT cfxMakeStoreDirectory(const zk::qal::String& directory);
// The same checks without making anything: S_OK when the folder exists,
// S_FALSE when a level is missing, E_FAIL (traced) when one is refused.
HRESULT cfxFindStoreDirectory(const zk::qal::String& directory);

// Sets the permission bits of a file or folder to `mode` limited to
// kCfxFileMode or kCfxDirectoryMode by its kind; with `recursive`, a folder's
// entries whose names do not start with "." follow in name order, stopping at
// the first failure. Symbolic links are skipped (neither followed nor
// changed) and count as success. S_OK; E_FAIL for a missing path or the
// first failure (what was changed before it keeps its new mode).
HRESULT cfxSetStoreMode(const zk::qal::String& path, uint32_t mode, bool recursive);
// The bits a caller's mode keeps: all its permission bits but the world-write bit.
inline constexpr uint32_t kCfxCallerModeLimit = 0775;
// The same walk for a mode a caller asks for: its bits within kCfxCallerModeLimit,
// for files and folders alike.
HRESULT cfxSetCallerMode(const zk::qal::String& path, uint32_t mode, bool recursive);

// Moves a damaged file aside under a name of its own: "<path>_MMDDYYYY.bad"
// (local date), or when that is taken "<path>_MMDDYYYY_<n>.bad" for the
// first free n from 2; no earlier copy is ever replaced. Then its digest
// side file ("<base>.cf5") and pending digest ("<base>.cf5.new") are removed.
// S_OK when nothing is left at the path; E_FAIL otherwise.
HRESULT cfxQuarantineFile(const zk::qal::String& path);

// The digest side file of an ini file: everything from the last '.' replaced
// by ".cf5" (".cf5" appended when there is none); and the pending digest
// written before a save replaces the file: the side file + ".new".
zk::qal::String cfxDigestFilePath(const zk::qal::String& path);
zk::qal::String cfxPendingDigestFilePath(const zk::qal::String& path);
