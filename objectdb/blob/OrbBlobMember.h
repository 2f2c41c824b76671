#pragma once
// Member descriptors of blob fields (data type 0xE2C0) and of the blob-held texts
// (0x98C0 narrow, 0xB8C0 wide). Every object operation works on the value at the
// member's offset in the object; a member without storage in the object (negative
// offset) reads and writes through a temporary empty value, so that the stored
// fields are consumed or produced and then dropped.
#include <cstdint>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"

class COrbBlobMember : public COrbComplexMember {
 public:
  // Default: an empty blob without owner, option 0.
  COrbBlobMember(int32_t offset, uint32_t tag, const char* name);
  // A default of the given bytes: copied with copy set, else the buffer
  // (std::malloc) is taken over.
  COrbBlobMember(int32_t offset, uint32_t tag, const char* name, void* defaultBytes,
                 int32_t defaultLength, bool option, bool copy);

  uint16_t getDataType() const override { return kOrbBlobDataType; }
  // Type 0xE2: the blob whose address the out slot holds gets a copy of the
  // default bytes (false for a slot holding null).
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat* format) const override {
    return EOrbBlob::getFileLength(format);
  }
  // 0x01, 0x95: pointer to the bytes; 0x98, 0xB8: a text of the bytes less their
  // terminator into an EOrbString / EOrbUnicode; 0xE2: the out slot gets the
  // blob's address. Other types are converted from a slot holding the blob.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  // Converted into a slot holding the blob; 0xE2: the value is a slot, and the
  // blob's bytes become those of the blob it names.
  bool setValue(void* data, uint8_t type, const void* value) override;
  void resetValue(void* data, COrbParent* parent) override;
  void construct(const void* data, COrbPersistBase* owner) override { blob(data).setOwner(owner); }
  bool commit(const void* data, COrbContainerStream* stream, bool force, bool compact, bool) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void add(void* data, COrbDatabase* database, COrbPersistBase*) override;
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override;
  bool revert(void* data) override { return blob(data).revert(); }
  // Under a write gate on the blob (the old bytes are journalled).
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override;
  bool purge(const void* data, int32_t* amount) const override { return blob(data).purge(amount); }
  // One kept value per member: lock and unlock pair around one object at a time.
  void lock(const void* data) override { fKeptLock = blob(data).setLocked(true); }
  void unlock(const void* data) override { blob(data).setLocked(fKeptLock); }

 protected:
  EOrbBlob& blob(const void* data) const { return *static_cast<EOrbBlob*>(valueAddress(data)); }
  const EOrbBlob& defaultBlob() const { return fDefault; }

 private:
  EOrbBlob fDefault;
  bool fKeptLock = false;
};

// The record over a blob's own fields (EOrbBlob::CreateMetadata): the mark and the
// length are stored; when the transient data member passes and the length is not
// 0, the bytes are written at the mark (inline on other streams). Reading drops any
// bytes in memory, which the new mark and length no longer describe.
class COrbBlobRecordMember : public COrbRecordMember {
 public:
  using COrbRecordMember::COrbRecordMember;
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override;
  void writeObject(const void* data, COrbStream* stream) override;
  // Puts the chain in front of record's members, or makes a new blob record
  // (tag 0x00C00000, no name) over it.
  static COrbRecordMember* JoinMembers(COrbMember* chain, COrbRecordMember* record);
};

// A blob-held text: narrow (Char char, data type 0x98C0) or wide (wchar_t, 0xB8C0).
template <class Char>
class TOrbBlobTextMember : public COrbBlobMember {
 public:
  using COrbBlobMember::COrbBlobMember;

  uint16_t getDataType() const override;
  // The owner becomes parent; the text a copy of the default's (empty when it is).
  void resetValue(void* data, COrbParent* parent) override;
  // The source's text, without a gate.
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override;
  bool isEqual(const void* data, const void* other) const override { return text(data) == text(other); }
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;

 private:
  TOrbBlobText<Char>& text(const void* data) const {
    return *static_cast<TOrbBlobText<Char>*>(valueAddress(data));
  }
};

using COrbBlobStringMember = TOrbBlobTextMember<char>;
using COrbBlobUnicodeMember = TOrbBlobTextMember<wchar_t>;
