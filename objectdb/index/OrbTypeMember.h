#pragma once
// TOrbTypeMember<P>: the member descriptor of a field holding one value of a
// fixed-width type (a value policy of OrbTypePolicy.h). Values of the policy's base
// type move directly; any other type goes through COrbType::Convert. Equality is the
// policy's, so a NaN field always differs and +0 equals -0.
//
// A negative offset means the class has no storage for the field: the record still
// carries one value (written as zero, read and dropped), and value reads give the
// default while value writes store nothing.
#include <cstring>

#include "objectdb/index/OrbTypePolicy.h"
#include "objectdb/schema/OrbMember.h"

template <class P>
class TOrbTypeMember : public COrbMember {
 public:
  using Value = typename P::Value;

  TOrbTypeMember(int32_t offset, uint32_t tag, const char* name)
      : COrbMember(offset, tag, name), fDefault(P::FValueDefault) {}
  TOrbTypeMember(const TOrbTypeMember& other)
      : COrbMember(other.getOffset(), other.getTag(), other.getName()), fDefault(other.fDefault) {}

  uint16_t getDataType() const override { return P::FDataType; }
  bool getDefaultValue(uint8_t type, void* out) const override;
  // A new key of the member's type with no tag and the default value.
  COrbKey* getKey() const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat*) const override { return P::FValueFileLength; }
  bool getValue(const void* data, uint8_t type, void* out) const override;
  // The field's address; the type is not consulted.
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  // The value is read as the member's own type whatever the type argument says.
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override { store(data, fDefault); }
  // True only when the set succeeded and changed the stored value.
  bool setDifferentValue(void* data, uint8_t type, const void* value) override;
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const override;

  const Value& defaultValue() const { return fDefault; }

 protected:
  // The value's stored form as a plain step (false for the long long and long
  // double forms), for a subclass that reads as this class does.
  bool addValueStep(COrbPlainLayout& layout) const;
  // The field of an object; the default when the class has no storage for it.
  // Fields need not be aligned for their type, so they are copied bytewise.
  Value load(const void* data) const;
  void store(void* data, const Value& value) const;

 private:
  Value fDefault;
};

extern template class TOrbTypeMember<POrbBooleanType>;
extern template class TOrbTypeMember<POrbShortType>;
extern template class TOrbTypeMember<POrbULongType>;
extern template class TOrbTypeMember<POrbLongType>;
extern template class TOrbTypeMember<POrbLongLongType>;
extern template class TOrbTypeMember<POrbFloatType>;
extern template class TOrbTypeMember<POrbDoubleType>;
extern template class TOrbTypeMember<POrbLongDoubleType>;
extern template class TOrbTypeMember<POrbGuidType>;
