#pragma once
// COrbNameKey: the key that looks objects up by name: a native-string key on the
// name tag 0x9CC06E6D (the native-string data type 0x9CC0, then 'n' 'm'). Keys come
// from the native-string key class's block pool; a pool that gives no block makes
// clone, getAnother and New answer null instead of failing.
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/schema/OrbString.h"

class COrbNameKey : public TOrbKey<POrbNativeStringType> {
 public:
  static constexpr uint32_t kNameTag = 0x9CC06E6D;

  COrbNameKey() : TOrbKey(kNameTag) {}
  explicit COrbNameKey(const COrbString& name) : TOrbKey(kNameTag, name.c_str()) {}
  COrbNameKey(const COrbNameKey& other) = default;
  COrbNameKey& operator=(const COrbNameKey& other);

  COrbKey* clone() const override;
  // A key on the same tag with the empty name.
  COrbKey* getAnother() const override;
  // A new key with the empty name, assigned to out; null in both when none could be made.
  static COrbNameKey* New(COrbSwizzler& out);

  void getName(COrbString& out) const;
  void setName(const COrbString& name);
};
