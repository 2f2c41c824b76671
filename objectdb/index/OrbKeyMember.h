#pragma once
// COrbKeyMember: an attribute of data type Key, a counted reference to a search key
// (TOrbSwizzler<COrbKey>) that the object constructs and releases itself. Stored as
// the key's record, or as the single u32 0x00C00000 when the attribute holds no key
// or a key without a stored form (class and object keys), so that the fields after
// it always read back in place.
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbMember.h"

class COrbKeyMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  uint16_t getDataType() const override { return kOrbKeyDataType; }
  // Key gives the default (no key); other types are converted from it.
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void* data, const COrbFormat* format) const override;
  // Only the Key type (a TOrbSwizzler<COrbKey>) is accepted.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  // Keys never compare equal: a changed key is always written.
  bool isEqual(const void*, const void*) const override { return false; }
  void resetValue(void* data, COrbParent*) override { key(data) = fDefault; }
  bool setValue(void* data, uint8_t type, const void* value) override;
  // A null marker clears the key; a stream with no key to offer leaves it as it is.
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  // Takes the source object's key (shared).
  void update(void* data, COrbParent*, const COrbPersistBase* source) override { key(data) = key(source); }

 private:
  TOrbSwizzler<COrbKey>& key(const void* data) const {
    return *static_cast<TOrbSwizzler<COrbKey>*>(valueAddress(data));
  }
  // The key whose record is written, or null for the no-key marker.
  const COrbKey* storedKey(const void* data) const;

  TOrbSwizzler<COrbKey> fDefault;
};
