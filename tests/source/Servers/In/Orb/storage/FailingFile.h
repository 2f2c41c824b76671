#pragma once
// Makes the storage's file copies fail as a full disk would: while it lives, the
// first `times` calls of one kind (a write, a sync) on a file of one name fail with
// ENOSPC through the engine's file-I/O seam.
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "objectdb/file/OrbFileIO.h"

namespace cfxtest {

class FailingFile final : public COrbFileIOObserver {
 public:
  FailingFile(std::string name, OrbFileOp op, int times = INT_MAX)
      : name("/" + std::move(name)), op(op), times(times), former(OrbSetFileIOObserver(this)) {}
  ~FailingFile() override { OrbSetFileIOObserver(former); }
  FailingFile(const FailingFile&) = delete;
  FailingFile& operator=(const FailingFile&) = delete;

  int32_t before(OrbFileOp called, const char* path, uint32_t, uint32_t) override {
    if (called != op || failed == times || !std::string(path).ends_with(name)) return 0;
    ++failed;
    return ENOSPC;
  }
  int failed = 0;

 private:
  std::string name;
  OrbFileOp op;
  int times;
  COrbFileIOObserver* former;
};

}  // namespace cfxtest
