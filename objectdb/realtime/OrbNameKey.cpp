#include "objectdb/realtime/OrbNameKey.h"

#include "objectdb/schema/OrbError.h"

namespace {

// A key from the pool, or null when the pool has no block to give.
template <class Make>
COrbNameKey* FromPool(Make make) {
  try {
    return make();
  } catch (int32_t) {
    return nullptr;
  }
}

}  // namespace

COrbNameKey& COrbNameKey::operator=(const COrbNameKey& other) {
  if (this != &other) {
    setTag(other.getTag());
    setName(COrbString(other.text()));
  }
  return *this;
}

COrbKey* COrbNameKey::clone() const {
  return FromPool([this] { return new COrbNameKey(*this); });
}

COrbKey* COrbNameKey::getAnother() const {
  return FromPool([] { return new COrbNameKey(); });
}

COrbNameKey* COrbNameKey::New(COrbSwizzler& out) {
  COrbNameKey* key = FromPool([] { return new COrbNameKey(); });
  // Cleared on failure too: a key left from before is not mistaken for the new one.
  out.assign(key);
  return key;
}

void COrbNameKey::getName(COrbString& out) const { out = COrbString(text()); }

void COrbNameKey::setName(const COrbString& name) { setValue(kOrbNativeStringType, &name); }
