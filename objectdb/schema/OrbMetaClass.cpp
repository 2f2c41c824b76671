/*
 * Describes classes at run time and makes objects through those descriptions. Constructing a
 * COrbMetaClass fills in ID, superclass and default index and then registers it, so that other
 * classes reach it by ID through FindByID. Questions about members are passed to the class's
 * member record, while index records live in a linked list that the metaclass owns and whose
 * length fIndexCount has to match. OrbCallGetOne runs the factory and then constructs the complex
 * members in the new object. COrbMetaSwizzler holds a use of a metaclass and takes it out of the
 * table when destroyed.
 */
#include "objectdb/schema/OrbMetaClass.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbType.h"

int32_t COrbMetaClassBase::FObjClassID = 0;
COrbOrder COrbMetaClassBase::FSysOrder;
// Placeholders made by getSuper all point to this one slot as their member record, so they have no
// members while it is null.
COrbRecordMember* COrbMetaClassBase::FNoMembers = nullptr;
COrbMetaClassTable* COrbMetaClassBase::FGlobalMetaClassTable = nullptr;

namespace {

constexpr uint32_t kObjectIDTag = kOrbIdentityTag;

// Engine classes with negative IDs have no index and no superclass, except these
// and the classes whose top byte is 0xC5.
bool HasDefaultIndex(int32_t classID) {
  // The cast to unsigned matters for the shift: 0xC5000001 gives 0xC5, whereas a signed shift
  // would carry the sign bits along and never match.
  if (classID >= 0 || (uint32_t(classID) >> 24) == 0xC5) return true;
  switch (uint32_t(classID)) {
    case 0x80000000: case 0x88000009: case 0x88000002: case 0x8800000A: case 0xC6000028:
      return true;
    default:
      return false;
  }
}

char* CopyName(const char* name) {
  if (name == nullptr) return nullptr;
  // The copy comes from malloc, so it must be released with std::free, not delete.
  return static_cast<char*>(OrbFailNil(strdup(name)));
}

}  // namespace

COrbIndex* COrbIndex::MakeDefault(int32_t classID) {
  COrbOrder order;
  order.addTag(kObjectIDTag);
  return new COrbIndex(kOrbDefaultIndexID, classID, 1, order);
}

bool COrbIndex::isIDIndex() const {
  // The default ID passes the bit test as well: its low byte is 0x97, 0x97 >> 4 is 9, and 9 & 7 is
  // 1.
  return fIndexID == kOrbDefaultIndexID || ((fIndexID >> 24) == 0x81 && ((fIndexID >> 4) & 7) == 1);
}

// Without ownsName the caller's string is used directly and must outlive the metaclass. members is
// the address of the class's record pointer, so the record itself may be set later.
COrbMetaClassBase::COrbMetaClassBase(int32_t classID, int32_t superID, const char* name,
                                     COrbRecordMember** members, OrbFactory factory,
                                     OrbKeyManager keyManager, bool ownsName)
    : fFactory(factory),
      fKeyManager(keyManager),
      fOwnsName(ownsName),
      fMembers(members),
      fName(ownsName ? CopyName(name) : name) {
  COrbRefCntID::setID(classID);
  // For the remaining negative IDs a superID passed in is ignored, which ends every upward walk at
  // the class itself.
  if (HasDefaultIndex(classID)) {
    if (superID != 0) addSuperclass(superID);
    fIndices = COrbIndex::MakeDefault(classID);
    fIndexCount = 1;
  }
}

COrbMetaClass::COrbMetaClass(int32_t classID, int32_t superID, const char* name,
                             COrbRecordMember** members, OrbFactory factory,
                             OrbKeyManager keyManager, bool ownsName)
    : COrbMetaClassBase(classID, superID, name, members, factory, keyManager, ownsName) {
  // Comes after the base constructor, so the table receives an entry whose ID, name and indices
  // are already set.
  Register(this);
}

