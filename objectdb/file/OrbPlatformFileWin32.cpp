// The file functions over Win32: a file is opened sharing only read access, so its
// one writer is alone and a reader keeps writers out (the share mode is the
// writer's lock); transfers are positioned; a directory is locked by opening it
// unshared. Paths go to the ANSI functions in the code page they were narrowed in.
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "objectdb/file/OrbPlatformFile.h"

// Carries out the platform file operations with Win32 calls, which generally report failure as the
// Windows error code read straight after the call. Handles travel as OrbFileHandle integers:
// Opened packs what CreateFileA returns, and Handle unpacks it for later calls. Reads and writes
// name their own offset through At, so they do not depend on the file pointer, which measuring and
// resizing move. The share mode chosen at open already shuts other users out, so the writer lock
// and gate functions have nothing left to take and just report success.
const char* const kOrbMsgGetLength = "Get file length failed!";
const char* const kOrbMsgSetLength = "Set file length failed!";
const char* const kOrbMsgFlush = "File flush failed!";
const int32_t kOrbFileNotFound = ERROR_FILE_NOT_FOUND;

namespace {

HANDLE Handle(OrbFileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Callers treat 0 as success, so a failure that left no error code is turned into
// ERROR_GEN_FAILURE.
int32_t LastError() {
  const DWORD error = ::GetLastError();
  return error != 0 ? int32_t(error) : int32_t(ERROR_GEN_FAILURE);
}

// Sets out only on success; on failure the caller's handle keeps its old value. It must run
// directly after the open, before another call can overwrite the last error.
int32_t Opened(HANDLE handle, OrbFileHandle& out) {
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  out = reinterpret_cast<OrbFileHandle>(handle);
  return 0;
}

bool IsLink(const char* path) {
  const DWORD attributes = ::GetFileAttributesA(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so it is ruled out first;
  // a missing path is thus not a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Splits a 64-bit offset into the two halves Win32 wants: 0x100000005 gives Offset 5 and
// OffsetHigh 1.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = DWORD(offset & 0xFFFFFFFFu);
  at.OffsetHigh = DWORD(offset >> 32);
  return at;
}

}  // namespace

int32_t OrbFileOpen(const char* path, OrbFileAccess access, uint32_t flags, OrbFileHandle& out) {
  const DWORD rights = access == OrbFileAccess::kRead    ? GENERIC_READ
                       : access == OrbFileAccess::kWrite ? GENERIC_WRITE
                                                         : GENERIC_READ | GENERIC_WRITE;
  if ((flags & kOrbOpenNoFollow) != 0 && IsLink(path)) return ERROR_CANT_RESOLVE_FILENAME;
  // Sharing only read access works both ways: this open fails if the file is already open for
  // writing, and while it lasts nobody else can open the file for writing.
  return Opened(::CreateFileA(path, rights, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr),
                out);
}

// CREATE_NEW makes the existence test and the creation one step, so an existing file is never
// opened; OrbFileCreateTemporary relies on this to detect a taken name.
int32_t OrbFileCreateNew(const char* path, OrbFileHandle& out) {
  return Opened(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr),
                out);
}

int32_t OrbFileCreateReplacing(const char* path, OrbFileHandle& out) {
  // CREATE_ALWAYS would follow a link and empty its target, so the link itself is deleted first.
  // If it cannot be deleted, nothing is created.
  if (IsLink(path) && !::DeleteFileA(path)) return LastError();
  return Opened(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr),
                out);
}

int32_t OrbFileCreateEmpty(const char* path, OrbFileHandle& out) {
  return Opened(::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr), out);
}

