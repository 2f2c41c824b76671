/*
 * Supplies the shared behaviour of field descriptors: lookups along a chain, links between related
 * objects, the process-wide list of class records and the translation of class IDs. A link is a
 * value copied from the parent's field into the child's: adopt copies it and adds a use, orphan
 * puts the default back and gives up the use or removes the relative. The class list is threaded
 * through the records' own next pointers, so a record can stand in it only once.
 */
#include "objectdb/schema/OrbMember.h"

#include <cstring>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbType.h"

COrbMember* COrbMember::FMemberHead = nullptr;

void COrbMember::setRelativeInfo(uint32_t relativeTag, int32_t relativeClassID, bool deeply) {
  fRelativeTag = relativeTag;
  fRelativeClassID = relativeClassID;
  fRelativeDeeply = deeply;
}

void COrbMember::setDefaultValue(uint8_t type, const void* value) {
  // The default is changed in place, behind the const pointer, so a later orphan puts back the new
  // value. Members that answer null here ignore the call.
  void* field = const_cast<void*>(getDefaultValuePtr());
  if (field != nullptr) COrbType::Convert(type, value, getType(), field);
}

// The search begins at this member, so earlier ones are not found, and the first match wins; the
// lookups by tag and name work the same way.
COrbMember* COrbMember::getMemberByOffset(int32_t offset) const {
  for (const COrbMember* member = this; member != nullptr; member = member->fNext)
    if (member->fOffset == offset) return const_cast<COrbMember*>(member);
  return nullptr;
}

COrbMember* COrbMember::getLast() {
  COrbMember* member = this;
  while (member->fNext != nullptr) member = member->fNext;
  return member;
}

COrbMember* COrbMember::getMemberByTag(uint32_t tag) {
  for (COrbMember* member = this; member != nullptr; member = member->fNext)
    if (member->fTag == tag) return member;
  return nullptr;
}

COrbMember* COrbMember::getMemberByName(const char* name) {
  COrbString wanted;
  const size_t given = name != nullptr ? std::strlen(name) : 0;
  // The length argument is one byte, so it is capped at 255; a length of 300 would otherwise wrap
  // to 44. A null name counts as length 0 and matches a member without a name.
  const uint8_t length = COrbString::ConcatStrings(
      wanted.data(), 0, name, uint8_t(given > 255 ? 255 : given));
  for (COrbMember* member = this; member != nullptr; member = member->fNext) {
    const char* own = member->fName != nullptr ? member->fName : "";
    if (std::strlen(own) == length && std::memcmp(own, wanted.c_str(), length) == 0)
      return member;
  }
  return nullptr;
}

uint32_t COrbMember::getTag(uint32_t& index) const {
  if (index == 0) return fTag;
  --index;
  return kOrbSystemTag;
}

// Relatives are found through typed search keys and the database's selection
// search; until a database provides that search, no relative is found.
void COrbMember::getRelative(COrbSwizzler& out, const void*, COrbPersistBase*) const {
  out.clear();
}

void COrbMember::getIterator(TOrbSwizzler<COrbIterator>& out, const void*, const COrbPersistBase*,
                             const COrbSelect*, bool, int32_t) const {
  out.clear();
}

// Answers 0 or 1, because getRelative delivers a single object; a member that can have several
// relatives must override this.
int32_t COrbMember::getRelativeCount(const void* data, COrbPersistBase* object) const {
  COrbSwizzler relative;
  getRelative(relative, data, object);
  return relative.isSet() ? 1 : 0;
}

bool COrbMember::adopt(void* data, COrbPersistBase* child, COrbPersistBase* parent) {
  if (fRelativeTag == kOrbSystemTag || child == nullptr || parent == nullptr) return false;
  COrbPersistBase* holder = nullptr;
  // The value comes from the parent's member under the relative tag, and holder receives the
  // object whose memory contains that field.
  COrbMember* source = parent->getMemberInfoByTag(fRelativeTag, holder);
  if (source == nullptr || holder == nullptr) return false;
  const uint8_t type = getType();
  bool set;
  // A permanent child is changed through the object's own setter, by tag; otherwise the value is
  // written straight into the field's memory.
  if (child->isPermanent()) {
    set = child->setDifferentValue(fTag, type, source->getValuePtr(holder, type));
  } else {
    void* field = valueAddress(data);
    // If the source member refuses this type, the holder is asked for the value by tag.
    set = source->getValue(holder, type, field) || holder->getValue(fRelativeTag, type, field);
  }
  if (set) {
    // A child without a database of its own is counted in the parent's.
    COrbDatabase* database = child->getDatabase();
    child->addUse(database != nullptr ? database : parent->getDatabase());
  }
  return set;
}

bool COrbMember::orphan(void* data, COrbPersistBase* object, COrbPersistBase* relative,
                        bool reset) {
  const uint8_t type = getType();
  // With reset the field in data is written directly; without it the change goes through the
  // object by tag, as for a permanent child in adopt.
  const bool changed = reset ? setDifferentValue(data, type, getDefaultValuePtr())
                             : object->setDifferentValue(fTag, type, getDefaultValuePtr());
  // When the setter answers false, the relative is left alone and keeps its use.
  if (!changed) return false;
  COrbSwizzler found;
  if (relative == nullptr) {
    getRelative(found, data, object);
    relative = static_cast<COrbPersistBase*>(found.getObject());
  }
  // The field already holds its default at this point, so false does not mean that nothing was
  // changed.
  if (relative == nullptr) return false;
  if (fOwnsRelative)
    relative->removeObject(nullptr);
  else
    relative->removeUse(nullptr);
  return true;
}

