/*
 * Carries out the engine's file operations on wide paths. Each operation narrows its path into a
 * COrbNarrowPath, treats an empty result as a missing file, calls the platform function and hands
 * a non-zero code to OrbFailure. The table pointer starts at the static instance defined here and
 * returns to it when null is installed, so it is not left null.
 */
#include "objectdb/file/OrbTextEnv.h"

#include <cerrno>
#include <cwchar>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/schema/OrbError.h"

COrbTextEnvAscii COrbTextEnvAscii::FInstance;
COrbTextEnv* COrbEnvironment::FTextEnv = &COrbTextEnvAscii::FInstance;

void COrbEnvironment::SetTextEnv(COrbTextEnv* table) {
  FTextEnv = table != nullptr ? table : &COrbTextEnvAscii::FInstance;
}

COrbUnicode OrbPathToWide(const char* path) {
  COrbUnicode wide;
  // A failed conversion is reset to the empty path, which the table's operations then treat as a
  // missing file.
  if (path == nullptr || !OrbWidenPathText(path, wide.data(), COrbUnicode::kCapacity)) wide.data()[0] = L'\0';
  return wide;
}

COrbNarrowPath::COrbNarrowPath(const wchar_t* path) {
  fInline[0] = '\0';
  if (path == nullptr) return;
  const size_t size = 2 * std::wcslen(path) + 2;
  // A path of 10 characters needs 22 bytes. The inline buffer holds any path of up to kCapacity
  // characters, so only longer ones go to the heap, and the destructor tells the two cases apart
  // by comparing the pointers.
  if (size > kInline) fText = new char[size];
  if (!OrbNarrowPathText(path, fText, size)) fText[0] = '\0';
}

COrbNarrowPath::~COrbNarrowPath() {
  if (fText != fInline) delete[] fText;
}

OrbFileHandle COrbTextEnvAscii::openFile(const wchar_t* path, uint32_t permission) {
  const COrbNarrowPath name(path);
  const bool reading = (permission & 0x80000000u) != 0;
  const bool writing = (permission & 0x40000000u) != 0;
  // For example, 0xC0000000 gives read-write, 0x40000000 write and 0x80000001 read; a permission
  // with neither top bit also opens for reading.
  const OrbFileAccess access = reading && writing ? OrbFileAccess::kReadWrite
                               : writing          ? OrbFileAccess::kWrite
                                                  : OrbFileAccess::kRead;
  OrbFileHandle handle = kOrbNoFile;
  if (name.empty()) OrbFailure(kOrbFileNotFound, "File open failed!");
  if (const int32_t error = OrbFileOpen(name.c_str(), access, 0, handle); error != 0)
    OrbFailure(error, "File open failed!");
  return handle;
}

uint32_t COrbTextEnvAscii::createFile(const wchar_t* path, uint32_t, uint32_t) {
  const COrbNarrowPath name(path);
  if (name.empty()) OrbFailure(kOrbFileNotFound, "File create failed!");
  OrbFileHandle handle = kOrbNoFile;
  int32_t error = OrbFileCreateReplacing(name.c_str(), handle);
  if (error != 0) OrbFailure(error, "File create failed!");
  // A file that could not be made durable is not left behind: it is ours, and empty.
  try {
    // A code thrown in this block ends up in error like a returned one, so both ways reach the
    // cleanup below with the handle still open.
    OrbFileIOCheck(OrbFileOp::kSync, name.c_str(), 0, 0, "File fsync failed!");
    error = OrbFileSync(handle);
  } catch (int32_t code) {
    error = code;
  }
  if (error != 0) {
    // The close comes first because Win32 can refuse to delete an open file. Both results are
    // ignored so that the sync error is the one reported.
    OrbFileClose(handle);
    OrbFileDelete(name.c_str());
    OrbFailure(error, "File fsync failed!");
  }
  if (const int32_t closed = OrbFileClose(handle); closed != 0) OrbFailure(closed, "File close failed!");
  return 1;
}

uint32_t COrbTextEnvAscii::renameFile(COrbUnicode from, COrbUnicode to) {
  const COrbNarrowPath oldName(from.c_str());
  const COrbNarrowPath newName(to.c_str());
  if (oldName.empty() || newName.empty()) OrbFailure(kOrbFileNotFound, "File rename failed!");
  if (const int32_t error = OrbFileMove(oldName.c_str(), newName.c_str()); error != 0)
    OrbFailure(error, "File rename failed!");
  return 1;
}

uint32_t COrbTextEnvAscii::deleteFile(const wchar_t* path) {
  const COrbNarrowPath name(path);
  if (name.empty()) OrbFailure(kOrbFileNotFound, "File delete failed!");
  if (const int32_t error = OrbFileDelete(name.c_str()); error != 0) OrbFailure(error, "File delete failed!");
  return 1;
}

int32_t COrbTextEnvAscii::fileExists(const wchar_t* path) {
  const COrbNarrowPath name(path);
  const bool found = !name.empty() && OrbFileExistsAt(name.c_str());
  // Cleared after the test, because probing for a missing file can set errno.
  errno = 0;
  return found ? 1 : 0;
}
