// The persistent base's operations that go through the metaclass, search keys or
// the database's find.
#include "objectdb/OrbDatabase.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbNesting.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

// A find by ID may need another find by ID: an index that holds only IDs resolves
// its entries so, and so does the extent of a placed class in its home database.
// A sound file nests a few of them; a damaged index that resolves through itself
// would recurse without end.
constexpr int32_t kMaxFindByIDDepth = 16;
thread_local int32_t tFindByIDDepth = 0;

int32_t TypedKeyClassID(uint8_t baseType) {
  return int32_t(0x82000000u + (uint32_t(baseType) << 16));
}

}  // namespace

COrbMetaClass* COrbPersistBase::getMetaClass(COrbDatabase*) const {
  return COrbMetaClassBase::GetMetaClass(getClassID());
}

void COrbPersistBase::GetByClassID(COrbSwizzler& ref, int32_t classID, COrbDatabase*) {
  COrbMetaClass* meta = COrbMetaClassBase::GetMetaClass(classID);
  ref.clear();
  if (!meta->isConcrete()) return;
  OrbCallGetOne(meta, ref);
  // Class IDs come from files: one that names a key or another counted class must
  // not be taken for a persistent object.
  if (ref.isSet() && !meta->makesPersistent(ref.getObject())) {
    ref.clear();
    OrbFailure(kOrbErrBadData, "class ID names no persistent class");
  }
}

void COrbPersistBase::getAnother(COrbSwizzler& ref, COrbDatabase* db) {
  COrbMetaClass* meta = getMetaClass(db != nullptr ? db : getDatabase());
  ref.clear();
  if (!meta->isConcrete()) return;
  OrbCallGetOne(meta, ref);
  if (ref.isSet() && isPermanent() && db != nullptr)
    static_cast<COrbPersistBase*>(ref.getObject())->addUse(db);
}

void COrbPersistBase::clone(COrbSwizzler& ref) {
  getAnother(ref, nullptr);
  if (ref.isSet()) static_cast<COrbPersistBase*>(ref.getObject())->update(this);
}

uint32_t COrbPersistBase::convert(COrbFormat* from, COrbFormat* to) {
  COrbDatabase* db = getDatabase();
  if (!isPermanent() || db == nullptr) return 0;
  COrbSwizzler hold(this);
  const int32_t oldLength = getFileLength(from);
  getMembers()->convert(this, from, to);
  const int32_t newLength = getFileLength(to);
  COrbPersistGate gate(this, kOrbWriteGate);
  // In its place or not, the record is written again in the new layout.
  if ((oldLength + 7) / 8 == (newLength + 7) / 8) return 0;
  // New space first: when none can be had the object keeps its old place.
  const uint32_t mark = db->getSpace(newLength);
  db->freeSpace(fMark, oldLength);
  fMark = mark;
  setDirty(2, db);
  return mark;
}

void COrbPersistBase::GetTagKey(TOrbSwizzler<COrbKey>& key, COrbDatabase*, int32_t classID,
                                uint32_t tag) {
  const COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
  const uint8_t type = meta != nullptr ? meta->getMemberType(tag) : 0;
  if (type == 0) {
    key.clear();
    return;
  }
  COrbKeyBase::GetByClassID(key, TypedKeyClassID(type), tag, nullptr, kOrbOpEqual);
}

void COrbPersistBase::getTagKey(TOrbSwizzler<COrbKey>& key, uint32_t tag) {
  COrbPersistBase* holder = nullptr;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  const uint8_t type = member != nullptr ? member->getType() : 0;
  if (type == 0) return;
  if (type == kOrbStringPtrType || type == kOrbUnicodePtrType) {
    // A text array filled to its length has no terminator: the key owns a copy
    // bounded by the array instead of pointing into it.
    COrbKeyBase::GetByClassID(key, TypedKeyClassID(type), tag, nullptr, kOrbOpEqual);
    if (!key) return;
    if (type == kOrbStringPtrType) {
      char text[kOrbTextCapacity];
      OrbReadObjectText(this, tag, text);
      key->setValue(kOrbStringType, text);
    } else {
      wchar_t text[kOrbTextCapacity];
      OrbReadObjectText(this, tag, text);
      key->setValue(kOrbUnicodeType, text);
    }
    return;
  }
  COrbKeyBase::GetByClassID(key, TypedKeyClassID(type), tag, member->getValuePtr(holder, type),
                            kOrbOpEqual);
}

void COrbPersistBase::getRelative(COrbSwizzler& ref, uint32_t tag) {
  COrbPersistBase* holder = nullptr;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  if (member == nullptr) {
    ref.clear();
    return;
  }
  member->getRelative(ref, holder, this);
}

int32_t COrbPersistBase::getRelativeCount(uint32_t tag) {
  COrbPersistBase* holder = nullptr;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  return member != nullptr ? member->getRelativeCount(holder, this) : 0;
}

void COrbPersistBase::FindByID(COrbSwizzler& ref, COrbDatabase* db, int32_t classID, int32_t id,
                               bool deep, int32_t flags) {
  if (id == 0 || db == nullptr) {
    ref.clear();
    return;
  }
  COrbNestingBound nesting(tFindByIDDepth, kMaxFindByIDDepth, "finding an object by ID leads back to itself");
  TOrbSwizzler<COrbKey> key(new COrbIDKey(id));
  db->findObject(ref, classID, deep, key, flags);
}

void COrbPersistBase::Find(COrbSwizzler& ref, COrbDatabase* db, int32_t classID, bool deep,
                           COrbKey* key, int32_t flags) {
  if (db == nullptr) {
    ref.clear();
    return;
  }
  db->findObject(ref, classID, deep, key, flags);
}
