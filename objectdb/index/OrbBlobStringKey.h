#pragma once
// Keys on blob-held texts: COrbBlobStringKey (BlobString, narrow) and
// COrbBlobUnicodeKey (BlobUnicode, wide). A key holds its own copy of the text, with
// its terminator, in a blob that belongs to no object, so it never depends on the
// value it was made from. Keys compare like the byte and wide string keys: by the
// whole text of an object, by an index entry's 32-character prefix and, where the
// prefix ties with a cut entry, by the entry's object. Blob keys have no stored form
// and come from the heap.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbTypes.h"

template <class Char>
class TOrbBlobTextKey : public COrbTypeKey {
 public:
  static constexpr uint8_t kValueType = std::is_same_v<Char, char> ? kOrbBlobStringType : kOrbBlobUnicodeType;
  static constexpr int32_t kClassID = OrbTypedKeyClassID(kValueType);

  // An empty text.
  explicit TOrbBlobTextKey(uint32_t tag = kOrbSystemTag);
  // A copy of the source's text (loaded when needed).
  TOrbBlobTextKey(uint32_t tag, const TOrbBlobText<Char>& source);
  TOrbBlobTextKey(const TOrbBlobTextKey& other);
  TOrbBlobTextKey& operator=(const TOrbBlobTextKey&) = delete;

  int32_t getClassID() const override { return kClassID; }
  COrbKey* clone() const override { return new TOrbBlobTextKey(*this); }
  COrbKey* getAnother() const override { return new TOrbBlobTextKey(); }
  static void New(COrbSwizzler& ref);

  // Any type that converts to the key's blob-held text; answers the conversion's
  // result.
  int32_t setValue(uint16_t dataType, const void* value) override;
  // The address of the key's blob-held text.
  const void* getValuePtr(uint16_t) const override { return &fValue; }
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;

  std::basic_string_view<Char> text() { return fValue.text(); }

 private:
  void copyText(const TOrbBlobText<Char>& source);

  TOrbBlobText<Char> fValue;
};

using COrbBlobStringKey = TOrbBlobTextKey<char>;
using COrbBlobUnicodeKey = TOrbBlobTextKey<wchar_t>;

extern template class TOrbBlobTextKey<char>;
extern template class TOrbBlobTextKey<wchar_t>;

// A new key on the object's blob-held text under tag, or null when the object has
// no such value.
COrbBlobStringKey* OrbGetBlobStringKey(const COrbPersistBase* object, uint32_t tag);
COrbBlobUnicodeKey* OrbGetBlobUnicodeKey(const COrbPersistBase* object, uint32_t tag);

// The object's blob-held text of this width under tag, or null when the member
// under tag holds another kind of value or the object has none.
template <class Char>
TOrbBlobText<Char>* OrbObjectBlobText(const COrbPersistBase* object, uint32_t tag);
