/*
 * Lets a selection held by value take part in the generic member interface: reading, writing,
 * copying and defaults all go to the COrbSelect at the member's offset. With no valid offset the
 * default selection takes its place.
 */
#include "objectdb/index/OrbSelectMember.h"

COrbSelectMember::COrbSelectMember(int32_t offset, uint32_t tag, const char* name)
    : COrbMember(offset, tag, name),
      fDefault(COrbSelect::kRootClassID, true, nullptr, static_cast<const COrbOrder*>(nullptr)) {}

bool COrbSelectMember::getDefaultValue(uint8_t type, void* out) const {
  // The out pointer is untyped, so the type code is the only guard before the cast; any other type
  // leaves out untouched.
  if (type != kOrbSelectType) return false;
  *static_cast<COrbSelect*>(out) = fDefault;
  return true;
}

int32_t COrbSelectMember::getFileLength(const void* data, const COrbFormat* format) const {
  return validOffset() ? select(data).getFileLength(format) : fDefault.getFileLength(format);
}

bool COrbSelectMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type != kOrbSelectType) return false;
  *static_cast<COrbSelect*>(out) = select(data);
  return true;
}

bool COrbSelectMember::setValue(void* data, uint8_t type, const void* value) {
  if (type != kOrbSelectType) return false;
  select(data) = *static_cast<const COrbSelect*>(value);
  return true;
}

void COrbSelectMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  if (validOffset()) {
    select(data).readObject(stream, getTag());
    return;
  }
  // The record's bytes must still be consumed, or the next member would start reading in the
  // middle of this one.
  COrbSelect discarded(fDefault);
  discarded.readObject(stream, getTag());
}

void COrbSelectMember::writeObject(const void* data, COrbStream* stream) {
  if (validOffset()) {
    select(data).writeObject(stream, getTag());
    return;
  }
  fDefault.writeObject(stream, getTag());
}

void COrbSelectMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  select(data) = select(source);
}