// The copy starts with its own use count, shares the original's member slot and has to learn again
// what its factory makes. Only an owned name and the index records are duplicated.
COrbMetaClassBase::COrbMetaClassBase(const COrbMetaClassBase& other)
    : COrbRefCntID(),
      fFactory(other.fFactory),
      fKeyManager(other.fKeyManager),
      fOwnsName(other.fOwnsName),
      fTemporary(other.fTemporary),
      fPlaceholder(other.fPlaceholder),
      fMembers(other.fMembers),
      fName(other.fOwnsName ? CopyName(other.fName) : other.fName),
      fSuperCount(other.fSuperCount),
      fSuperID(other.fSuperID) {
  COrbRefCntID::setID(other.getID());
  try {
    copyIndices(other.fIndices);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the records copied so
    // far and the name are freed here.
    clearIndices();
    if (fOwnsName) std::free(const_cast<char*>(fName));
    throw;
  }
  fIndexCount = other.fIndexCount;
}

COrbMetaClassBase::~COrbMetaClassBase() {
  clearIndices();
  if (fOwnsName) std::free(const_cast<char*>(fName));
}

// Leaves fIndexCount alone: the callers are either going away or put the old list back.
void COrbMetaClassBase::clearIndices() {
  while (fIndices != nullptr) {
    COrbIndex* next = fIndices->getNext();
    delete fIndices;
    fIndices = next;
  }
}

void COrbMetaClassBase::copyIndices(const COrbIndex* from) {
  // Expects an empty list, since the first copy overwrites fIndices. Each copy is linked in as
  // soon as it exists, so clearIndices can find them all if a later allocation throws.
  COrbIndex** tail = &fIndices;
  for (; from != nullptr; from = from->getNext()) {
    *tail = new COrbIndex(from->getIndexID(), from->getOwnerID(), from->getClassCount(),
                          from->getOrder());
    tail = &(*tail)->fNext;
  }
}

COrbMetaClass* COrbMetaClass::clone() const { return new COrbMetaClass(*this); }

void COrbMetaClassBase::setName(const char* name) {
  if (fOwnsName) {
    // Copying before freeing keeps the old name if the copy fails, and allows name to point into
    // the current one.
    char* copy = CopyName(name);
    std::free(const_cast<char*>(fName));
    fName = copy;
  } else {
    fName = name;
  }
}

void COrbMetaClassBase::addSuperclass(int32_t superID) {
  if (fSuperCount != 0) return;
  fSuperID = superID;
  fSuperCount = 1;
}

// Callers check getSuperCount first: without a superclass the ID is 0, and a placeholder could be
// made for class 0. A placeholder has no superclass itself, so it ends a walk.
COrbMetaClass* COrbMetaClassBase::getSuper(int16_t position) const {
  const int32_t superID = getSuperID(position);
  if (COrbMetaClass* meta = FindByID(superID)) return meta;
  auto* placeholder = new COrbMetaClass(superID, 0, "Unknown", &FNoMembers, nullptr, nullptr, false);
  placeholder->makePlaceholder();
  return placeholder;
}

bool COrbMetaClassBase::isA(int32_t classID) const {
  // Walks up without recursion; a cycle of superclasses ends the walk.
  const COrbMetaClassBase* meta = this;
  for (int32_t depth = 0; meta != nullptr && depth < 256; ++depth) {
    if (meta->getID() == classID) return true;
    if (meta->fSuperCount == 0) return false;
    // Compared before the lookup, so a direct superclass counts even if the table does not know
    // it. Unlike getSuper, this walk makes no placeholders.
    if (meta->fSuperID == classID) return true;
    meta = FindByID(meta->fSuperID);
  }
  return false;
}

OrbKeyManager COrbMetaClassBase::getKeyManager() {
  return fKeyManager != nullptr ? fKeyManager : calcKeyManager();
}

