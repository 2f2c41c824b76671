/*
 * Compares objects and index entries with search keys, and builds, copies, reads, writes and frees
 * the trees that compound keys form. A compare on a compound key runs down its terms, and their
 * codes are combined on the way back through the key's own operator; a reverse key mirrors them
 * instead. Reading recurses the same way: ReadKey makes a key from its class ID and calls
 * readObject, which calls ReadKey again for a nested term. Terms hang in a chain owned through the
 * first one, so a term must stay referenced while its links change.
 */
#include "objectdb/index/OrbKey.h"

#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbEntryKey.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbTypedNode.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbNesting.h"
#include "objectdb/schema/OrbType.h"

namespace {

constexpr int32_t kHeaderLength = 13;
constexpr int32_t kCompoundLength = 6;
constexpr int32_t kTypeKeyLength = 3;

// Counts the ReadKey calls now nested on this thread. Compound and reverse keys call ReadKey for
// what they contain, so the nesting of a record is also the depth of the stack.
thread_local int32_t tReadDepth = 0;

// An empty key made into result by the factory of a registered key class; false
// (result empty) for any class outside the key family (top byte 0x82) but 'strc'.
bool MakeKey(int32_t classID, TOrbSwizzler<COrbKey>& result) {
  // Cleared first, so a rejected class ID cannot leave the caller holding a key from an earlier
  // use of result.
  result.clear();
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
  // The case-insensitive string key is the one key class outside the key family.
  const auto isKeyClass = [](int32_t id) { return (uint32_t(id) >> 24) == 0x82 || id == kOrbStringCaseKeyClassID; };
  if (!isKeyClass(classID) || meta == nullptr || !meta->isConcrete()) return false;
  meta->getFactory()(result);
  // A factory registered under a key ID must still have made a key. (A class key
  // answers the class it matches as its class ID, so the type decides.)
  if (result && !meta->makesKey(static_cast<COrbSwizzler&>(result).getObject())) result.clear();
  return result.isSet();
}

}  // namespace

// The next reference is left empty on purpose: a cloned term must not share its original's
// successors. The compound key's copy constructor clones the terms one by one and links the clones
// itself.
COrbKeyBase::COrbKeyBase(const COrbKeyBase& other)
    : COrbRefCnt(other),
      fHash(other.fHash),
      fFlags(other.fFlags),
      fTag(other.fTag),
      fOperator(other.fOperator) {}

// Leaving the chain to the destructor of fNext would destroy each successor inside its
// predecessor's destructor, one stack level per term.
COrbKeyBase::~COrbKeyBase() { OrbReleaseKeyChain(fNext); }

// Takes a use of the current term before its link is dropped. A count of 1 then means that nobody
// else holds it, so its successor is held, the link between them is cut and the term dies with an
// empty next reference. For A, B, C with one use each, A goes first, then B, then C, with no
// nesting. A count above 1 ends the loop, because that term still owns the rest of the chain.
void OrbReleaseKeyChain(TOrbSwizzler<COrbKey>& first) {
  COrbKey* term = first.getObject();
  if (term == nullptr) return;
  term->hold();
  first.clear();
  while (term != nullptr) {
    COrbKey* next = nullptr;
    if (term->getUseCount() == 1) {
      next = term->getNext();
      if (next != nullptr) next->hold();
      term->nextRef().clear();
    }
    term->release();
    term = next;
  }
}

COrbKey* COrbKeyBase::getFirstLeafTerm() { return static_cast<COrbKey*>(this); }

int32_t COrbKeyBase::getFileLength(const COrbFormat*) const { return kHeaderLength; }

void COrbKeyBase::readObject(COrbStream*, uint32_t tag, int32_t op, uint32_t) {
  fTag = tag;
  fOperator = op;
}

int32_t COrbKeyBase::GetByClassID(TOrbSwizzler<COrbKey>& result, int32_t keyClassID, uint32_t tag,
                                  const void* value, int32_t op) {
  if (!MakeKey(keyClassID, result)) return 0;
  COrbKey* key = result.getObject();
  key->setTag(tag);
  key->setOperator(op);
  if (value == nullptr) return 0;
  // The base type is the second byte of the class ID: an ID of the form 0x8207xxxx passes data
  // type 7 to setValue.
  return key->setValue(uint16_t((uint32_t(keyClassID) >> 16) & 0xFF), value);
}

