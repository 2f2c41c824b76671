#include "objectdb/realtime/OrbIgnoreMember.h"

#include <cstddef>
#include <memory>

#include "objectdb/schema/OrbError.h"

namespace {

// A zeroed record with room for the wrapped member's field at its offset, the field
// set to its default. A member whose field could reach past that room is refused
// before anything is written (kOrbErrLimit): its stored length, which the field
// holds, must be at most kMaxField.
class Scratch {
 public:
  explicit Scratch(COrbMember* wrapped)
      : fWords(std::make_unique<std::max_align_t[]>(
            (size_t(wrapped->getOffset() < 0 ? 0 : wrapped->getOffset()) + COrbIgnoreMember::kMaxField) /
                sizeof(std::max_align_t) +
            1)) {
    const int32_t length = wrapped->getOffset() < 0 ? -1 : wrapped->getFileLength(fWords.get(), nullptr);
    if (length < 0 || length > COrbIgnoreMember::kMaxField)
      OrbFailure(kOrbErrLimit, "COrbIgnoreMember: the wrapped field does not fit the scratch record");
    wrapped->resetValue(fWords.get(), nullptr);
  }
  void* data() { return fWords.get(); }

 private:
  std::unique_ptr<std::max_align_t[]> fWords;
};

}  // namespace

int32_t COrbIgnoreMember::getFileLength(const void*, const COrbFormat* format) const {
  Scratch scratch(getDelegate());
  return getDelegate()->getFileLength(scratch.data(), format);
}

void COrbIgnoreMember::readObject(void*, COrbStream* stream, COrbPersistBase* owner) {
  Scratch scratch(getDelegate());
  getDelegate()->readObject(scratch.data(), stream, owner);
}

void COrbIgnoreMember::writeObject(const void*, COrbStream* stream) {
  Scratch scratch(getDelegate());
  getDelegate()->writeObject(scratch.data(), stream);
}
