#pragma once
// The engine's only calls into the operating system's file functions: one source
// for POSIX (OrbPlatformFilePosix.cpp) and one for Win32 (OrbPlatformFileWin32.cpp),
// the build picks one. Everything above it (streams, locations, the journal and its
// marker, the upgrade's swap, the file-I/O seam) is the same on every platform.
//
// Every call answers 0 or the system's own error code (errno on POSIX, the last
// error on Win32), retries interrupted calls itself, and throws nothing. Paths are
// the engine's native multibyte text. A handle is a descriptor or a Win32 handle.
#include <cstddef>
#include <cstdint>
#include <string>

using OrbFileHandle = intptr_t;
inline constexpr OrbFileHandle kOrbNoFile = -1;

enum class OrbFileAccess : uint8_t { kRead, kWrite, kReadWrite };

// Open flags.
inline constexpr uint32_t kOrbOpenNoFollow = 1;  // a link at the name is refused
inline constexpr uint32_t kOrbOpenNoBlock = 2;   // a pipe at the name does not stall the open

// Opens an existing file. On Win32 the open shares only read access with others,
// so a writer there is alone and a reader keeps writers out.
int32_t OrbFileOpen(const char* path, OrbFileAccess access, uint32_t flags, OrbFileHandle& out);
// Makes a new file (0644, read-write) where nothing stands; a link is not followed.
int32_t OrbFileCreateNew(const char* path, OrbFileHandle& out);
// Makes an empty file (0644, read-write, not shared) at the name, in place of a
// file that stands there; never written through a link (POSIX refuses a link or
// anything but a plain file at the name; Win32 replaces a link).
int32_t OrbFileCreateReplacing(const char* path, OrbFileHandle& out);
// Makes the file for writing (0644), emptying one that stands there.
int32_t OrbFileCreateEmpty(const char* path, OrbFileHandle& out);
// Makes a new file of the pattern whose last six characters ("XXXXXX") are
// replaced by a name nobody holds; the pattern then names it.
int32_t OrbFileCreateTemporary(std::string& pattern, OrbFileHandle& out);
int32_t OrbFileClose(OrbFileHandle handle);

int32_t OrbFileLength(OrbFileHandle handle, uint64_t& length);
// Whether the open file is a regular file (not a directory, device or pipe).
int32_t OrbFileIsRegular(OrbFileHandle handle, bool& regular);
// Reads up to length bytes at offset; got falls short only at the end of the file.
int32_t OrbFileRead(OrbFileHandle handle, void* buffer, uint32_t length, uint64_t offset, uint32_t& got);
// Maps length bytes of the open file from offset 0, readable only and shared with
// the file's writes, answering where they lie; a map may reach past the file's end,
// whose pages must then not be touched. ENOSYS where the platform maps nothing.
int32_t OrbFileMapRead(OrbFileHandle handle, uint64_t length, const unsigned char*& at);
// Undoes OrbFileMapRead.
void OrbFileUnmap(const unsigned char* at, uint64_t length);
// Writes all length bytes at offset (a transfer that ends early: EIO).
int32_t OrbFileWrite(OrbFileHandle handle, const void* buffer, uint32_t length, uint64_t offset);
// Cuts or grows the file from its current length to length; growth takes its
// blocks at once where the file system can, so a full disk fails here.
int32_t OrbFileResize(OrbFileHandle handle, uint64_t from, uint64_t length);
// Makes data and length durable (times need not be).
int32_t OrbFileSyncData(OrbFileHandle handle);
// Makes everything of the file durable.
int32_t OrbFileSync(OrbFileHandle handle);

// Takes the single writer's lock of the file at path, open as handle, at once: busy
// when another open of the file holds it (in this process too). On POSIX the lock
// is a lock of an open file description on the byte of the file's inode in a lock
// file beside it ("<file>.lock", 0600, made when missing and never removed, refused
// unless it is this user's own regular file that nobody else may open), answered
// in lock and released by closing that: a reader's lock on the database keeps no
// writer out, and a file made anew under the name is not locked by the old one's
// writer. Where the open's sharing already keeps other writers out (Win32) there is
// nothing to take, and lock stays kOrbNoFile.
int32_t OrbFileLockForWriting(OrbFileHandle handle, const char* path, OrbFileHandle& lock, bool& busy);
// Whether a writer of another process holds the lock of the file at path now (as
// far as this user may look); false when nothing stands there, and on POSIX false
// while the lock is this process's own (an open of it here then meets that lock
// and fails with kOrbErrInUse). Win32 tells no process apart: any open that keeps
// writing to itself counts.
bool OrbFileOpenForWriting(const char* path);
// The gate before the writer's lock of the file at path, taken at once: an opener
// that means to write holds it from before its first look at the file until its
// open holds the writer's lock (or gave up), so that no other writer slips in
// between (the writer's lock names the file's inode, so it cannot be taken before
// the file is made). On POSIX a byte of the same lock file that no inode names;
// busy when another open of it holds the gate (in this process too). Released by
// closing gate. Win32 shares no writing anyway: nothing to take, gate kOrbNoFile.
int32_t OrbFileTakeWriterGate(const char* path, OrbFileHandle& gate, bool& busy);
// Whether the path still names the open file (not renamed over or removed since).
bool OrbFileStillNamed(OrbFileHandle handle, const char* path);

// Exclusive, cross-process lock of a directory, tried once: busy when another holds
// it. Released by closing the handle.
int32_t OrbDirectoryLock(const char* directory, OrbFileHandle& out, bool& busy);
// Makes the names in the directory durable. A file system or platform that cannot
// sync a directory counts as done: its names are then as durable as they get.
int32_t OrbDirectorySync(const char* directory);

// Moves from to to, replacing a file that stands at to, in one step: at every
// moment to names the old file or the new one.
int32_t OrbFileReplace(const char* from, const char* to);
// Moves from to to; a name that exists already is refused.
int32_t OrbFileMove(const char* from, const char* to);
// Gives the file at path a second name; noLinks tells a file system without hard
// links (the caller copies instead).
int32_t OrbFileLink(const char* path, const char* second, bool& noLinks);
int32_t OrbFileDelete(const char* path);
// Whether something stands at path; never fails and leaves errno 0.
bool OrbFileExistsAt(const char* path);
// Whether code says that nothing stands at the name.
bool OrbFileMissing(int32_t code);
// The code of a name that names nothing (an empty or unconvertible path).
extern const int32_t kOrbFileNotFound;

// Path text between the engine's native form and wide characters (on POSIX a byte
// travels as the character of that value; on Win32 the C run time's code page
// converts). Both write a terminated result of at most size units, or answer false
// when the text does not convert or does not fit.
bool OrbNarrowPathText(const wchar_t* path, char* out, size_t size);
bool OrbWidenPathText(const char* path, wchar_t* out, size_t size);

// This process's ID.
uint32_t OrbProcessID();
// The machine's physical memory in bytes; 0 when unknown.
int64_t OrbPhysicalMemory();

// Messages of the stream's steps whose wording differs per platform.
extern const char* const kOrbMsgGetLength;  // measuring the file
extern const char* const kOrbMsgSetLength;  // cutting or growing it
extern const char* const kOrbMsgFlush;      // syncing it
