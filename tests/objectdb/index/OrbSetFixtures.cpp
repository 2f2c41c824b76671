/*
 * Registers the two item classes of the set tests with the object database through file-scope
 * objects, so linking the file in is enough. MultiItem names SetItem as its base and shares its
 * member list, so its `values` are not stored.
 */
#include "tests/objectdb/index/OrbSetFixtures.h"

namespace orbtest {

COrbRecordMember* SetItem::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(SetItem, value), kValueTag, "Value"),
                                  nullptr),
    SetItem::kClassID);

namespace {

void NewMulti(COrbSwizzler& ref) { ref.assign(new MultiItem); }

COrbMetaSwizzler gItemMeta(new COrbMetaClass(SetItem::kClassID, kOrbPersistClassID, "SetItem", &SetItem::FMembers,
                                             &SetItem::New, nullptr, false));
COrbMetaSwizzler gMultiMeta(new COrbMetaClass(MultiItem::kClassID, SetItem::kClassID, "MultiItem",
                                              &SetItem::FMembers, &NewMulti, nullptr, false));

}  // namespace

}  // namespace orbtest
