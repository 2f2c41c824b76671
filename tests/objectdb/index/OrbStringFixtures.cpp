/*
 * Supplies the object type and the lookup by ID that the string index tests run on. A chain of
 * three members describes the text fields, and the metaclass ties that chain to a factory. Lookups
 * answer from registered objects first and otherwise read the object from its recorded mark, so
 * they also work after a file is reopened.
 */
#include "tests/objectdb/index/OrbStringFixtures.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace orbtest {

COrbRecordMember* Named::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        (new COrbStringMember(OrbOffsetOf(Named, bytes), Named::kBytesTag, "Bytes", Named::kBytesLength))
            ->setNext((new COrbUnicodeMember(OrbOffsetOf(Named, wide), Named::kWideTag, "Wide", Named::kWideLength))
                          ->setNext(new COrbNativeStringMember(OrbOffsetOf(Named, native), Named::kNativeTag,
                                                               "Native", Named::kNativeLength))),
        nullptr),
    Named::kClassID);

namespace {
COrbMetaSwizzler gNamedMeta(new COrbMetaClass(Named::kClassID, kOrbPersistClassID, "Named", &Named::FMembers,
                                              &Named::New, nullptr, false));
}  // namespace

void Named::setAll(const char* text) {
  // The byte attribute is given the characters themselves, the other two the address of a pointer
  // to them, as the type codes differ.
  setValue(kBytesTag, kOrbStringType, text);
  setValue(kWideTag, kOrbStringPtrType, &text);
  setValue(kNativeTag, kOrbStringPtrType, &text);
}

void DirectoryDatabase::findObject(COrbSwizzler& result, int32_t, bool, COrbKey* key, int32_t) {
  result.clear();
  int32_t id = 0;
  if (key == nullptr || key->getTag() != kOrbIdentityTag || key->getValue(kOrbLongType, &id) == 0) return;
  // Only lookups with a usable ID count, whether or not they succeed.
  ++finds;
  auto found = live.find(id);
  if (found != live.end()) {
    result.assign(found->second);
    return;
  }
  auto stored = marks.find(id);
  if (stored == marks.end()) return;
  // Parent, ID and mark are set before the read. The object isn't entered in live, so a later
  // lookup reads it again.
  TOrbSwizzler<Named> object(new Named);
  object->setParent(this);
  object->setID(id);
  object->setMark(stored->second);
  getContainerStream()->readObject(object, kOrbObjectTag);
  result.assign(object.getObject());
}

}  // namespace orbtest
