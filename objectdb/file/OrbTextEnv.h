#pragma once
// COrbTextEnv: the table of file-system operations by which the engine opens,
// creates, renames, deletes and tests its database files. The engine reaches the
// installed table through COrbEnvironment::GetTextEnv(); a host program may install
// its own (SetTextEnv) before it opens databases. COrbTextEnvAscii is the table
// every build starts with, over the platform's file functions (OrbPlatformFile.h).
//
// Paths are wide text. The engine holds its paths as native text and widens them
// with OrbPathToWide; the table narrows them back with OrbPathFromWide, so a path
// comes through unchanged (on POSIX a native byte travels as one character of that
// value; on Win32 the C run time's code page converts both ways).
//
// Failures raise the engine error (the system's code, the operation's message);
// fileExists never fails. The table has no virtual destructor: it is never deleted
// through this class.
#include <cstdint>

#include "objectdb/OrbUnicode.h"
#include "objectdb/file/OrbPlatformFile.h"

class COrbTextEnv {
 public:
  // Opens an existing file with the access of the permission's top two bits (read
  // 0x80000000, write 0x40000000), sharing only read access where the platform
  // has sharing: "File open failed!".
  virtual OrbFileHandle openFile(const wchar_t* path, uint32_t permission) = 0;
  // Makes an empty file at the name (a file standing there is replaced by it; a
  // link is never written through: POSIX refuses one, Win32 replaces it), durable
  // before it closes: "File create failed!",
  // "File fsync failed!", "File close failed!". The codes are not used. Non-zero.
  virtual uint32_t createFile(const wchar_t* path, uint32_t creator, uint32_t type) = 0;
  // Moves the file; a name that exists already is refused: "File rename failed!".
  virtual uint32_t renameFile(COrbUnicode from, COrbUnicode to) = 0;
  // "File delete failed!" (a missing file too).
  virtual uint32_t deleteFile(const wchar_t* path) = 0;
  // Whether the path is not empty and names something; false for null, empty and
  // unconvertible paths. Leaves errno 0.
  virtual int32_t fileExists(const wchar_t* path) = 0;

 protected:
  COrbTextEnv() = default;
  COrbTextEnv(const COrbTextEnv&) = default;
  COrbTextEnv& operator=(const COrbTextEnv&) = default;
  ~COrbTextEnv() = default;
};

class COrbTextEnvAscii : public COrbTextEnv {
 public:
  OrbFileHandle openFile(const wchar_t* path, uint32_t permission) override;
  uint32_t createFile(const wchar_t* path, uint32_t creator, uint32_t type) override;
  uint32_t renameFile(COrbUnicode from, COrbUnicode to) override;
  uint32_t deleteFile(const wchar_t* path) override;
  int32_t fileExists(const wchar_t* path) override;

  // The instance the engine starts with.
  static COrbTextEnvAscii FInstance;
};

// Widens a native path for the table (at most 254 bytes, which always fit).
COrbUnicode OrbPathToWide(const char* path);

// A wide path narrowed into a buffer of twice its characters plus 2 bytes, always
// terminated: empty for null, empty and unconvertible paths and for those whose
// narrow form would not fit (never a cut path, which could name another file).
class COrbNarrowPath {
 public:
  explicit COrbNarrowPath(const wchar_t* path);
  ~COrbNarrowPath();
  COrbNarrowPath(const COrbNarrowPath&) = delete;
  COrbNarrowPath& operator=(const COrbNarrowPath&) = delete;
  const char* c_str() const { return fText; }
  bool empty() const { return fText[0] == '\0'; }

 private:
  static constexpr size_t kInline = 2 * COrbUnicode::kCapacity + 2;
  char fInline[kInline];
  char* fText = fInline;
};
