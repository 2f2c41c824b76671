/*
 * Moves the fields of a location record between memory and file. A flag lies in the record itself,
 * while a path puts only a mark and a byte count there and keeps its text in a separate extent.
 * Reading a record therefore leaves the text out, and Load fetches it later. On the way back,
 * commit must store changed text before the record is written, because the record carries the new
 * mark.
 */
#include "objectdb/OrbLocationMembers.h"

#include "objectdb/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/OrbFormat.h"
#include "objectdb/OrbIOState.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"

namespace {

constexpr uint32_t kPathMarkTag = kOrbBlobMarkTag;  // "Blob Mark"
constexpr uint32_t kPathLengthTag = 0x5AC0626C;     // "Blob Length"

}  // namespace

// ---- Boolean flag

bool COrbLocationFlagMember::getDefaultValue(uint8_t type, void* out) const {
  // Only the Boolean type is answered; for another type the output is left untouched.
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

// ---- stored path

int32_t COrbLocationPathMember::getFileLength(const void*, const COrbFormat* format) const {
  // Mark sizes of 5 and more take 8 bytes, so the field needs 12 in all; smaller sizes, or no
  // format, need 4 + 4 = 8.
  const int32_t markSize = format != nullptr && format->getMarkSize() >= 5 ? 8 : 4;
  return markSize + 4;
}

bool COrbLocationPathMember::commit(const void* data, COrbContainerStream* stream, bool, bool,
                                    bool) {
  EOrbLocationPath& path = field(data);
  const auto* object = static_cast<const COrbPersistBase*>(data);
  COrbDatabase* database = stream->getDatabase();
  if (!path.dirty || !object->isPermanent() || database == nullptr) return false;
  const int32_t length = path.byteCount();
  // The text "abc" takes 4 bytes with its zero; an empty text takes no extent and ends up with
  // mark 0.
  const uint32_t mark = length > 0 ? database->getSpace(length) : 0;
  if (mark != 0) {
    try {
      // The new extent is filled while the old one is still intact. If writing throws, the new
      // space is given back and the path still names its old extent and stays dirty.
      COrbIOFocus focus(stream, mark, kOrbIOWrite);
      focus.enter();
      stream->writeChunk(path.text.c_str(), length, getTag());
    } catch (int32_t) {
      database->freeSpace(mark, length);
      throw;
    }
  }
  if (path.mark != 0) database->freeSpace(path.mark, path.length);
  path.mark = mark;
  path.length = length;
  path.dirty = false;
  return true;
}

void COrbLocationPathMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  EOrbLocationPath& path = field(data);
  uint32_t mark = 0;
  // A container stream reads the mark in the width of its format, other streams as 32 bits.
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->readMark(mark, kPathMarkTag);
  else mark = stream->readULong(kPathMarkTag);
  const int32_t length = stream->readLong(kPathLengthTag);
  path.text.clear();
  // A mark without a positive length, or a length without a mark, is reduced to no extent. The
  // path then counts as loaded with an empty text, so Load has nothing to fetch.
  path.mark = length > 0 ? mark : 0;
  path.length = path.mark != 0 ? length : 0;
  path.loaded = path.mark == 0;
  path.dirty = false;
}

void COrbLocationPathMember::writeObject(const void* data, COrbStream* stream) {
  const EOrbLocationPath& path = field(data);
  if (stream->isContainerStream())
    static_cast<COrbContainerStream*>(stream)->writeMark(path.mark, kPathMarkTag);
  else
    stream->writeULong(path.mark, kPathMarkTag);
  stream->writeLong(path.length, kPathLengthTag);
}

void COrbLocationPathMember::remove(void* data, COrbPersistBase* object, COrbDatabase* database) {
  EOrbLocationPath& path = field(data);
  // Read first: text still only in the extent would be lost once that space is freed.
  Load(path, object);
  if (path.mark != 0 && database != nullptr) database->freeSpace(path.mark, path.length);
  path.mark = 0;
  path.length = 0;
  path.dirty = !path.text.empty();
}

bool COrbLocationPathMember::revert(void* data) {
  EOrbLocationPath& path = field(data);
  // Text without an extent cannot be read again, so it is kept and stays dirty.
  if (path.dirty && path.mark != 0) {
    path.text.clear();
    path.loaded = false;
    path.dirty = false;
  }
  return true;
}

void COrbLocationPathMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  EOrbLocationPath& path = field(data);
  EOrbLocationPath& from = field(source);
  Load(from, source);
  // The old mark and length are left in place, so that the next commit can free that extent.
  path.text = from.text;
  path.loaded = true;
  path.dirty = true;
}

void COrbLocationPathMember::Load(EOrbLocationPath& path, const COrbPersistBase* object) {
  if (path.loaded) return;
  COrbDatabase* database = object->getDatabase();
  COrbContainerStream* stream = database != nullptr ? database->getContainerStream() : nullptr;
  if (stream == nullptr) OrbFailure(kOrbErrBadData, "Stored path without its database!");
  // Testing the mark first keeps the subtraction from wrapping, and subtracting avoids an overflow
  // of mark + length. With a file of 100 bytes, mark 90 and length 20, 20 exceeds the remaining 10
  // and the path is refused.
  if (path.mark > stream->getLength() || uint32_t(path.length) > stream->getLength() - path.mark)
    OrbFailure(kOrbErrBadData, "Stored path beyond the end of the file!");
  std::string bytes(size_t(path.length), '\0');
  {
    COrbIOFocus focus(stream, path.mark, kOrbIORead);
    focus.enter();
    stream->readChunk(bytes.data(), path.length, kOrbSystemTag);
  }
  // The stored bytes end with a zero; anything after the first zero is not text.
  bytes.resize(bytes.find('\0') != std::string::npos ? bytes.find('\0') : bytes.size());
  path.text = std::move(bytes);
  path.loaded = true;
}
