/*
 * Converts a key attribute to and from its stream form. Length and writing both go through
 * storedKey, so they agree on when the marker replaces a record. Reading looks at the next tag
 * first and then leaves, clears or replaces the attribute.
 */
#include "objectdb/index/OrbKeyMember.h"

#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbType.h"

namespace {
constexpr uint32_t kNoKey = kOrbSystemTag;
constexpr uint32_t kKeyListTag = uint32_t(kOrbKeyDataType) << 16;
}  // namespace

bool COrbKeyMember::getDefaultValue(uint8_t type, void* out) const {
  if (type == kOrbKeyType) {
    *static_cast<TOrbSwizzler<COrbKey>*>(out) = fDefault;
    return true;
  }
  return COrbType::Convert(kOrbKeyType, &fDefault, type, out) != 0;
}

bool COrbKeyMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type != kOrbKeyType) return false;
  *static_cast<TOrbSwizzler<COrbKey>*>(out) = key(data);
  return true;
}

bool COrbKeyMember::setValue(void* data, uint8_t type, const void* value) {
  if (type != kOrbKeyType) return false;
  key(data) = *static_cast<const TOrbSwizzler<COrbKey>*>(value);
  return true;
}

const COrbKey* COrbKeyMember::storedKey(const void* data) const {
  const COrbKey* held = key(data).getObject();
  // Class and object keys count as no key here, though they stay in the attribute in memory.
  if (held == nullptr || dynamic_cast<const COrbClassKey*>(held) != nullptr ||
      dynamic_cast<const COrbObjectKey*>(held) != nullptr)
    return nullptr;
  return held;
}

int32_t COrbKeyMember::getFileLength(const void* data, const COrbFormat* format) const {
  const COrbKey* held = storedKey(data);
  // The marker is a single u32, hence 4 bytes.
  return held != nullptr ? held->getFileLength(format) : 4;
}

void COrbKeyMember::writeObject(const void* data, COrbStream* stream) {
  const COrbKey* held = storedKey(data);
  if (held == nullptr) {
    stream->writeULong(kNoKey, getTag());
    return;
  }
  held->writeObject(stream, kKeyListTag);
}

void COrbKeyMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  const uint32_t next = stream->getKeyTag(kKeyListTag);
  if (next == 0) return;
  if (next == kNoKey) {
    // The marker has only been peeked at; reading it moves the stream on to the next field.
    stream->readULong(getTag());
    key(data).clear();
    return;
  }
  // Read into a local first, so the attribute keeps its old key until ReadKey has returned.
  TOrbSwizzler<COrbKey> read;
  COrbKeyBase::ReadKey(stream, read, kKeyListTag);
  key(data) = read;
}