// Takes the nearest superclass that has a key manager of its own or a remembered one. A failed
// search is not remembered and runs again at the next call.
OrbKeyManager COrbMetaClassBase::calcKeyManager() {
  const COrbMetaClassBase* meta = this;
  for (int32_t depth = 0; meta->fSuperCount > 0 && depth < 256; ++depth) {
    meta = meta->getSuper(0);
    if (meta->fKeyManager != nullptr) {
      fKeyManager = meta->fKeyManager;
      break;
    }
  }
  return fKeyManager;
}

COrbMember* COrbMetaClassBase::getMember(uint32_t tag) const {
  COrbRecordMember* record = getMembers();
  return record != nullptr ? record->getEmbeddedMemberByTag(tag) : nullptr;
}

COrbMember* COrbMetaClassBase::getMember(const char* name) const {
  COrbRecordMember* record = getMembers();
  return record != nullptr ? record->getEmbeddedMemberByName(name) : nullptr;
}

// A class without a member record answers the system tag and leaves index untouched.
uint32_t COrbMetaClassBase::getMemberTag(uint32_t& index) const {
  COrbRecordMember* record = getMembers();
  return record != nullptr ? record->getEmbeddedTag(index) : kOrbSystemTag;
}

uint8_t COrbMetaClassBase::getMemberType(uint32_t tag) const {
  COrbRecordMember* record = getMembers();
  return record != nullptr ? record->getEmbeddedTagType(tag) : 0;
}

uint16_t COrbMetaClassBase::getMemberDataType(uint32_t tag) const {
  COrbRecordMember* record = getMembers();
  return record != nullptr ? record->getEmbeddedTagDataType(tag) : kOrbNullDataType;
}

const char* COrbMetaClassBase::getMemberName(uint32_t tag) const {
  COrbRecordMember* record = getMembers();
  return record != nullptr ? record->getEmbeddedTagName(tag) : "";
}

bool COrbMetaClassBase::getMemberDefaultValue(uint32_t tag, uint8_t type, void* out) const {
  COrbMember* member = getMember(tag);
  return member != nullptr && member->getDefaultValue(type, out);
}

// Looks only at the first tag of each order; an indexID of 0 accepts any index ID.
COrbIndex* COrbMetaClassBase::getIndex(uint32_t tag, uint32_t indexID) const {
  for (COrbIndex* index = fIndices; index != nullptr; index = index->getNext())
    if (index->getTag() == tag && (indexID == 0 || index->getIndexID() == indexID)) return index;
  return nullptr;
}

COrbIndex* COrbMetaClassBase::getIndex(const COrbOrder* order, uint32_t indexID) const {
  for (COrbIndex* index = fIndices; index != nullptr; index = index->getNext())
    if (index->getOrder() == *order && (indexID == 0 || index->getIndexID() == indexID)) return index;
  return nullptr;
}

COrbIndex* COrbMetaClassBase::getIndex(const COrbIndex* probe) const {
  for (COrbIndex* index = fIndices; index != nullptr; index = index->getNext()) {
    if (probe->getIndexID() != 0 && probe->getIndexID() != index->getIndexID()) continue;
    if (probe->getOwnerID() != 0 && probe->getOwnerID() != index->getOwnerID()) continue;
    // A probe on tag A alone also finds a record ordered by A and then B, so the match need not be
    // exact as in the overload above.
    if (index->getOrder().isSuperSet(probe->getOrder())) return index;
  }
  return nullptr;
}

int32_t COrbMetaClassBase::getIndexNum(uint32_t indexID, const COrbOrder* order) const {
  return getIndexOffset(getIndex(order, indexID));
}

// A null record is never found, so getIndexNum answers -1 when its search fails.
int32_t COrbMetaClassBase::getIndexOffset(const COrbIndex* wanted) const {
  int32_t position = 0;
  for (COrbIndex* index = fIndices; index != nullptr; index = index->getNext(), ++position)
    if (index == wanted) return position;
  return -1;
}

