#pragma once
// COrbSelectMember: a field holding a COrbSelect by value. Its default is a deep
// selection of the root class without key or order. A member without a field still
// writes (and reads past) a default selection, so the record keeps its layout.
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbMember.h"

class COrbSelectMember : public COrbMember {
 public:
  COrbSelectMember(int32_t offset, uint32_t tag, const char* name);

  uint16_t getDataType() const override { return kOrbSelectDataType; }
  // Only the Select type: the whole selection, key shared.
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void* data, const COrbFormat* format) const override;
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  // Selections never compare equal: a changed one is always written.
  bool isEqual(const void*, const void*) const override { return false; }
  void resetValue(void* data, COrbParent*) override { select(data) = fDefault; }
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;

 private:
  COrbSelect& select(const void* data) const { return *static_cast<COrbSelect*>(valueAddress(data)); }

  COrbSelect fDefault;
};
