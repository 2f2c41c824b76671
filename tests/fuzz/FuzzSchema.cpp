/*
 * Describes the fuzz classes to the engine and makes filled objects of them. Static initialization
 * builds one field list and three metaclasses that share it; RegisterSchema then adds the indices
 * and sorts the metaclasses, and AddThing creates objects whose fields supply the keys. The tags
 * tie these parts together: an index finds its field by the tag given in the field list, except
 * for kValuesTag, which is answered by Thing::invert.
 */
#include "tests/fuzz/FuzzSchema.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace cfxfuzz {

namespace {

// Chains the field descriptions through setNext, with last as the tail, so the order of the append
// calls is the order of the list. Each entry pairs a field's offset in Thing with its tag, and
// both must keep matching the class.
COrbRecordMember* ThingMembers() {
  COrbMember* first = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, number), kNumberTag, "Number");
  COrbMember* last = first;
  auto append = [&last](COrbMember* member) {
    last->setNext(member);
    last = member;
  };
  append(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, hashed), kHashedTag, "Hashed"));
  append(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, count), OrbMakeTag(kOrbLongDataType, 0x636E),
                                          "Count"));
  // Each array slot is a field of its own: slot 2 lies 8 bytes into values and has 0x7632 in its
  // tag. None of them uses kValuesTag.
  for (int32_t k = 0; k < kValueCapacity; ++k)
    append(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, values) + k * int32_t(sizeof(int32_t)),
                                            OrbMakeTag(kOrbLongDataType, uint16_t(0x7630 + k)), "Value"));
  append(new COrbStringMember(OrbOffsetOf(Thing, label), kLabelTag, "Label", kLabelLength));
  append(new COrbUnicodeMember(OrbOffsetOf(Thing, wide), kWideTag, "Wide", kWideLength));
  append(new COrbNativeStringMember(OrbOffsetOf(Thing, native), kNativeTag, "Native", kNativeLength));
  append(new COrbBlobStringMember(OrbOffsetOf(Thing, note), kNoteTag, "Note"));
  append(new COrbBlobMember(OrbOffsetOf(Thing, data), kDataTag, "Data"));
  auto* members = new COrbSetMember(OrbOffsetOf(Thing, members), kMembersTag, "Members");
  // The key tag and class repeat what the Thing constructor passes to its set; change them
  // together.
  members->setRelativeInfo(kNumberTag, kThing, true);
  append(members);
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(first, nullptr), kThing);
}

// The class ID is a template argument, so each metaclass gets a plain function pointer that makes
// objects of its own class.
template <int32_t ID>
void NewThing(COrbSwizzler& ref) {
  ref.assign(new Thing(ID));
}

// The metaclasses take the address of FMembers, not its value: it is initialized further down and
// is still null here.
COrbMetaSwizzler gThingMeta(new COrbMetaClass(kThing, kOrbPersistClassID, "Thing", &Thing::FMembers,
                                              &NewThing<kThing>, nullptr, false));
COrbMetaSwizzler gSubThingMeta(new COrbMetaClass(kSubThing, kThing, "SubThing", &Thing::FMembers,
                                                 &NewThing<kSubThing>, nullptr, false));
COrbMetaSwizzler gLeafMeta(new COrbMetaClass(kLeaf, kSubThing, "Leaf", &Thing::FMembers, &NewThing<kLeaf>,
                                             nullptr, false));

COrbOrder OrderOn(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

// For an index that is registered under the same class that owns it.
void AddOwnIndex(int32_t classID, int32_t indexID, uint32_t tag) {
  COrbMetaClassBase::AddIndex(classID, new COrbIndex(uint32_t(indexID), classID, 1, OrderOn(tag)), false);
}

}  // namespace

COrbRecordMember* Thing::FMembers = ThingMembers();

// fClassID is declared last and so is set last among the members, but still before bind runs in
// the body.
Thing::Thing(int32_t classID)
    : note(this),
      data(this),
      members(this, kThing, 0, kNumberTag, false, false, true),
      fClassID(classID) {
  members.bind(this, kMembersTag, kThing);
}

