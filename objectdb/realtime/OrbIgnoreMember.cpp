#include "objectdb/realtime/OrbIgnoreMember.h"

#include <cstddef>
#include <memory>

namespace {

// A zeroed record with room for the wrapped member's field at its offset, the field
// set to its default.
class Scratch {
 public:
  explicit Scratch(COrbMember* wrapped)
      : fWords(std::make_unique<std::max_align_t[]>(
            (size_t(wrapped->getOffset()) + COrbIgnoreMember::kMaxField) / sizeof(std::max_align_t) + 1)) {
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
