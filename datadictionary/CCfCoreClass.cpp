#include "datadictionary/CCfCoreClass.h"

#include <cstring>

#include "objectdb/schema/OrbError.h"
#include "source/Utilities/cfxTestHook.h"

#define CFX_DD_LINE2(line) #line
#define CFX_DD_LINE(line) CFX_DD_LINE2(line)
// An allocation site of a build, named as every test point of the store is: a test
// hook that acts there fails the build as the allocation would; one that throws
// std::bad_alloc passes that on.
#define CFX_DD_ALLOCATION_POINT() AllocationPoint("TestHookNT\"" __FILE__ "\"" CFX_DD_LINE(__LINE__))

namespace {

void AllocationPoint(const char* name) {
  if (cfxTestHook(name) != 0) OrbFailure(kOrbErrNoMemory, "Memory allocation failed!");
}

bool IsRegistered(const COrbRecordMember* record) {
  for (const COrbMember* listed = COrbMember::FMemberHead; listed != nullptr; listed = listed->getNext())
    if (listed == record) return true;
  return false;
}

// Frees a record a failed build was handed, with every member it holds.
void Discard(COrbRecordMember* record) {
  if (record == nullptr) return;
  if (IsRegistered(record))
    COrbMember::CleanupClassMembers(record);
  else
    delete record;
}

COrbMetaClass* BuildMetaClass(const CcfClassShape& shape) {
  if (!*shape.metaInited) {
    CFX_DD_ALLOCATION_POINT();
    // Registers itself; a constructor that throws leaves nothing registered.
    shape.meta->setObject2(new COrbMetaClass(shape.classID, shape.superID, shape.className, shape.members,
                                             shape.factory, nullptr, false));
    *shape.metaInited = true;
  }
  return shape.meta->getObject();
}

// The member of one attribute, marked as the dictionary's own.
COrbMember* MakeOwnMember(const CcfAttribute& attribute) {
  CFX_DD_ALLOCATION_POINT();
  COrbMember* member = COrbMember::GetByDataType(uint16_t(attribute.tag >> 16), attribute.offset,
                                                 attribute.tag, attribute.name);
  member->setStorage(attribute.storage, OrbScope(0), OrbAspect(0));
  member->markDictionaryMember();
  return member;
}

}  // namespace

COrbRecordMember* CcfCreateMetadata(const CcfClassShape& shape, COrbRecordMember* sub, int32_t classID) {
  COrbMetaClass* meta = nullptr;
  COrbRecordMember* joined = nullptr;
  try {
    meta = BuildMetaClass(shape);
    meta->setName(shape.displayName);
    const CcfAttributeList& attributes = *shape.attributes;
    joined = OrbJoinNewMembers(
        attributes.count, [&attributes](int32_t i) { return MakeOwnMember(attributes.items[i]); }, sub);
  } catch (...) {
    Discard(sub);
    throw;
  }
  COrbRecordMember* record = shape.parent(joined, classID);
  if (classID == shape.classID) record->setName(meta->getName());
  return record;
}

COrbRecordMember* CcfCreateBaseMetadata(COrbRecordMember* rest, int32_t classID) {
  try {
    return COrbPersistBase::CreateMetadata(rest, classID);
  } catch (...) {
    Discard(rest);
    throw;
  }
}

void CcfSetGuid(EOrbGuid& field, const GUID& value) {
  static_assert(sizeof(GUID) == sizeof field.fBytes);
  std::memcpy(field.fBytes, &value, sizeof field.fBytes);
}

CcfDictionaryLoad::CcfDictionaryLoad(const cfxDictionaryClass* const* records,
                                     std::span<const CcfClassShape* const> shapes) noexcept
    : fShapes(shapes) {
  try {
    for (const cfxDictionaryClass* const* record = records; *record != nullptr; ++record) (*record)->InitializeClass();
    fBuilt = true;
  } catch (...) {
    release();
  }
}

void CcfDictionaryLoad::release() noexcept {
  try {
    for (auto shape = fShapes.rbegin(); shape != fShapes.rend(); ++shape) {
      if (COrbMetaClass* meta = (*shape)->meta->getObject()) {
        COrbMetaClassBase::Unregister(meta);
        (*shape)->meta->setObject(nullptr);
      }
      *(*shape)->metaInited = false;
      *(*shape)->members = nullptr;
    }
    // The member lists no metaclass frees any more leave the engine's registry.
    for (const CcfClassShape* shape : fShapes) {
      for (;;) {
        COrbMember* listed = COrbMember::FMemberHead;
        while (listed != nullptr && listed->getTag() != uint32_t(shape->classID)) listed = listed->getNext();
        if (listed == nullptr) break;
        COrbMember::CleanupClassMembers(static_cast<COrbRecordMember*>(listed));
      }
    }
  } catch (...) {
    // An engine failure while letting go leaves nothing more the library can undo.
  }
}
