/*
 * Gives code that works through member descriptors access to the blob and blob-held text fields of
 * an object. Calls find the value at the member's offset and leave the work to the blob there,
 * while values of other types pass through COrbType::Convert with a slot holding the blob's
 * address. The default lives in the descriptor as a blob without owner, and a reset copies its
 * bytes into the object.
 */
#include "objectdb/blob/OrbBlobMember.h"

#include <cstdlib>
#include <cstring>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbType.h"

namespace {

// A new text of a blob's bytes less their terminator (of the text's character
// size), installed in out.
template <class Char>
void TextOf(EOrbBlob& from, TOrbBlobText<Char>& out) {
  const auto* bytes = static_cast<const Char*>(from.getBlob());
  // Leaves the stored terminator out of the count. An empty blob answers null and counts as 0
  // characters' bytes, so the subtraction cannot go below zero for it.
  const int32_t n = bytes != nullptr ? from.getLength() - int32_t(sizeof(Char)) : 0;
  int32_t total = 0;
  Char* buffer;
  if constexpr (sizeof(Char) == 1)
    buffer = OrbConcatStrings(bytes, n, nullptr, 0, total);
  else
    buffer = OrbConcatUnicode(bytes, n, nullptr, 0, total);
  // The total is cut to whole characters before room for one terminator is added: narrow 5 gives
  // 6; with a two-byte wchar_t both 10 and 11 give 12. A null buffer goes in with length 0.
  out.adoptBlob(buffer, buffer != nullptr ? int32_t((uint32_t(total) & ~uint32_t(sizeof(Char) - 1)) + sizeof(Char)) : 0);
}

}  // namespace

COrbBlobMember::COrbBlobMember(int32_t offset, uint32_t tag, const char* name)
    : COrbComplexMember(offset, tag, name) {}

COrbBlobMember::COrbBlobMember(int32_t offset, uint32_t tag, const char* name, void* defaultBytes,
                               int32_t defaultLength, bool option, bool copy)
    : COrbComplexMember(offset, tag, name), fDefault(nullptr, option) {
  if (copy) fDefault.createBlob(defaultBytes, defaultLength);
  else fDefault.setBlob(defaultBytes, defaultLength);
}

bool COrbBlobMember::getDefaultValue(uint8_t type, void* out) const {
  if (type == kOrbBlobType) {
    EOrbBlob* target = *static_cast<EOrbBlob**>(out);
    if (target == nullptr) return false;
    // The default has no owner to load from, so its bytes in memory are all there is to copy.
    target->createBlob(fDefault.getLoadedBytes(), fDefault.getLength());
    return true;
  }
  const EOrbBlob* slot = &fDefault;
  return COrbType::Convert(kOrbBlobType, &slot, type, out) != 0;
}

bool COrbBlobMember::getValue(const void* data, uint8_t type, void* out) const {
  EOrbBlob& value = blob(data);
  switch (type) {
    // The pointer is into the blob's own buffer: the caller must not free it, and it dies when the
    // bytes are replaced or purged.
    case kOrbPointerType:
    case kOrbStringPtrType:
      *static_cast<const void**>(out) = value.getBlob();
      return true;
    case kOrbBlobStringType:
      TextOf(value, *static_cast<EOrbString*>(out));
      return true;
    case kOrbBlobUnicodeType:
      TextOf(value, *static_cast<EOrbUnicode*>(out));
      return true;
    case kOrbBlobType:
      *static_cast<EOrbBlob**>(out) = &value;
      return true;
    default: {
      EOrbBlob* slot = &value;
      return COrbType::Convert(kOrbBlobType, &slot, type, out) != 0;
    }
  }
}

bool COrbBlobMember::setValue(void* data, uint8_t type, const void* value) {
  EOrbBlob* slot = &blob(data);
  return COrbType::Convert(type, value, kOrbBlobType, &slot) != 0;
}

void COrbBlobMember::resetValue(void* data, COrbParent* parent) {
  EOrbBlob& value = blob(data);
  // The lock keeps a purge from dropping the bytes during the reset. The earlier state is put back
  // on both ways out, so a blob the caller had locked stays locked.
  const bool wasLocked = value.setLocked(true);
  try {
    value.setOwner(parent);
    value.createBlob(fDefault.getLoadedBytes(), fDefault.getLength());
  } catch (...) {
    value.setLocked(wasLocked);
    throw;
  }
  value.setLocked(wasLocked);
}

bool COrbBlobMember::commit(const void* data, COrbContainerStream* stream, bool force, bool compact, bool) {
  return blob(data).commit(stream, force, compact);
}

void COrbBlobMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  if (!validOffset()) {
    EOrbBlob scratch;
    scratch.readObject(stream, getTag());
    return;
  }
  blob(data).readObject(stream, getTag());
}

void COrbBlobMember::writeObject(const void* data, COrbStream* stream) {
  if (!validOffset()) {
    EOrbBlob scratch;
    scratch.writeObject(stream, getTag());
    return;
  }
  blob(data).writeObject(stream, getTag());
}

void COrbBlobMember::add(void* data, COrbDatabase* database, COrbPersistBase*) {
  if (validOffset()) blob(data).add(database);
}

void COrbBlobMember::remove(void* data, COrbPersistBase* object, COrbDatabase* database) {
  if (validOffset()) blob(data).remove(database);
  // Runs for members without storage too, and after the blob has given its extent back.
  if (getRelativeTag() != kOrbSystemTag) orphanAll(data, object, true);
}

void COrbBlobMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  EOrbBlob& value = blob(data);
  COrbBlobGate gate(kOrbBlobWriteGate);
  // Must come before the update: a source of equal length keeps the extent, whose committed bytes
  // are then overwritten at the next commit.
  gate.lockBlob(&value, getTag());
  value.update(blob(source));
}

// ---- blob-held texts

template <>
uint16_t TOrbBlobTextMember<char>::getDataType() const { return kOrbBlobStringDataType; }
template <>
uint16_t TOrbBlobTextMember<wchar_t>::getDataType() const { return kOrbBlobUnicodeDataType; }

template <class Char>
void TOrbBlobTextMember<Char>::resetValue(void* data, COrbParent* parent) {
  TOrbBlobText<Char>& value = text(data);
  value.setOwner(parent);
  // The cast is needed because getBlob may load bytes and so is not const.
  EOrbBlob& fallback = const_cast<EOrbBlob&>(defaultBlob());
  if (fallback.getLength() <= 0) {
    if (value.getLength() != 0 || value.getMark() != 0) value.setBlob(nullptr, 0);
    return;
  }
  TextOf(fallback, value);
}

template <class Char>
void TOrbBlobTextMember<Char>::update(void* data, COrbParent*, const COrbPersistBase* source) {
  text(data).update(text(source));
}

template <class Char>
void TOrbBlobTextMember<Char>::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  // EOrbBlob's readObject is not virtual, so the call has to be made on the text type, for the
  // scratch value as well.
  if (!validOffset()) {
    TOrbBlobText<Char> scratch;
    scratch.readObject(stream, getTag());
    return;
  }
  text(data).readObject(stream, getTag());
}

template <class Char>
void TOrbBlobTextMember<Char>::writeObject(const void* data, COrbStream* stream) {
  if (!validOffset()) {
    TOrbBlobText<Char> scratch;
    scratch.writeObject(stream, getTag());
    return;
  }
  text(data).writeObject(stream, getTag());
}

// The template's bodies are visible only here, so other files link against these two
// instantiations. Another character type needs its own line and its own getDataType specialization
// above it.
template class TOrbBlobTextMember<char>;
template class TOrbBlobTextMember<wchar_t>;
