/*
 * Resolves an index record's zero-based position to its index ID, order or owner by walking a
 * linked list; absent records give 0 or null.
 */
#include "objectdb/schema/OrbMetaClass.h"

COrbIndex* COrbMetaClassBase::getIndexByOffset(int16_t offset) const {
  if (offset < 0) return nullptr;
  COrbIndex* index = fIndices;
  // Offset 2 follows two links, so a list of just two records ends in null here.
  for (int16_t position = 0; index != nullptr && position < offset; ++position) index = index->getNext();
  return index;
}

uint32_t COrbMetaClassBase::getIndexClassID(int16_t offset) const {
  const COrbIndex* index = getIndexByOffset(offset);
  return index != nullptr ? index->getIndexID() : 0;
}

const COrbOrder* COrbMetaClassBase::getIndexOrder(int16_t offset) const {
  const COrbIndex* index = getIndexByOffset(offset);
  return index != nullptr ? &index->getOrder() : nullptr;
}

int32_t COrbMetaClassBase::getIndexOwnerID(int16_t offset) const {
  const COrbIndex* index = getIndexByOffset(offset);
  return index != nullptr ? index->getOwnerID() : 0;
}
