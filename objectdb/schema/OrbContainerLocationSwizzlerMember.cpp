/*
 * Fills the location field of a copied object by reaching the source database's own location
 * through its container stream, asking it for its equal in the local database, and storing that or
 * null.
 */
#include "objectdb/schema/OrbContainerLocationSwizzlerMember.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"

void TOrbContainerLocationSwizzlerMember::fill(void* data, COrbParent* parent,
                                               const COrbPersistBase* source) {
  auto& field = *static_cast<TOrbOddIDSwizzler<COrbContainerLocation>*>(valueAddress(data));
  COrbDatabase* local = parent != nullptr ? parent->getDatabase() : nullptr;
  COrbDatabase* origin = source != nullptr ? source->getDatabase() : nullptr;
  const COrbContainerStream* stream = origin != nullptr ? origin->getContainerStream() : nullptr;
  const COrbContainerLocation* location = stream != nullptr ? stream->getLocation() : nullptr;
  // A missing source or a database without stream or location ends here too, so location can be
  // used below without a further test.
  if (origin == local || location == nullptr) {
    field.setObject(static_cast<COrbContainerLocation*>(nullptr), local);
    return;
  }
  TOrbSwizzler<COrbLocation> equivalent;
  location->getLocalEquivalent(equivalent, local);
  OrbCheckKindOf(equivalent, COrbContainerLocation::kClassID);
  field.setObject(static_cast<COrbContainerLocation*>(equivalent.getObject()), local);
}
