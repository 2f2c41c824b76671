/*
 * Moves the one Boolean field of a location record between memory, callers and a stream, all
 * through the same field accessor.
 */
#include "objectdb/file/OrbLocationMembers.h"

#include "objectdb/file/OrbStream.h"

// ---- Boolean flag

bool COrbLocationFlagMember::getDefaultValue(uint8_t type, void* out) const {
  // No type is converted: a request for anything but a Boolean is refused and leaves out
  // untouched.
  if (type != kOrbBooleanType) return false;
  *static_cast<bool*>(out) = fDefault;
  return true;
}

bool COrbLocationFlagMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type != kOrbBooleanType) return false;
  *static_cast<bool*>(out) = field(data);
  return true;
}

bool COrbLocationFlagMember::isEqual(const void* data, const void* other) const {
  return field(data) == field(other);
}

bool COrbLocationFlagMember::setValue(void* data, uint8_t type, const void* value) {
  // A refused value leaves the field as it was.
  if (type != kOrbBooleanType) return false;
  field(data) = *static_cast<const bool*>(value);
  return true;
}

void COrbLocationFlagMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  field(data) = stream->readBoolean(getTag());
}

void COrbLocationFlagMember::writeObject(const void* data, COrbStream* stream) {
  stream->writeBoolean(field(data), getTag());
}