// The class ID, operator and tag are read in this order before the body's list is opened. Operator
// and tag are handed to readObject, not set here, because a reverse key replaces them with those
// of its inner key.
void COrbKeyBase::ReadKey(COrbStream* stream, TOrbSwizzler<COrbKey>& result, uint32_t listTag) {
  COrbNestingBound depth(tReadDepth, COrbKeyBase::kMaxKeyDepth, "key records nested too deeply");
  const int32_t classID = stream->readID(kOrbSystemTag);
  const int32_t op = stream->readLong(kOrbSystemTag);
  const uint32_t tag = stream->readULong(kOrbSystemTag);
  if (!MakeKey(classID, result)) OrbFailure(kOrbErrBadData, "record names no key class");
  stream->openList(listTag);
  result->readObject(stream, tag, op, kOrbSystemTag);
  stream->closeList();
}

COrbTypeKey::COrbTypeKey(uint32_t tag) {
  setTag(tag);
  setFlags(uint8_t(getFlags() & ~(kOrbKeyOptimize | kOrbKeyWildcard)));
}

int32_t COrbTypeKey::getFileLength(const COrbFormat* format) const {
  return COrbKey::getFileLength(format) + kTypeKeyLength;
}

void COrbTypeKey::readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) {
  COrbKey::readObject(stream, tag, op, listTag);
  setMatchAll(stream->readBoolean(kOrbSystemTag));
}

COrbObjectKey::COrbObjectKey(COrbRefCntID* object) : fObject(object) { setTag(kOrbObjectKeyClassID); }

// The relation comes from the addresses: 1 for an object below the key's own, 4 for one above, 2
// for the same object or match-all. The operator is then applied, and the result serves as both
// match and position. With operator 5 the key's own object gives relation 2, which shares no bit
// with 5, so the answer is 4.
int32_t COrbObjectKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  TOrbSwizzler<COrbPersistBase> entryObject;
  const COrbRefCntBase* object = target;
  if (index >= 0) {
    static_cast<COrbCollectionBase*>(target)->getObject(entryObject, index);
    object = entryObject.getObject();
  }
  int32_t relation = 2;
  if (!isMatchingAll() && object != fObject.getObject()) {
    // Converted to integers because the language leaves the order of pointers to unrelated objects
    // unspecified.
    const auto a = reinterpret_cast<uintptr_t>(object);
    const auto b = reinterpret_cast<uintptr_t>(fObject.getObject());
    relation = a < b ? 1 : 4;
  }
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}

COrbClassKey::COrbClassKey(int32_t classID, bool deep) : fClassID(classID), fDeep(deep) {
  setTag(kOrbClassKeyClassID);
}

int32_t COrbClassKey::setValue(uint16_t dataType, const void* value) {
  if (dataType == kOrbLongType) {
    std::memcpy(&fClassID, value, sizeof fClassID);
    return 1;
  }
  return COrbType::Convert(uint8_t(dataType), value, kOrbLongType, &fClassID);
}

// A class has no order in an index, so a mismatch answers 0, which steers a search to neither
// side. An entry without an object matches only under match-all. A deep key accepts a different
// class only when that class is registered and derives from the wanted one.
int32_t COrbClassKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  TOrbSwizzler<COrbPersistBase> entryObject;
  const COrbRefCntID* object = target;
  if (index >= 0) {
    static_cast<COrbCollectionBase*>(target)->getObject(entryObject, index);
    object = entryObject.getObject();
  }
  bool match = isMatchingAll();
  if (!match && object != nullptr) {
    const int32_t classID = object->getClassID();
    match = classID == fClassID;
    if (!match && fDeep) {
      const COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
      match = meta != nullptr && meta->isA(fClassID);
    }
  }
  position = match ? 2 : 0;
  return position;
}

COrbComplexKeyBase::COrbComplexKeyBase() { setOptimize(true); }

COrbComplexKeyBase::COrbComplexKeyBase(const COrbComplexKeyBase& other) : COrbKey(other) {
  for (COrbKey* term = other.fFirst.getObject(); term != nullptr; term = term->getNext())
    addTerm(term->clone(), -1);
}

COrbComplexKeyBase::~COrbComplexKeyBase() {
  OrbReleaseKeyChain(fFirst);
  fTermCount = 0;
}

// Descends through nested compound keys to the first key that is not one; a compound key without
// terms answers itself.
COrbKey* COrbComplexKeyBase::getFirstLeafTerm() {
  COrbKey* first = fFirst.getObject();
  return first != nullptr ? first->getFirstLeafTerm() : this;
}

