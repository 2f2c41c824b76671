#pragma once
// COrbSelect: which objects an iteration or query visits: the objects of one class
// (with its subclasses when deep), optionally filtered by a search key, in the
// sequence of a sort order. A small value type; it holds one use of its key.
//
// Stored form: deep (Boolean), class ID, the order record, the key's tag (or the
// no-tag 0x00C00000 for no key), then the key's record when a key is stored. Keys
// without a stored form (class and object keys) are written as no key, so a record
// always reads back whole; a stored key whose own tag is the no-tag is marked by the
// key list tag instead.
#include <cstdint>

#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbOrder.h"

class COrbFormat;
class COrbStream;

class COrbSelect {
 public:
  static constexpr int32_t kRootClassID = int32_t(0x80000000u);
  static constexpr uint32_t kKeyListTag = uint32_t(kOrbKeyDataType) << 16;

  // Empty order, then `tag` appended (also the no-tag: an order of one no-tag).
  COrbSelect(int32_t classID, bool deep, COrbKey* key, uint32_t tag);
  // The order copied when given, else empty.
  COrbSelect(int32_t classID, bool deep, COrbKey* key, const COrbOrder* order);
  // Shares other's key, or holds a fresh clone of it when cloneKey.
  COrbSelect(const COrbSelect& other, bool cloneKey);
  COrbSelect(const COrbSelect& other) : COrbSelect(other, false) {}
  // Copies every field; the key is shared.
  COrbSelect& operator=(const COrbSelect& other);

  bool isDeep() const { return fDeep; }
  void setDeep(bool deep) { fDeep = deep; }
  int32_t getClassID() const { return fClassID; }
  void setClassID(int32_t classID) { fClassID = classID; }
  const COrbOrder& getOrder() const { return fOrder; }
  COrbOrder& getOrder() { return fOrder; }
  COrbKey* getKey() const { return fKey.getObject(); }
  void setKey(COrbKey* key) { fKey.assign(key); }

  int32_t getFileLength(const COrbFormat* format) const;
  void writeObject(COrbStream* stream, uint32_t tag) const;
  // A stored no-key leaves the key held before in place.
  void readObject(COrbStream* stream, uint32_t tag);

  // Where the deep flag (a Boolean byte) and the key reference lie, for classes that
  // store them as members of their own.
  static int32_t DeepOffset();
  static int32_t KeyOffset();

 private:
  // The key whose record is stored, or null.
  const COrbKey* storedKey() const;

  bool fDeep;
  int32_t fClassID;
  COrbOrder fOrder;
  TOrbSwizzler<COrbKey> fKey;
};