// Callers must go on with the returned record: when an equivalent one is held, the record passed
// in is deleted.
COrbIndex* COrbMetaClassBase::addIndex(COrbIndex* index) {
  std::unique_ptr<COrbIndex> owned(index);
  if (COrbIndex* existing = getIndex(index)) return existing;
  if (index->isIDIndex()) {
    if (fIndices != nullptr && fIndices->isIDIndex()) {
      COrbIndex* old = fIndices;
      fIndices = old->getNext();
      delete old;
      // Balances the increment at the end, so replacing the ID index leaves the count as it was.
      --fIndexCount;
    }
    index->setNext(fIndices);
    fIndices = owned.release();
  } else {
    // With 8 records held, a ninth is refused, and owned frees it as the error is raised.
    if (fIndexCount > 7) OrbFailOSErr(kOrbErrLimit);
    // An index on A is stored as A plus the identity tag. Adding A again still finds it, since the
    // search above accepts a longer order.
    if (index->getOrder().getTagOffset(kObjectIDTag) < 0) index->getOrder().addTag(kObjectIDTag);
    COrbIndex** tail = &fIndices;
    while (*tail != nullptr) tail = &(*tail)->fNext;
    *tail = owned.release();
  }
  ++fIndexCount;
  return index;
}

// The probe may be the held record itself, so it must not be used after the call.
void COrbMetaClassBase::removeIndex(COrbIndex* probe) {
  COrbIndex* index = getIndex(probe);
  if (index == nullptr) return;
  if (index == fIndices && index->isIDIndex()) {
    // Made before anything is unlinked, so a failed allocation leaves the list unchanged. One
    // record replaces another, so the count stays.
    COrbIndex* fresh = COrbIndex::MakeDefault(getID());
    fresh->setNext(index->getNext());
    fIndices = fresh;
    delete index;
    return;
  }
  COrbIndex** link = &fIndices;
  while (*link != index) link = &(*link)->fNext;
  *link = index->getNext();
  delete index;
  --fIndexCount;
}

// Removes the first match only. The system tag accepts any tag, but the index ID must be equal,
// and 0 is no wildcard here. No default index is put in place of a removed one.
bool COrbMetaClassBase::removeIndexByID(uint32_t tag, uint32_t indexID) {
  for (COrbIndex** link = &fIndices; *link != nullptr; link = &(*link)->fNext) {
    COrbIndex* index = *link;
    if (index->getIndexID() != indexID || (tag != kOrbSystemTag && index->getTag() != tag)) continue;
    *link = index->getNext();
    delete index;
    --fIndexCount;
    return true;
  }
  return false;
}

// The old records are set aside until the copy has succeeded and are put back if it throws. The
// argument must be another metaclass, because this one's list is detached before copying.
void COrbMetaClassBase::update(const COrbMetaClassBase* other) {
  COrbIndex* old = fIndices;
  fIndices = nullptr;
  try {
    copyIndices(other->fIndices);
  } catch (...) {
    clearIndices();
    fIndices = old;
    throw;
  }
  for (COrbIndex* index = old; index != nullptr;) {
    COrbIndex* next = index->getNext();
    delete index;
    index = next;
  }
  fIndexCount = other->fIndexCount;
}

namespace {

// Stores a value of the listed type directly (also as ULong or Long for 32-bit
// rows), otherwise converts it.
template <class T>
bool Answer(T value, uint8_t listed, uint8_t type, void* out) {
  // Signed and unsigned words are exchanged bit for bit: an int32_t of -1 asked for as ULong gives
  // 0xFFFFFFFF.
  const bool word = sizeof(T) == 4 && (type == kOrbULongType || type == kOrbLongType);
  if (type == listed || word) {
    std::memcpy(out, &value, sizeof(T));
    return true;
  }
  return COrbType::Convert(listed, &value, type, out) != 0;
}

}  // namespace

