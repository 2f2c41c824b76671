/*
 * Moves small fixed-size fields between an object's memory, typed callers and streams. The field
 * is found through valueAddress, so an object passed as source serves as data too. readObject and
 * writeObject handle the stored form, translating tags and class IDs of older formats on reading,
 * while addPlainStep describes the same bytes as a layout step; the two must stay in agreement,
 * along with getFileLength, or a record read in one pass would go out of step.
 */
#include "objectdb/schema/OrbSimpleMembers.h"

#include <cstring>
#include <typeinfo>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbType.h"

namespace {

// Engine format of the data a stream reads; the current one when it has none.
uint32_t ReadVersion(const COrbStream* stream) {
  const std::shared_ptr<COrbFormat>& format = stream->getReadFormat();
  return format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
}

// A missing format counts as carrying versions, so length, reading and writing agree on four bytes
// without one.
bool CarriesVersions(const COrbFormat* format) {
  return format == nullptr || format->getVersions();
}

}  // namespace

// Char.

bool COrbCharMember::getDefaultValue(uint8_t type, void* out) const {
  if (type == kOrbCharType) {
    *static_cast<char*>(out) = fDefault;
    return true;
  }
  return COrbType::Convert(kOrbCharType, &fDefault, type, out) != 0;
}

// Nothing is converted here, unlike in getDefaultValue: any other type answers false and leaves
// out untouched.
bool COrbCharMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type != kOrbCharType) return false;
  *static_cast<char*>(out) = *static_cast<const char*>(valueAddress(data));
  return true;
}

// The type is ignored, so value must point at a char; setDifferentValue checks that before
// calling.
bool COrbCharMember::isDifferentValue(void* data, uint8_t, const void* value) const {
  return *static_cast<const char*>(valueAddress(data)) != *static_cast<const char*>(value);
}

bool COrbCharMember::isEqual(const void* data, const void* other) const {
  return *static_cast<const char*>(valueAddress(data)) ==
         *static_cast<const char*>(valueAddress(other));
}

void COrbCharMember::resetValue(void* data, COrbParent*) {
  *static_cast<char*>(valueAddress(data)) = fDefault;
}

// False covers both a wrong type and an unchanged value.
bool COrbCharMember::setDifferentValue(void* data, uint8_t type, const void* value) {
  if (type != kOrbCharType || !isDifferentValue(data, type, value)) return false;
  return setValue(data, type, value);
}

bool COrbCharMember::setValue(void* data, uint8_t type, const void* value) {
  if (type != kOrbCharType) return false;
  *static_cast<char*>(valueAddress(data)) = *static_cast<const char*>(value);
  return true;
}

void COrbCharMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  *static_cast<char*>(valueAddress(data)) = stream->readChar(getTag());
}

void COrbCharMember::writeObject(const void* data, COrbStream* stream) {
  stream->writeChar(*static_cast<const char*>(valueAddress(data)), getTag());
}

void COrbCharMember::fill(void* data, COrbParent*, const COrbPersistBase* source) {
  getValue(source, kOrbCharType, valueAddress(data));
}

void COrbCharMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  *static_cast<char*>(valueAddress(data)) = *static_cast<const char*>(valueAddress(source));
}

// The exact type is required because a subclass may read its field differently, and a layout step
// would bypass that override.
bool COrbCharMember::addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form&) const {
  if (typeid(*this) != typeid(COrbCharMember)) return false;
  layout.add(COrbPlainLayout::kByte, getOffset(), 1);
  return true;
}

// Mark.

namespace {

// These three types share one 32-bit form, so their values are copied byte for byte without
// conversion.
bool IsWordType(uint8_t type) {
  return type == kOrbULongType || type == kOrbLongType || type == kOrbMarkType;
}

}  // namespace

bool COrbMarkMember::getDefaultValue(uint8_t type, void* out) const {
  if (IsWordType(type)) {
    std::memcpy(out, &fDefault, 4);
    return true;
  }
  return COrbType::Convert(kOrbMarkType, &fDefault, type, out) != 0;
}

