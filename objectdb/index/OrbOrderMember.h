#pragma once
// COrbOrderMember: a field holding a COrbOrder. Stored as the order's own form for
// the stream's format; the file reserves room for the longest order (from format
// 0x600 on: the list count and four tags; before: one tag).
#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbMember.h"

class COrbOrderMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  uint16_t getDataType() const override { return kOrbOrderDataType; }
  // Order copies the whole order; Long gives its first tag (the no-tag when empty).
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat* format) const override;
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override { order(data) = fDefault; }
  // Order copies in; Long makes an order of that one tag.
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;

 private:
  COrbOrder& order(const void* data) const { return *static_cast<COrbOrder*>(valueAddress(data)); }

  COrbOrder fDefault;
};
