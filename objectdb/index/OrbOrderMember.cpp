/*
 * Gives the generic member interface access to an order field, either whole or as a single tag,
 * through GetOrder for reads and setValue for writes. Streaming is left to the order itself, while
 * getFileLength must reserve enough for whichever form that writes.
 */
#include "objectdb/index/OrbOrderMember.h"

#include "objectdb/database/OrbFormat.h"

namespace {

bool GetOrder(const COrbOrder& order, uint8_t type, void* out) {
  if (type == kOrbOrderType) {
    *static_cast<COrbOrder*>(out) = order;
    return true;
  }
  if (type == kOrbLongType) {
    *static_cast<uint32_t*>(out) = order.getCount() > 0 ? order.getTag(0) : kOrbSystemTag;
    return true;
  }
  // Other types are refused and out is left untouched.
  return false;
}

}  // namespace

bool COrbOrderMember::getDefaultValue(uint8_t type, void* out) const {
  return GetOrder(fDefault, type, out);
}

int32_t COrbOrderMember::getFileLength(const void*, const COrbFormat* format) const {
  const int32_t tagSize = format != nullptr ? format->getTagSize() : 4;
  const uint32_t version = format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
  // The room does not depend on the tags held: with 4-byte tags the list form takes 4 + 4 * 4 = 20
  // bytes, the older form 4.
  return version >= kOrbCurrentFormatVersion ? 4 + tagSize * COrbOrder::kMaxTags : tagSize;
}

bool COrbOrderMember::getValue(const void* data, uint8_t type, void* out) const {
  return GetOrder(order(data), type, out);
}

bool COrbOrderMember::isEqual(const void* data, const void* other) const {
  return order(data) == order(other);
}

bool COrbOrderMember::setValue(void* data, uint8_t type, const void* value) {
  if (type == kOrbOrderType) {
    order(data) = *static_cast<const COrbOrder*>(value);
    return true;
  }
  if (type == kOrbLongType) {
    // addTag appends, so without clearing the new tag would land behind the old ones, or be
    // refused by a full order.
    order(data).clear();
    order(data).addTag(*static_cast<const uint32_t*>(value));
    return true;
  }
  return false;
}

void COrbOrderMember::readObject(void* data, COrbStream* stream, COrbPersistBase*) {
  order(data).readObject(stream, getTag());
}

void COrbOrderMember::writeObject(const void* data, COrbStream* stream) {
  order(data).writeObject(stream, getTag());
}

void COrbOrderMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  order(data) = order(source);
}