// Adds the terms' own lengths to the header and the compound part. Two object keys under an And
// key give 13 + 6 + 13 + 13 = 45.
int32_t COrbComplexKeyBase::getFileLength(const COrbFormat* format) const {
  int32_t length = COrbKey::getFileLength(format) + kCompoundLength;
  for (COrbKey* term = fFirst.getObject(); term != nullptr; term = term->getNext())
    length += term->getFileLength(format);
  return length;
}

// Detaches the term from any chain it was in, then walks to the link that will own it. The local
// hold keeps the term alive meanwhile, and for a fresh clone it is the first use.
void COrbComplexKeyBase::addTerm(COrbKey* term, int32_t offset) {
  TOrbSwizzler<COrbKey> hold(term);
  term->nextRef().clear();
  TOrbSwizzler<COrbKey>* link = &fFirst;
  if (offset < 0 || offset > fTermCount) offset = fTermCount;
  for (int32_t i = 0; i < offset; ++i) link = &link->getObject()->nextRef();
  // The new term must refer to the rest of the chain before the link lets go of it. Inserting X at
  // 1 in A, B first makes X own B, then A own X; the other way round B could lose its last use.
  term->nextRef() = *link;
  link->assign(term);
  ++fTermCount;
}

COrbKey* COrbComplexKeyBase::getTermAtOffset(int32_t offset) const {
  COrbKey* term = fFirst.getObject();
  for (int32_t i = 0; i < offset && term != nullptr; ++i) term = term->getNext();
  return term;
}

COrbKey* COrbComplexKeyBase::getTerm(uint32_t tag) const {
  for (COrbKey* term = fFirst.getObject(); term != nullptr; term = term->getNext())
    if (term->getTag() == tag) return term;
  return nullptr;
}

void COrbComplexKeyBase::removeTermAtOffset(int32_t offset) {
  if (offset < 0 || offset >= fTermCount) return;
  TOrbSwizzler<COrbKey>* link = &fFirst;
  for (int32_t i = 0; i < offset; ++i) link = &link->getObject()->nextRef();
  // Holds the removed term while the link moves on to its successor. The term is destroyed on
  // return unless someone else, such as swapTerms, still holds it.
  TOrbSwizzler<COrbKey> term(link->getObject());
  *link = term->nextRef();
  term->nextRef().clear();
  --fTermCount;
}

// Both terms are looked up and held before anything is removed, so an offset beyond the chain
// changes nothing. Removing the higher offset first keeps the lower one valid, and inserting the
// lower first makes the higher one right again. Swapping 0 and 2 in A, B, C, D gives A, B, D, then
// B, D, then C, B, D, then C, B, A, D.
void COrbComplexKeyBase::swapTerms(int32_t a, int32_t b) {
  if (a == b) return;
  if (a > b) std::swap(a, b);
  TOrbSwizzler<COrbKey> termA(getTermAtOffset(a));
  TOrbSwizzler<COrbKey> termB(getTermAtOffset(b));
  if (!termA || !termB) return;
  removeTermAtOffset(b);
  removeTermAtOffset(a);
  addTerm(termB, a);
  addTerm(termA, b);
}

void COrbComplexKeyBase::writeTerms(COrbStream* stream, uint32_t listTag) const {
  stream->openList(listTag);
  for (COrbKey* term = fFirst.getObject(); term != nullptr; term = term->getNext())
    term->writeObject(stream, kOrbSystemTag);
  stream->closeList();
  stream->writeBoolean(canOptimize(), kOrbSystemTag);
}

// Replaces the terms the key has. A body that starts with a list holds one record per item; any
// other body is a single term's record, so count stays 1. Under the system tag the terms are read
// at the stream's current place, and no list is opened or closed here. The optimize flag follows
// the terms, in the order writeTerms stores them.
void COrbComplexKeyBase::readObject(COrbStream* stream, uint32_t tag, int32_t op,
                                    uint32_t listTag) {
  COrbKey::readObject(stream, tag, op, listTag);
  OrbReleaseKeyChain(fFirst);
  fTermCount = 0;
  const bool inList = listTag == kOrbSystemTag;
  const uint32_t next = inList ? stream->getCurrentTag() : stream->getKeyTag(listTag);
  int32_t count = 1;
  if (next == kOrbListTag) {
    if (!inList) stream->openList(listTag);
    count = stream->countItems();
    stream->firstItem();
  }
  for (int32_t i = 0; i < count; ++i) {
    TOrbSwizzler<COrbKey> term;
    ReadKey(stream, term, kOrbSystemTag);
    addTerm(term, -1);
    stream->nextItem();
  }
  if (next == kOrbListTag && !inList) stream->closeList();
  setOptimize(stream->readBoolean(kOrbSystemTag));
}

