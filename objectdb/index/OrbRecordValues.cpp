/*
 * Answers the values behind one ID-index entry, from the loaded object if the leaf has it, else by
 * reading the record at the entry's mark into a reused scratch object. Both the scratch and the
 * last leaf taught are remembered between calls, so a walk along one class and leaf pays for them
 * once.
 */
#include "objectdb/index/OrbRecordValues.h"

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbPlainLayout.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

const COrbPlainLayout* LayoutOf(const COrbPersistBase* object, COrbContainerStream* stream) {
  return object->getMembers()->getPlainLayout(stream->getReadFormat().get());
}

}  // namespace

bool COrbRecordValues::canRead() const {
  return fDatabase != nullptr && fDatabase->getContainerStream() != nullptr && fDatabase->getDirtyCount() == 0 &&
         !g_ConvertingOrbCFX;
}

bool COrbRecordValues::scratchFor(int32_t classID) {
  // A failed class is remembered as well: its scratch stays empty and is not tried again until the
  // class changes.
  if (classID == fClassID) return fScratch.isSet();
  fClassID = classID;
  fScratch.clear();
  COrbSwizzler made;
  COrbPersistBase::GetByClassID(made, classID, fDatabase);
  auto* scratch = static_cast<COrbPersistBase*>(made.getObject());
  // Asking for a class may yield an object of another one, whose layout would not fit these
  // records.
  if (scratch != nullptr && scratch->getClassID() == classID &&
      LayoutOf(scratch, fDatabase->getContainerStream()) != nullptr)
    fScratch.assign(scratch);
  return fScratch.isSet();
}

COrbPersistBase* COrbRecordValues::valuesOf(COrbCollection* node, int32_t index, int32_t classID, int32_t& id) {
  if (node->getClassID() != kOrbIDIndexClassID || node->getDatabase() != fDatabase) return nullptr;
  auto* leaf = static_cast<COrbIDIndex*>(node);
  EOrbIDIndexEntry& entry = leaf->entryAt(index);
  id = entry.ID;
  if (entry.pointer) return entry.pointer.getObject();
  if (entry.mark == 0 || !canRead()) return nullptr;
  // Positions are taught once per leaf, not once per entry.
  if (leaf != fLearned) {
    leaf->learnPositions(classID);
    fLearned = leaf;
  }
  if (!scratchFor(classID)) return nullptr;
  COrbContainerStream* stream = fDatabase->getContainerStream();
  fScratch->setMark(entry.mark);
  stream->readObject(fScratch, kOrbObjectTag);
  if (g_OrbLookupCheck) {
    TOrbSwizzler<COrbPersistBase> object;
    leaf->getObject(object, index);
    OrbCountLookupCheck(object && LayoutOf(object, stream)->sameFields(fScratch.getObject(), object.getObject()));
  }
  return fScratch.getObject();
}