// Overwrites the last six characters of pattern with base-36 digits, lowest first, until a name is
// free: a value of 37 gives "bbaaaa". On success pattern holds the name of the created file.
int32_t OrbFileCreateTemporary(std::string& pattern, OrbFileHandle& out) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  if (pattern.size() < 6) return ERROR_INVALID_PARAMETER;
  static uint32_t counter = 0;
  uint32_t seed = ::GetTickCount() ^ (::GetCurrentProcessId() << 16);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter moves on with each attempt, so a retry, or a second call within the same clock
    // tick, tries another value.
    uint32_t value = seed + 7919u * ++counter;
    for (size_t i = pattern.size() - 6; i < pattern.size(); ++i, value /= 36) pattern[i] = kLetters[value % 36];
    const int32_t error = OrbFileCreateNew(pattern.c_str(), out);
    // Only a name collision is worth another attempt; success (0) and all other errors end the
    // loop here.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error;
  }
  return ERROR_FILE_EXISTS;
}

int32_t OrbFileClose(OrbFileHandle handle) { return ::CloseHandle(Handle(handle)) ? 0 : LastError(); }

int32_t OrbFileLength(OrbFileHandle handle, uint64_t& length) {
  LARGE_INTEGER end{};
  // Asking for the end moves the file pointer there, which is harmless to OrbFileRead and
  // OrbFileWrite because they pass explicit offsets.
  if (!::SetFilePointerEx(Handle(handle), LARGE_INTEGER{}, &end, FILE_END)) return LastError();
  length = uint64_t(end.QuadPart);
  return 0;
}

int32_t OrbFileIsRegular(OrbFileHandle handle, bool& regular) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(Handle(handle), &info)) return LastError();
  // Both tests are needed: directories also count as disk files, and only the attributes tell them
  // apart.
  regular = ::GetFileType(Handle(handle)) == FILE_TYPE_DISK &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return 0;
}

