/*
 * Puts an optional process-wide observer in front of file-system changes. A caller runs the check
 * just before its own call, so a nonzero answer is thrown while the disk is still untouched.
 */
#include "objectdb/file/OrbFileIO.h"

#include <string>

#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/schema/OrbError.h"

namespace {

COrbFileIOObserver* gObserver = nullptr;

}  // namespace

COrbFileIOObserver* OrbSetFileIOObserver(COrbFileIOObserver* observer) {
  COrbFileIOObserver* former = gObserver;
  gObserver = observer;
  return former;
}

bool OrbFileIOObserved() { return gObserver != nullptr; }

void OrbFileIOCheck(OrbFileOp op, const char* path, uint32_t offset, uint32_t length, const char* message) {
  if (gObserver == nullptr) return;
  if (const int32_t error = gObserver->before(op, path, offset, length); error != 0) OrbFailure(error, message);
}

void OrbSyncDirectoryOf(const char* path, const char* message) {
  const std::string file(path);
  const size_t slash = file.find_last_of('/');
  // "a.db" syncs ".", "/a.db" syncs "/", and "/data/a.db" syncs "/data"; the root needs its own
  // case because cutting at offset 0 would leave an empty name.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  OrbFileIOCheck(OrbFileOp::kSyncDirectory, directory.c_str(), 0, 0, message);
  if (const int32_t error = OrbDirectorySync(directory.c_str()); error != 0) OrbFailure(error, message);
}