// The length of a mark depends on the format; four bytes are assumed without one.
int32_t COrbMarkMember::getFileLength(const void*, const COrbFormat* format) const {
  return format != nullptr ? format->getMarkSize() : 4;
}

bool COrbMarkMember::getValue(const void* data, uint8_t type, void* out) const {
  if (IsWordType(type)) {
    std::memcpy(out, valueAddress(data), 4);
    return true;
  }
  return COrbType::Convert(kOrbMarkType, valueAddress(data), type, out) != 0;
}

bool COrbMarkMember::isDifferentValue(void* data, uint8_t, const void* value) const {
  return std::memcmp(valueAddress(data), value, 4) != 0;
}

bool COrbMarkMember::isEqual(const void* data, const void* other) const {
  return std::memcmp(valueAddress(data), valueAddress(other), 4) == 0;
}

void COrbMarkMember::resetValue(void* data, COrbParent*) {
  std::memcpy(valueAddress(data), &fDefault, 4);
}

// The value may need conversion, so it is stored first and the field's bytes are compared with the
// old ones afterwards. A field holding 7 that is set to 7 answers false, though setValue
// succeeded.
bool COrbMarkMember::setDifferentValue(void* data, uint8_t type, const void* value) {
  uint32_t old;
  std::memcpy(&old, valueAddress(data), 4);
  const bool result = setValue(data, type, value);
  return std::memcmp(&old, valueAddress(data), 4) != 0 && result;
}

bool COrbMarkMember::setValue(void* data, uint8_t type, const void* value) {
  if (IsWordType(type)) {
    std::memcpy(valueAddress(data), value, 4);
    return true;
  }
  return COrbType::Convert(type, value, kOrbMarkType, valueAddress(data)) != 0;
}

// A stream that is not a container stream supplies no mark: nothing is read from it and the field
// becomes 0. writeObject likewise writes nothing there.
void COrbMarkMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  uint32_t mark = 0;
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->readMark(mark, getTag());
  std::memcpy(valueAddress(data), &mark, 4);
}

void COrbMarkMember::writeObject(const void* data, COrbStream* stream) {
  if (!stream->isContainerStream()) return;
  uint32_t mark;
  std::memcpy(&mark, valueAddress(data), 4);
  static_cast<COrbContainerStream*>(stream)->writeMark(mark, getTag());
}

void COrbMarkMember::fill(void* data, COrbParent*, const COrbPersistBase* source) {
  getValue(source, kOrbMarkType, valueAddress(data));
}

void COrbMarkMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  std::memcpy(valueAddress(data), valueAddress(source), 4);
}

bool COrbMarkMember::addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const {
  if (typeid(*this) != typeid(COrbMarkMember)) return false;
  layout.add(COrbPlainLayout::kBE32, getOffset(), 4);
  // A wide mark takes eight bytes in the file: four fill the field and four are passed over, with
  // no place in memory.
  if (form.wideMarks) layout.add(COrbPlainLayout::kSkip, -1, 4);
  return true;
}

void COrbTagMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  uint32_t tag = stream->readTag(getTag());
  if (ReadVersion(stream) < kOrbCurrentFormatVersion) {
    const uint32_t mapped = COrbTagMap::Old2New(tag);
    const COrbTagMap* map = stream->getReadFormat() != nullptr ? stream->getReadFormat()->getTagMap()
                                                               : nullptr;
    // The general map wins when it changes the tag; the format's own map is asked only when the
    // tag came through unchanged and such a map exists.
    tag = mapped != tag || map == nullptr ? mapped : map->old2New(tag);
  }
  store(data, tag);
}

void COrbClassIDMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  int32_t classID = stream->readID(getTag());
  // Only data older than the current format is translated; writeObject stores the ID as it stands
  // in memory.
  if (ReadVersion(stream) < kOrbCurrentFormatVersion) classID = COrbClassIDMap::Old2New(classID);
  store(data, classID);
}