// Reaching the end of the file is not an error; got tells how much arrived. Reading 100 bytes at
// offset 950 of a 1000-byte file takes 50, then meets the end at 1000 and returns 0 with got at
// 50.
int32_t OrbFileRead(OrbFileHandle handle, void* buffer, uint32_t length, uint64_t offset, uint32_t& got) {
  auto* out = static_cast<unsigned char*>(buffer);
  got = 0;
  while (got < length) {
    OVERLAPPED at = At(offset + got);
    DWORD n = 0;
    if (!::ReadFile(Handle(handle), out + got, length - got, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return LastError();
    }
    if (n == 0) break;
    got += n;
  }
  return 0;
}

// Mapping is not offered here: the call fails with ENOSYS and leaves the pointer unset, so
// OrbFileUnmap has nothing to release.
int32_t OrbFileMapRead(OrbFileHandle, uint64_t, const unsigned char*&) { return ENOSYS; }
void OrbFileUnmap(const unsigned char*, uint64_t) {}

int32_t OrbFileWrite(OrbFileHandle handle, const void* buffer, uint32_t length, uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    OVERLAPPED at = At(offset + done);
    DWORD n = 0;
    if (!::WriteFile(Handle(handle), in + done, length - done, &n, &at)) return LastError();
    // A write that succeeds but moves no bytes is made an error, or the loop would never end.
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return 0;
}

// SetEndOfFile cuts or extends the file at the current file pointer, so the pointer must be moved
// first. The old length is not needed and is ignored.
int32_t OrbFileResize(OrbFileHandle handle, uint64_t, uint64_t length) {
  LARGE_INTEGER mark;
  mark.QuadPart = LONGLONG(length);
  if (!::SetFilePointerEx(Handle(handle), mark, nullptr, FILE_BEGIN)) return LastError();
  return ::SetEndOfFile(Handle(handle)) ? 0 : LastError();
}

int32_t OrbFileSyncData(OrbFileHandle handle) { return ::FlushFileBuffers(Handle(handle)) ? 0 : LastError(); }

// FlushFileBuffers writes out file data and metadata together, so the full sync is the same as the
// data sync.
int32_t OrbFileSync(OrbFileHandle handle) { return OrbFileSyncData(handle); }

// The handle was opened without sharing write access, so it already is the lock. Success comes
// with kOrbNoFile, meaning there is no separate lock handle to close.
int32_t OrbFileLockForWriting(OrbFileHandle, const char*, OrbFileHandle& lock, bool& busy) {
  lock = kOrbNoFile;
  busy = false;
  return 0;
}

bool OrbFileOpenForWriting(const char* path) {
  // A writer shares only read access: an open that will not share writing meets it.
  const HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return false;
  }
  // Only a sharing violation means a conflicting open; a missing file or a denied one answers
  // false.
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

int32_t OrbFileTakeWriterGate(const char*, OrbFileHandle& gate, bool& busy) {
  gate = kOrbNoFile;
  busy = false;
  return 0;
}

bool OrbFileStillNamed(OrbFileHandle, const char*) {
  // An open file shares no delete access: nobody renames over it or removes it.
  return true;
}

// A share mode of 0 makes a second open fail for as long as the handle in out stays open, so
// closing it releases the lock. CreateFileA opens directories only with
// FILE_FLAG_BACKUP_SEMANTICS.
int32_t OrbDirectoryLock(const char* directory, OrbFileHandle& out, bool& busy) {
  const int32_t error = Opened(::CreateFileA(directory, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                               out);
  busy = error == ERROR_SHARING_VIOLATION;
  return error;
}

int32_t OrbDirectorySync(const char* directory) {
  // Where the system lets a directory be flushed it is; where not, its names are as
  // durable as they get.
  const HANDLE handle = ::CreateFileA(directory, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  ::FlushFileBuffers(handle);
  ::CloseHandle(handle);
  return 0;
}

int32_t OrbFileReplace(const char* from, const char* to) {
  // Write-through holds the call back until the move has reached the disk.
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : LastError();
}

// Without the replace flag an existing target makes the move fail, which is the difference from
// OrbFileReplace.
int32_t OrbFileMove(const char* from, const char* to) { return ::MoveFileA(from, to) ? 0 : LastError(); }

int32_t OrbFileLink(const char* path, const char* second, bool& noLinks) {
  noLinks = false;
  // CreateHardLinkA takes the new name first, the reverse of this function's order.
  if (::CreateHardLinkA(second, path, nullptr)) return 0;
  const int32_t error = LastError();
  // noLinks singles out the errors that mean a link cannot be made here at all, as opposed to,
  // say, a name already taken.
  noLinks = error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SAME_DEVICE ||
            error == ERROR_TOO_MANY_LINKS;
  return error;
}

int32_t OrbFileDelete(const char* path) { return ::DeleteFileA(path) ? 0 : LastError(); }

bool OrbFileExistsAt(const char* path) {
  const bool found = path != nullptr && path[0] != '\0' && ::_access(path, 0) == 0;
  // A failed probe sets errno; clearing it keeps a plain "no" from looking like an error later.
  errno = 0;
  return found;
}

// A missing directory along the path gives a different code from a missing file; both mean the
// file is not there.
bool OrbFileMissing(int32_t code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

uint32_t OrbProcessID() { return uint32_t(::GetCurrentProcessId()); }

int64_t OrbPhysicalMemory() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in beforehand. A result of 0
  // means the amount is unknown.
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? int64_t(status.ullTotalPhys) : 0;
}

bool OrbNarrowPathText(const wchar_t* path, char* out, size_t size) {
  if (size == 0) return false;
  const size_t needed = std::wcstombs(nullptr, path, 0);
  // needed leaves out the terminator, so it must stay below size: 259 bytes fit a buffer of 260,
  // but 260 do not. Text that cannot be converted is refused too, with out untouched.
  if (needed == size_t(-1) || needed >= size) return false;
  std::wcstombs(out, path, size);
  out[needed] = '\0';
  return true;
}

bool OrbWidenPathText(const char* path, wchar_t* out, size_t size) {
  if (size == 0) return false;
  const size_t needed = std::mbstowcs(nullptr, path, 0);
  if (needed == size_t(-1) || needed >= size) return false;
  std::mbstowcs(out, path, size);
  out[needed] = L'\0';
  return true;
}