bool COrbMetaClassBase::getValue(uint32_t tag, uint8_t type, void* out) const {
  switch (tag) {
    case 0x50C0636F: return Answer<uint8_t>(fFactory != nullptr, kOrbBooleanType, type, out);
    case 0x50C07465: return Answer<uint8_t>(fTemporary, kOrbBooleanType, type, out);
    case 0x56C0696E:
    case 0x56C0736E: return Answer<int16_t>(fSuperCount, kOrbShortType, type, out);
    case 0x5AC26D74: return Answer<int32_t>(getID(), kOrbLongType, type, out);
    case 0x95C06D6E: return Answer<const char*>(fName, kOrbStringPtrType, type, out);
    default: break;
  }
  // The tag's distance from the first one is the position in the list: 0x58C16933 gives 2, the
  // third record. A position past the end answers false.
  if (tag >= 0x58C16931 && tag <= 0x58C16934) {
    int32_t position = int32_t(tag - 0x58C16931);
    COrbIndex* index = fIndices;
    while (index != nullptr && position-- > 0) index = index->getNext();
    if (index == nullptr) return false;
    return Answer<uint32_t>(index->getTag(), kOrbULongType, type, out);
  }
  if (tag >= 0x5AC27331 && tag <= 0x5AC27334) {
    const int16_t position = int16_t(tag - 0x5AC27331);
    // As a class has at most one superclass, only the first of these four tags can succeed.
    if (position >= fSuperCount) return false;
    return Answer<int32_t>(getSuperID(position), kOrbLongType, type, out);
  }
  return false;
}

uint32_t COrbMetaClassBase::GetSysTag() {
  return FSysOrder.getCount() > 0 ? FSysOrder.getTag(0) : kOrbSystemTag;
}

// Only the first call looks at the object; later ones repeat its result until setGetOne resets it.
// The object must therefore come from this class's factory, and a null would be remembered as no.
bool COrbMetaClassBase::makesPersistent(const COrbRefCntBase* made) const {
  if (fMakesPersistent == kUnknown)
    fMakesPersistent = dynamic_cast<const COrbPersistBase*>(made) != nullptr ? kYes : kNo;
  return fMakesPersistent == kYes;
}

bool COrbMetaClassBase::makesKey(const COrbRefCntBase* made) const {
  if (fMakesKey == kUnknown) fMakesKey = dynamic_cast<const COrbKeyBase*>(made) != nullptr ? kYes : kNo;
  return fMakesKey == kYes;
}

// Calls the factory unchecked, so the class must be concrete, as GetObject makes sure. A class
// with a member record must make COrbPersistBase objects, because the cast below is not tested.
void OrbCallGetOne(COrbMetaClassBase* meta, COrbSwizzler& ref) {
  COrbRecordMember* record = meta->getMembers();
  meta->getFactory()(ref);
  if (record == nullptr || !ref.isSet()) return;
  auto* object = static_cast<COrbPersistBase*>(ref.getObject());
  for (COrbComplexMember* member = record->getComplexMembers(); member != nullptr;
       member = member->getComplexMembers())
    member->construct(object, object);
}

void COrbMetaClassBase::GetObject(COrbSwizzler& ref, int32_t classID, const COrbDatabase*) {
  // Cleared first, so an unknown class or one without a factory leaves no earlier object behind.
  ref.clear();
  COrbMetaClass* meta = FindByID(classID);
  if (meta != nullptr && meta->isConcrete()) OrbCallGetOne(meta, ref);
}

COrbMetaSwizzler::~COrbMetaSwizzler() {
  if (fMeta == nullptr) return;
  // Taken out of the table before the release, which may destroy the metaclass.
  COrbMetaClassBase::Unregister(fMeta);
  COrbMetaClass* meta = fMeta;
  fMeta = nullptr;
  meta->release();
}

void COrbMetaSwizzler::setObject(COrbMetaClass* meta) {
  // Holding the new metaclass before releasing the old one keeps it alive when both are the same.
  if (meta != nullptr) meta->hold();
  COrbMetaClass* old = fMeta;
  fMeta = meta;
  if (old != nullptr) old->release();
}