void COrbClassIDMember::writeObject(const void* data, COrbStream* stream) {
  stream->writeID(load(data), getTag());
}

bool COrbObjectIDMember::isDifferentValue(void* data, uint8_t type, const void* value) const {
  return TOrbTypeMember::isDifferentValue(data, type, value);
}

// setValue also answers true for an ID that stays the same, so the comparison comes first to let
// true mean a change.
bool COrbObjectIDMember::setDifferentValue(void* data, uint8_t type, const void* value) {
  return isDifferentValue(data, type, value) && setValue(data, type, value);
}

// Answers true without adding a step: the layout reads no bytes for the object ID and leaves it as
// it was.
bool COrbObjectIDMember::addPlainStep(COrbPlainLayout&, const COrbPlainLayout::Form&) const {
  return typeid(*this) == typeid(COrbObjectIDMember);
}

bool COrbObjectIDMember::setValue(void* data, uint8_t type, const void* value) {
  // data is the object's own memory: the object sits at its start.
  COrbPersistBase* object = static_cast<COrbPersistBase*>(data);
  int32_t id = object->getID();  // kept when a text holds no number
  if (type == kOrbLongType)
    std::memcpy(&id, value, sizeof id);
  else if (COrbType::Convert(type, value, kOrbLongType, &id) == 0)
    return false;
  // The change goes through the virtual setID so that overriding classes take part; an equal ID
  // makes no call.
  if (int32_t(id) != object->getID()) object->setID(int32_t(id));
  return true;
}

COrbVersionMember::COrbVersionMember(int32_t offset, uint32_t tag, const char* name)
    : TOrbTypeMember(offset, tag, name) {
  // The default matches the version that readObject gives to data stored without one.
  const uint32_t first = 1;
  setDefaultValue(kOrbULongType, &first);
}

int32_t COrbVersionMember::getFileLength(const void*, const COrbFormat* format) const {
  return CarriesVersions(format) ? 4 : 0;
}

void COrbVersionMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  // The 1 stands when the format carries no versions; otherwise the stored number replaces it.
  store(data, 1);
  if (CarriesVersions(stream->getReadFormat().get())) store(data, stream->readULong(getTag()));
}

void COrbVersionMember::writeObject(const void* data, COrbStream* stream) {
  if (CarriesVersions(stream->getWriteFormat().get())) stream->writeULong(load(data), getTag());
}

// Mirrors readObject: four bytes from the file when the form has versions, else a constant 1 that
// consumes no bytes.
bool COrbVersionMember::addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const {
  if (typeid(*this) != typeid(COrbVersionMember)) return false;
  if (form.versions)
    layout.add(COrbPlainLayout::kBE32, getOffset(), 4);
  else
    layout.add(COrbPlainLayout::kOne32, getOffset(), 0);
  return true;
}

void COrbVersionMember::update(void* data, COrbParent* parent, const COrbPersistBase* source) {
  // Only a parent that is itself a persistent object is gated and marked dirty; for any other
  // parent, or none, the value is just copied.
  COrbPersistBase* object =
      parent != nullptr && parent->isPersistObject() ? static_cast<COrbPersistBase*>(parent) : nullptr;
  {
    // The inner block ends the gate's scope before setDirty is called.
    COrbPersistGate gate(object, kOrbWriteGate);
    store(data, load(source));
  }
  if (object != nullptr) object->setDirty(2, nullptr);
}

bool COrbUseCountMember::getValue(const void* data, uint8_t type, void* out) const {
  // The count comes from the object itself, not from a stored field, so data must be the object's
  // start. It is narrowed to 16 bits: 40000 uses would read as -25536.
  const auto count = int16_t(static_cast<const COrbPersistBase*>(data)->getUseCount());
  if (type == kOrbShortType) {
    std::memcpy(out, &count, sizeof count);
    return true;
  }
  return COrbType::Convert(kOrbShortType, &count, type, out) != 0;
}