COrbAndKey::COrbAndKey() { setTag(kOrbAndKeyClassID); }

void COrbAndKey::writeObject(COrbStream* stream, uint32_t listTag) const {
  stream->openLogical(kOrbAndKeyClassID, 0);
  writeTerms(stream, listTag);
  stream->closeLogical();
}

// Stops at the first term that does not match, and that term's code becomes the relation. With a
// concat count of 2, a first term answering 2 and a second answering 1 give position 1. With a
// count of 0, taken as 1, the position stays 2 although the match code is 1. Without terms the
// relation stays 2 and position is not written.
int32_t COrbAndKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  const int32_t concat = fConcatCount != 0 ? fConcatCount : 1;
  int32_t relation = 2;
  int32_t i = 0;
  for (COrbKey* term = getTermAtOffset(0); term != nullptr; term = term->getNext(), ++i) {
    int32_t where = 0;
    relation = term->compare(target, index, where);
    if (i < concat) position = where;
    if (relation != 2) break;
  }
  return OrbCompareOperation(getOperator(), relation);
}

namespace {

// The value term of a typed leaf's key, when it is a key of exactly one of the
// types P (told by the address of its type's record, as point lookups tell them):
// its value and operator, and the copies whose bytes it reads directly.
template <class... P>
bool AimValueTerm(const COrbKey* term, COrbEntryKey& aimed) {
  const std::type_info* type = &typeid(*term);
  const auto aim = [&](auto policy) {
    using Policy = decltype(policy);
    using Value = typename Policy::Value;
    static_assert(sizeof(Value) <= sizeof aimed.bytes && std::is_trivially_copyable_v<Value>);
    if (type != &typeid(TOrbTypeKey<Policy>)) return false;
    const Value value = static_cast<const TOrbTypeKey<Policy>*>(term)->value();
    std::memcpy(aimed.bytes, &value, sizeof value);
    aimed.native = &TOrbNode<Policy>::AnswerFromCopy;
    aimed.compareCopy = &OrbCompareEntryCopy<Policy>;
    return true;
  };
  // Tries the types in order and stops at the first that fits. Only a fitting type writes to
  // aimed, so it is unchanged when none does.
  return (aim(P{}) || ...);
}

}  // namespace

// Exact types are required because a subclass may compare differently: a range key also has two
// terms but must not pass. Every test comes before the first write, so aimed is untouched when the
// answer is false.
bool COrbAndKey::aimEntryKey(COrbEntryKey& aimed) const {
  if (&typeid(*this) != &typeid(COrbAndKey) || getTermCount() != 2) return false;
  const COrbKey* valueTerm = getTermAtOffset(0);
  const COrbKey* idTerm = valueTerm != nullptr ? valueTerm->getNext() : nullptr;
  if (idTerm == nullptr || idTerm->getNext() != nullptr || &typeid(*idTerm) != &typeid(COrbIDKey)) return false;
  if (!AimValueTerm<POrbBooleanType, POrbShortType, POrbULongType, POrbLongType, POrbFloatType, POrbDoubleType>(
          valueTerm, aimed))
    return false;
  aimed.value = {valueTerm->getTag(), valueTerm->getOperator(), valueTerm->isMatchingAll()};
  aimed.id = {idTerm->getTag(), idTerm->getOperator(), idTerm->isMatchingAll()};
  aimed.idValue = static_cast<const COrbIDKey*>(idTerm)->value();
  aimed.op = getOperator();
  // Zero counts as one here as in compare; the two must agree, or the aimed form would give
  // another position than the key itself.
  aimed.concat = fConcatCount != 0 ? fConcatCount : 1;
  const uint32_t indexTag = COrbMetaClassBase::GetSysTag();
  // The tags must also differ from each other, since otherwise one tag would name both the value
  // and the identity.
  aimed.direct = aimed.value.tag == indexTag && aimed.id.tag == kOrbIdentityTag && indexTag != kOrbIdentityTag;
  return true;
}

