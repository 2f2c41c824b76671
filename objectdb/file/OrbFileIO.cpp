#include "objectdb/file/OrbFileIO.h"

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
