/*
 * Moves one fixed-width field between an object's memory, the record stream and callers that want
 * it as some type. The work rests on load and store, which copy bytes at the member's offset and
 * cover a field without storage, while the policy P supplies equality and the stored form. The
 * template bodies are visible only here, so the explicit instantiations at the end provide them to
 * the rest of the program.
 */
#include "objectdb/index/OrbTypeMember.h"

#include <type_traits>
#include <typeinfo>

#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbType.h"

template <class P>
typename P::Value TOrbTypeMember<P>::load(const void* data) const {
  if (!validOffset()) return fDefault;
  Value value;
  std::memcpy(&value, valueAddress(data), sizeof(Value));
  return value;
}

template <class P>
void TOrbTypeMember<P>::store(void* data, const Value& value) const {
  if (validOffset()) std::memcpy(valueAddress(data), &value, sizeof(Value));
}

template <class P>
bool TOrbTypeMember<P>::getDefaultValue(uint8_t type, void* out) const {
  if (type != P::kBaseType) return COrbType::Convert(P::kBaseType, &fDefault, type, out) != 0;
  std::memcpy(out, &fDefault, sizeof(Value));
  return true;
}

template <class P>
COrbKey* TOrbTypeMember<P>::getKey() const {
  return new TOrbTypeKey<P>();
}

template <class P>
bool TOrbTypeMember<P>::getValue(const void* data, uint8_t type, void* out) const {
  const Value value = load(data);
  if (type != P::kBaseType) return COrbType::Convert(P::kBaseType, &value, type, out) != 0;
  std::memcpy(out, &value, sizeof(Value));
  return true;
}

template <class P>
bool TOrbTypeMember<P>::isDifferentValue(void* data, uint8_t, const void* value) const {
  // Copies sizeof(Value) bytes unconverted, so value must point to at least that many.
  Value other;
  std::memcpy(&other, value, sizeof(Value));
  return !P::Equal(load(data), other);
}

template <class P>
bool TOrbTypeMember<P>::isEqual(const void* data, const void* other) const {
  return P::Equal(load(data), load(other));
}

template <class P>
bool TOrbTypeMember<P>::setDifferentValue(void* data, uint8_t type, const void* value) {
  const Value old = load(data);
  // The old value has to be loaded before the set. Both are compared in the member's own type,
  // after conversion; setting NaN over NaN still counts as a change.
  return setValue(data, type, value) && !P::Equal(old, load(data));
}

template <class P>
bool TOrbTypeMember<P>::setValue(void* data, uint8_t type, const void* value) {
  // Starts from the stored value: a text that holds no number converts to nothing
  // and must leave the attribute as it was.
  Value converted = load(data);
  if (type == P::kBaseType) {
    std::memcpy(&converted, value, sizeof(Value));
  } else if (COrbType::Convert(type, value, P::kBaseType, &converted) == 0) {
    return false;
  }
  // Checked after the conversion, so a field without storage answers false even for a good value.
  if (!validOffset()) return false;
  store(data, converted);
  return true;
}

template <class P>
void TOrbTypeMember<P>::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  // Read even when there is no storage, because the stream must move past the value before the
  // next member reads.
  const Value value = P::ReadValue(stream, getTag());
  store(data, value);
}

template <class P>
void TOrbTypeMember<P>::writeObject(const void* data, COrbStream* stream) {
  // Does not rely on load for a missing field, since that would give fDefault, which need not be
  // zero.
  P::WriteValue(stream, validOffset() ? load(data) : Value{}, getTag());
}

namespace {

// How a policy's value is stored, as a plain step; kSkip stands for "not plain".
template <class P>
constexpr COrbPlainLayout::Kind PlainKind() {
  if constexpr (std::is_same_v<P, POrbBooleanType>) return COrbPlainLayout::kBool;
  if constexpr (std::is_same_v<P, POrbShortType>) return COrbPlainLayout::kBE16;
  if constexpr (std::is_same_v<P, POrbULongType> || std::is_same_v<P, POrbLongType> ||
                std::is_same_v<P, POrbFloatType>)
    return COrbPlainLayout::kBE32;
  if constexpr (std::is_same_v<P, POrbDoubleType>) return COrbPlainLayout::kBE64;
  if constexpr (std::is_same_v<P, POrbGuidType>) return COrbPlainLayout::kBytes;
  return COrbPlainLayout::kSkip;
}

}  // namespace

template <class P>
bool TOrbTypeMember<P>::addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form&) const {
  // Only the exact class passes. A subclass may override readObject or writeObject, so it has to
  // opt in by calling addValueStep itself.
  if (typeid(*this) != typeid(TOrbTypeMember<P>)) return false;
  return addValueStep(layout);
}

template <class P>
bool TOrbTypeMember<P>::addValueStep(COrbPlainLayout& layout) const {
  constexpr COrbPlainLayout::Kind kind = PlainKind<P>();
  // The discarded branch is not instantiated, so the size assertion below applies to plain kinds
  // only.
  if constexpr (kind == COrbPlainLayout::kSkip) {
    return false;
  } else {
    static_assert(sizeof(Value) == P::FValueFileLength, "a plain value is stored byte for byte");
    // A field without storage still adds a step of its full length, so that later steps keep their
    // place in the record: a missing double skips 8 bytes.
    layout.add(validOffset() ? kind : COrbPlainLayout::kSkip, getOffset(), P::FValueFileLength);
    return true;
  }
}

template <class P>
void TOrbTypeMember<P>::update(void* data, COrbParent*, const COrbPersistBase* source) {
  store(data, load(source));
}

// A new policy needs a line here and its extern twin in the header; without the instantiation its
// users fail to link.
template class TOrbTypeMember<POrbBooleanType>;
template class TOrbTypeMember<POrbShortType>;
template class TOrbTypeMember<POrbULongType>;
template class TOrbTypeMember<POrbLongType>;
template class TOrbTypeMember<POrbLongLongType>;
template class TOrbTypeMember<POrbFloatType>;
template class TOrbTypeMember<POrbDoubleType>;
template class TOrbTypeMember<POrbLongDoubleType>;
template class TOrbTypeMember<POrbGuidType>;