// Overwrites the operators of the keys passed in. For bounds 10 and 20, a target of 5 fails the
// lower term with 1, 25 passes it and fails the upper with 4, and 15 passes both and answers 2.
COrbRangeKey::COrbRangeKey(COrbKey* lower, COrbKey* upper) {
  setTag(kOrbRangeKeyClassID);
  if (lower != nullptr) {
    lower->setOperator(kOrbOpGreaterEqual);
    addTerm(lower, -1);
  }
  if (upper != nullptr) {
    upper->setOperator(kOrbOpLessEqual);
    addTerm(upper, -1);
  }
}

void COrbRangeKey::writeObject(COrbStream* stream, uint32_t listTag) const {
  stream->openLogical(kOrbRangeKeyClassID, 0);
  writeTerms(stream, listTag);
  stream->closeLogical();
}

COrbOrKey::COrbOrKey() { setTag(kOrbOrKeyClassID); }

void COrbOrKey::writeObject(COrbStream* stream, uint32_t listTag) const {
  stream->openLogical(kOrbOrKeyClassID, 0);
  writeTerms(stream, listTag);
  stream->closeLogical();
}

// Stops at the first term that matches. The position still comes from the first term, so it can be
// 1 while the match code is 2 from a later term. If no term matches, the last term's code is the
// relation; without terms it is 0, which no operator accepts.
int32_t COrbOrKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  int32_t relation = 0;
  bool first = true;
  for (COrbKey* term = getTermAtOffset(0); term != nullptr; term = term->getNext()) {
    int32_t where = 0;
    relation = term->compare(target, index, where);
    if (first) position = where;
    first = false;
    if (relation == 2) break;
  }
  return OrbCompareOperation(getOperator(), relation);
}

namespace {
// Codes 0 and 2 name no side and pass unchanged.
constexpr int32_t Mirror(int32_t code) { return code == 1 ? 4 : code == 4 ? 1 : code; }
}  // namespace

COrbReverseKey::COrbReverseKey() { setTag(kOrbReverseKeyClassID); }

COrbReverseKey::COrbReverseKey(const COrbReverseKey& other) : COrbKey(other) {
  // The inner key is cloned, not shared, because setTag on one reverse key also changes the tag of
  // its inner key.
  if (other.fInner) fInner.assign(other.fInner->clone());
}

COrbReverseKey::~COrbReverseKey() { OrbReleaseKeyChain(fInner); }

void COrbReverseKey::setTag(uint32_t tag) {
  COrbKey::setTag(tag);
  if (fInner) fInner->setTag(tag);
}

const void* COrbReverseKey::getValuePtr(uint16_t dataType) const {
  return fInner ? fInner->getValuePtr(dataType) : nullptr;
}

int32_t COrbReverseKey::getFileLength(const COrbFormat* format) const {
  return kHeaderLength + (fInner ? fInner->getFileLength(format) : 0) + kCompoundLength;
}

// The operator and tag from the record header are stored first, but setKey then replaces them with
// those of the inner key.
void COrbReverseKey::readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) {
  COrbKey::readObject(stream, tag, op, listTag);
  TOrbSwizzler<COrbKey> inner;
  ReadKey(stream, inner, kOrbSystemTag);
  setKey(inner);
}

void COrbReverseKey::writeObject(COrbStream* stream, uint32_t listTag) const {
  stream->openLogical(kOrbReverseKeyClassID, 0);
  stream->openList(listTag);
  if (fInner) fInner->writeObject(stream, kOrbSystemTag);
  stream->closeList();
  stream->closeLogical();
}

// The reverse key's own operator is not applied, because the inner key has already applied its
// own: an inner 4 becomes 1. Without an inner key the answer is 0 and position is not written.
int32_t COrbReverseKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  if (!fInner) return 0;
  int32_t inner = 0;
  const int32_t match = fInner->compare(target, index, inner);
  position = Mirror(inner);
  return Mirror(match);
}

void COrbReverseKey::setKey(COrbKey* inner) {
  fInner.assign(inner);
  if (inner == nullptr) return;
  constexpr uint8_t kCopied = kOrbKeyMatchAll | kOrbKeyCaseSensitive | kOrbKeyCaseConcerned;
  // Only the three low bits come from the inner key. Own flags 0x0A and inner flags 0x21 give 0x08
  // | 0x01 = 0x09, so the inner optimize bit is not taken over.
  setFlags(uint8_t((getFlags() & ~kCopied) | (inner->getFlags() & kCopied)));
  setOperator(inner->getOperator());
  setTag(inner->getTag());
}