// Hands the engine the values in use, one call per slot, and does nothing for an order without
// kValuesTag. As count is a stored field, it is clamped before it bounds the loop: -3 gives no
// calls and 9 gives 4, so the array isn't overrun.
void Thing::invert(OrbInvertFunction fn, const COrbOrder& order, void* cookie) {
  if (order.getTagOffset(kValuesTag) < 0) return;
  const int32_t n = count < 0 ? 0 : count > kValueCapacity ? kValueCapacity : count;
  for (int32_t k = 0; k < n; ++k) fn(this, &values[k], kOrbLongDataType, cookie);
}

// The static initializer adds the indices on the first call only; the sort runs on every call.
void RegisterSchema() {
  static const bool registered = [] {
    const int32_t longIndex = OrbTypedIndexID(kOrbLongType);
    // One B-tree over the whole hierarchy, owned by Thing.
    for (int32_t classID : {kThing, kSubThing, kLeaf})
      COrbMetaClassBase::AddIndex(classID, new COrbIndex(uint32_t(longIndex), kThing, 3, OrderOn(kNumberTag)),
                                  false);
    AddOwnIndex(kThing, longIndex | kOrbHashedIndexBit, kHashedTag);
    AddOwnIndex(kThing, longIndex | kOrbInvertedIndexBit, kValuesTag);
    COrbIndexID label(OrbTypedIndexID(kOrbStringType));
    // Must come before getID below, so that the ID used for the index includes the case setting.
    label.setCaseSensitivity(kOrbCaseInsensitive);
    AddOwnIndex(kThing, label.getID(), kLabelTag);
    AddOwnIndex(kThing, COrbIndexID::GetIDByDBNClassIDNTag(nullptr, kThing, kNoteTag, 0), kNoteTag);
    AddOwnIndex(kSubThing, OrbTypedIndexID(kOrbUnicodeType), kWideTag);
    return true;
  }();
  (void)registered;
  COrbMetaClassBase::SortMetaClasses();
}

TOrbSwizzler<Thing> AddThing(COrbDatabase* db, int32_t classID, int32_t n, int32_t blobLength) {
  TOrbSwizzler<Thing> thing(new Thing(classID));
  // 7 and 101 share no factor, so numbers differ for n from 0 to 100 and then repeat: n = 15 gives
  // 105 % 101 = 4.
  thing->number = n * 7 % 101;
  thing->hashed = n * 13;
  // Runs from 0 to 4, so some objects have no values and some fill the array; n = 13 gives three:
  // 4, 5 and 6.
  thing->count = n % (kValueCapacity + 1);
  for (int32_t k = 0; k < thing->count; ++k) thing->values[k] = n % 9 + k;
  // Odd and even n differ in the first letter's case, which gives the case-insensitive index mixed
  // keys.
  std::snprintf(thing->label, sizeof thing->label, "%s %d", n % 2 != 0 ? "Thing" : "thing", n);
  std::swprintf(thing->wide, kWideLength, L"w\u00e9%d", n);
  char native[kNativeLength];
  std::snprintf(native, sizeof native, "n%d", n);
  thing->native = COrbString(native);
  // The plain fields are filled before the object is added, the blob-held note and data after it.
  db->addObject(thing, true, nullptr);
  char note[40];
  // Only five texts occur for n from 0 up, so objects share keys in the note index: 3 and 8 both
  // give "note 3".
  std::snprintf(note, sizeof note, "note %d", n % 5);
  thing->note.setText(note);
  if (blobLength > 0) {
    std::vector<unsigned char> bytes(static_cast<size_t>(blobLength));
    // The cast keeps the low byte: i = 10 and n = 4 give 314, stored as 58.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 31 + size_t(n));
    thing->data.createBlob(bytes.data(), blobLength);
  }
  return thing;
}

}  // namespace cfxfuzz