void COrbMember::add(void* data, COrbDatabase*, COrbPersistBase* object) {
  // The link is made from the other side: the relative adopts this object through its own member
  // under the reflection tag. Without such a tag there is nothing to do.
  if (fReflectionTag == kOrbSystemTag) return;
  COrbSwizzler relative;
  getRelative(relative, data, object);
  if (relative.isSet())
    static_cast<COrbPersistBase*>(relative.getObject())->adopt(fReflectionTag, object);
}

void COrbMember::remove(void* data, COrbPersistBase* object, COrbDatabase*) {
  // Passing true for reset makes the default go straight into data, not through the object's
  // setter.
  if (fRelativeTag != kOrbSystemTag) orphanAll(data, object, true);
}

void COrbMember::RegisterClassMembers(COrbRecordMember* record) {
  // The record is linked to the old head before it becomes the head, so the newest class comes
  // first.
  record->setNext(FMemberHead);
  FMemberHead = record;
}

void COrbMember::CleanupClassMembers(COrbRecordMember* record) {
  // Walking the address of each link lets the head be unlinked like any other record.
  COrbMember** link = &FMemberHead;
  while (*link != nullptr && *link != record) link = &(*link)->fNext;
  if (*link == nullptr) return;
  *link = record->fNext;
  // Cleared before the delete so that the record's destruction cannot reach the classes that
  // followed it in the list.
  record->fNext = nullptr;
  delete record;
}

void COrbMember::Cleanup() {
  COrbMember* member = FMemberHead;
  // The list is emptied first, and each successor is saved before its record is deleted, so no
  // freed record is followed.
  FMemberHead = nullptr;
  while (member != nullptr) {
    COrbMember* next = member->fNext;
    member->fNext = nullptr;
    delete member;
    member = next;
  }
}

namespace {

struct ClassIDPair {
  int32_t oldID;
  int32_t newID;
};

// Both directions scan from the top and take the first match, so the order matters. 0x81560080
// stands beside both -33 and 9: Old2New maps either to it, but New2Old answers -33, so 9 does not
// survive a round trip.
constexpr ClassIDPair kClassIDMap[] = {
    {1, int32_t(0x80000000u)},   {-42, int32_t(0x81988080u)}, {-34, int32_t(0x81500080u)},
    {-33, int32_t(0x81560080u)}, {-32, int32_t(0x816C0080u)}, {-31, int32_t(0x815A2080u)},
    {-24, int32_t(0x81980080u)}, {-21, int32_t(0x8100009Cu)}, {-8, int32_t(0x81580080u)},
    {-7, int32_t(0x815A0080u)},  {-6, int32_t(0x81940080u)},  {-5, int32_t(0x819C0080u)},
    {-4, int32_t(0x81640080u)},  {-3, int32_t(0x81680080u)},  {3, int32_t(0x81000093u)},
    {4, int32_t(0x81000094u)},   {5, int32_t(0x81000095u)},   {6, int32_t(0x81000080u)},
    {7, int32_t(0x815A0097u)},   {9, int32_t(0x81560080u)},   {-33, int32_t(0x81560080u)},
    {11, int32_t(0x815A008Bu)},  {18, int32_t(0x81000098u)},  {-9, int32_t(0x88000009u)},
    {-40, int32_t(0xC6000028u)}, {-38, int32_t(0xC6000026u)}, {-39, int32_t(0xC6000027u)},
    {0x646F7562, int32_t(0x82680000u)}, {0x73696E67, int32_t(0x82640000u)},
    {0x6C6F6E67, int32_t(0x825A0000u)}, {0x65787465, int32_t(0x826C0000u)},
    {0x4C4F4E47, int32_t(0x825E0000u)}, {0x54455854, int32_t(0x829C0000u)},
    {0x73686F72, int32_t(0x82560000u)}, {0x74657874, int32_t(0x82940000u)},
    {0x756C7E67, int32_t(0x82580000u)},
};

// Callers address these rows by position, so their order is fixed. Each pair also stands in
// kClassIDMap and must agree with it.
constexpr ClassIDPair kClassIDMetaMap[] = {
    {1, int32_t(0x80000000u)},   {-9, int32_t(0x88000009u)},  {-40, int32_t(0xC6000028u)},
    {-38, int32_t(0xC6000026u)}, {-39, int32_t(0xC6000027u)},
};

}  // namespace

// An ID without a pair comes back unchanged, here and in New2Old, so a caller cannot tell a
// missing pair from the answer alone.
int32_t COrbClassIDMap::Old2New(int32_t classID) {
  for (const ClassIDPair& pair : kClassIDMap)
    if (pair.oldID == classID) return pair.newID;
  return classID;
}

int32_t COrbClassIDMap::New2Old(int32_t classID) {
  for (const ClassIDPair& pair : kClassIDMap)
    if (pair.newID == classID) return pair.oldID;
  return classID;
}

bool COrbClassIDMetaMap::OldAndNew(int16_t index, int32_t& oldID, int32_t& newID) {
  // The bound 4 matches the five rows of the table and must change with them. Index 1 gives -9 and
  // 0x88000009; beyond the range both outputs stay untouched.
  if (index < 0 || index > 4) return false;
  oldID = kClassIDMetaMap[index].oldID;
  newID = kClassIDMetaMap[index].newID;
  return true;
}
