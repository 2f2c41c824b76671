/*
 * Treats a record as a linked chain of members and carries out operations on it by asking the
 * members in chain order, handing them the record's shifted data. The record owns that chain and
 * deletes it. Two further lists thread through members: the complex ones, which validate links,
 * and the valued ones, which findValued gathers as tags are looked up. Whether the record is
 * plain, and its layouts, are worked out on first use and kept, so a change to the chain has to be
 * followed by forgetPlain.
 */
#include "objectdb/schema/OrbRecordMember.h"

#include <cstring>
#include <memory>
#include <typeinfo>

#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbString.h"

// The new member goes behind the last link. One that is already in this chain must not be added
// again: the link would close a loop and getLastComplex would not end.
COrbComplexMember* COrbComplexMember::addComplexMember(COrbComplexMember* member) {
  getLastComplex()->fNextComplex = member;
  return member;
}

COrbComplexMember* COrbComplexMember::getLastComplex() {
  COrbComplexMember* last = this;
  while (last->fNextComplex != nullptr) last = last->fNextComplex;
  return last;
}

COrbRecordMember::COrbRecordMember(COrbMember* members, uint32_t tag, const char* name)
    : COrbComplexMember(0, tag, name), fEmbedded(members) {}

COrbRecordMember::~COrbRecordMember() {
  COrbMember* member = fEmbedded;
  fEmbedded = nullptr;
  // The next member is read and the link cut before the delete, so each member goes without its
  // successors and the walk does not touch freed memory.
  while (member != nullptr) {
    COrbMember* next = member->getNext();
    member->setNext(nullptr);
    delete member;
    member = next;
  }
}

uint16_t COrbRecordMember::getDataType() const {
  // The data type is the upper half of the tag: 0x00120034 gives 0x0012. Tag 0xC0 would give 0
  // that way and is answered as a pointer instead.
  return getTag() == 0xC0 ? kOrbPointerDataType : uint16_t(getTag() >> 16);
}

int32_t COrbRecordMember::getFileLength(const void* data, const COrbFormat* format) const {
  int32_t length = 0;
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    length += m->getFileLength(shifted(data), format);
  return length;
}

void COrbRecordMember::resetValue(void* data, COrbParent* parent) {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) m->resetValue(shifted(data), parent);
}

bool COrbRecordMember::commit(const void* data, COrbContainerStream* stream, bool force,
                              bool compact, bool third) {
  bool wrote = false;
  // The call stands left of the ||, so the members after the first one that wrote are still
  // committed.
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    wrote = m->commit(shifted(data), stream, force, compact, third) || wrote;
  return wrote;
}

void COrbRecordMember::readObject(void* data, COrbStream* stream, COrbPersistBase* object) {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    m->readObject(shifted(data), stream, object);
}

void COrbRecordMember::writeObject(const void* data, COrbStream* stream) {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) m->writeObject(shifted(data), stream);
}

uint32_t COrbRecordMember::doUntil(COrbSwizzler& found, void* data, OrbDoUntilFunction function,
                                   void* cookie, bool flag, int32_t count) {
  // A member may set found and still answer 0, so either ends the walk and a caller has to look at
  // both, as COrbPersistBase::doUntil does. Without this clear, a reference left from before would
  // end the walk at the first member.
  found.clear();
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) {
    const uint32_t result = m->doUntil(found, shifted(data), function, cookie, flag, count);
    if (result != 0 || found.isSet()) return result;
  }
  return 0;
}

bool COrbRecordMember::orphanAll(void* data, COrbPersistBase* object, bool reset) {
  // One refusal makes the answer false but does not stop the walk: the remaining members are still
  // orphaned.
  bool all = true;
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    all = m->orphanAll(shifted(data), object, reset) && all;
  return all;
}

void COrbRecordMember::add(void* data, COrbDatabase* database, COrbPersistBase* object) {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) m->add(shifted(data), database, object);
}

void COrbRecordMember::fill(void* data, COrbParent* parent, const COrbPersistBase* source) {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) m->fill(shifted(data), parent, source);
}

void COrbRecordMember::remove(void* data, COrbPersistBase* object, COrbDatabase* database) {
  // The members' own removal comes first; then the relatives are orphaned with reset on, unless
  // the relative tag is the system tag.
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    m->remove(shifted(data), object, database);
  if (getRelativeTag() != kOrbSystemTag) orphanAll(data, object, true);
}

bool COrbRecordMember::revert(void* data) {
  bool all = true;
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) all = m->revert(shifted(data)) && all;
  return all;
}

void COrbRecordMember::update(void* data, COrbParent* parent, const COrbPersistBase* source) {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    m->update(shifted(data), parent, source);
}

void COrbRecordMember::convert(void* data, COrbFormat* from, COrbFormat* to) {
  // A member without a valid offset has no value in the object to convert.
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    if (m->validOffset()) m->convert(shifted(data), from, to);
}

bool COrbRecordMember::purge(const void* data, int32_t* amount) const {
  // Plain members purge nothing: only the amount's end could refuse.
  if (isPlain()) return fEmbedded == nullptr || amount == nullptr || *amount != 0;
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) {
    // The amount is tested after each member, the last one included, so false can also mean that
    // it ran out just as the chain was done. An amount of 0 on entry still lets the first member
    // purge.
    if (!m->purge(shifted(data), amount)) return false;
    if (amount != nullptr && *amount == 0) return false;
  }
  return true;
}

void COrbRecordMember::dropReferenceTargets(const void* data) const {
  // The cast relies on the data type test before it; members of other types are left alone.
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    if (m->validOffset() && m->getDataType() == kOrbIDSwizzlerDataType)
      static_cast<COrbIDSwizzler*>(m->getValuePtr(shifted(data), kOrbIDSwizzlerType))->dropTarget();
}

COrbMember* COrbRecordMember::getMemberByOffset(int32_t offset) const {
  // The qualified name calls the base class's search even if the first member's class has its own
  // version.
  return fEmbedded != nullptr ? fEmbedded->COrbMember::getMemberByOffset(offset) : nullptr;
}

void COrbRecordMember::lockAll(const void* data) {
  // Without complex members the chain is not walked at all; with one, each embedded member gets
  // the call, not just the complex ones.
  if (getComplexMembers() == nullptr) return;
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) m->lock(shifted(data));
}

void COrbRecordMember::unlockAll(const void* data) {
  if (getComplexMembers() == nullptr) return;
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) m->unlock(shifted(data));
}

// Puts members in front of the record's own: X, Y joined to a record of A, B gives X, Y, A, B. The
// record takes the members over and will delete them. Without a record a new one is made around
// them, empty when members is null too.
COrbRecordMember* COrbRecordMember::JoinMembers(COrbMember* members, COrbRecordMember* record) {
  if (record == nullptr) return new COrbRecordMember(members, kOrbSystemTag, nullptr);
  if (members != nullptr) {
    members->getLast()->setNext(record->fEmbedded);
    record->fEmbedded = members;
    record->forgetPlain();
  }
  return record;
}

// The first member that declines discards the steps gathered so far. An empty chain gives a layout
// of length 0, not null, and so counts as plain.
std::unique_ptr<COrbPlainLayout> COrbRecordMember::makePlainLayout(const COrbPlainLayout::Form& form) const {
  auto layout = std::make_unique<COrbPlainLayout>();
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    if (!m->addPlainStep(*layout, form)) return nullptr;
  return layout;
}

bool COrbRecordMember::isPlain() const {
  // Whether a member is plain does not depend on the form.
  if (fPlain < 0) {
    // fPlain is -1 until this has run, then 0 or 1.
    fPlain = makePlainLayout(COrbPlainLayout::Form{true, false}) != nullptr ? 1 : 0;
    // A subclass may read its record in its own way, so only an exact COrbRecordMember hands out
    // layouts. A plain subclass still takes the short path in purge.
    fReadsPlain = fPlain == 1 && typeid(*this) == typeid(COrbRecordMember);
  }
  return fPlain == 1;
}

const COrbPlainLayout* COrbRecordMember::getPlainLayout(const COrbFormat* format) const {
  if (fPlain < 0) isPlain();
  if (!fReadsPlain) return nullptr;
  const COrbPlainLayout::Form form = COrbPlainLayout::FormOf(format);
  // One slot per form: versions count 1 and wide marks 2, so a null format, with versions and
  // narrow marks, uses slot 1, and a format with both uses slot 3.
  std::unique_ptr<COrbPlainLayout>& layout = fLayouts[(form.versions ? 1 : 0) + (form.wideMarks ? 2 : 0)];
  if (!layout) layout = makePlainLayout(form);
  return layout.get();
}

const COrbPlainLayout* COrbRecordMember::getWordLayout(const COrbFormat* format) const {
  const COrbPlainLayout* layout = getPlainLayout(format);
  return layout != nullptr && layout->isAllWords() ? layout : nullptr;
}

// Destroys the layouts, so a pointer from getPlainLayout or getWordLayout must not be kept across
// a change of the chain.
void COrbRecordMember::forgetPlain() {
  fPlain = -1;
  fReadsPlain = false;
  for (std::unique_ptr<COrbPlainLayout>& layout : fLayouts) layout.reset();
}

// For a chain that no record owns; a record deletes its own members, and a second delete would
// follow.
void OrbDeleteMemberChain(COrbMember* first) {
  while (first != nullptr) {
    COrbMember* next = first->getNext();
    first->setNext(nullptr);
    delete first;
    first = next;
  }
}

void COrbRecordMember::validate() {
  forgetPlain();
  // Appends to the complex chain without emptying it, so running this twice over the same members
  // would link them in again.
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext())
    if (COrbComplexMember* complex = m->getComplex()) addComplexMember(complex);
}

bool COrbRecordMember::setMemberFormat(uint32_t tag, uint32_t lowUser, uint32_t highUser,
                                       uint32_t lowEngine, uint32_t highEngine) {
  COrbMember* before = nullptr;
  COrbMember* member = fEmbedded;
  while (member != nullptr && member->getTag() != tag) {
    before = member;
    member = member->getNext();
  }
  // A tag that no member has is no failure: there is nothing to wrap.
  if (member == nullptr) return true;
  COrbMember* next = member->getNext();
  // The member is cut out before wrapping so that the wrapper gets it alone. With A, B, C and the
  // tag of B, the chain ends as A, wrapper of B, C.
  member->setNext(nullptr);
  std::unique_ptr<COrbFormatMember> wrapper;
  try {
    wrapper = std::make_unique<COrbFormatMember>(member, lowUser, highUser, lowEngine, highEngine);
  } catch (...) {
    // The member before still points here, so restoring this one link makes the chain whole again.
    member->setNext(next);
    throw;
  }
  wrapper->setNext(next);
  // The wrapper stands for the member: a dictionary's member stays the dictionary's.
  if (member->getEngineMarker() == 0) wrapper->markDictionaryMember();
  if (before != nullptr)
    before->setNext(wrapper.get());
  else
    fEmbedded = wrapper.get();
  // The chain owns the wrapper from here on; keeping it in the unique_ptr as well would delete it
  // on return.
  wrapper.release();
  forgetPlain();
  return true;
}

COrbMember* COrbRecordMember::getEmbeddedMemberByTag(uint32_t tag) const {
  return fEmbedded != nullptr ? fEmbedded->getMemberByTag(tag) : nullptr;
}

COrbMember* COrbRecordMember::getEmbeddedMemberByName(const char* name) const {
  return fEmbedded != nullptr ? fEmbedded->getMemberByName(name) : nullptr;
}

uint32_t COrbRecordMember::getEmbeddedTag(uint32_t& index) const {
  for (COrbMember* m = fEmbedded; m != nullptr; m = m->getNext()) {
    if (m->getTag() == kOrbSystemTag) continue;
    // The index is passed by reference, so what one member leaves in it is what the next one
    // receives. Members under the system tag are passed over without seeing it, and a system tag
    // as the answer sends the search on.
    const uint32_t tag = m->getTag(index);
    if (tag != kOrbSystemTag) return tag;
  }
  return kOrbSystemTag;
}

uint16_t COrbRecordMember::getEmbeddedTagDataType(uint32_t tag) const {
  COrbMember* member = getEmbeddedMemberByTag(tag);
  return member != nullptr ? member->getDataType() : kOrbNullDataType;
}

uint8_t COrbRecordMember::getEmbeddedTagType(uint32_t tag) const {
  COrbMember* member = getEmbeddedMemberByTag(tag);
  return member != nullptr ? member->getType() : 0;
}

const char* COrbRecordMember::getEmbeddedTagName(uint32_t tag) const {
  COrbMember* member = getEmbeddedMemberByTag(tag);
  return member != nullptr ? member->getName() : nullptr;
}

bool COrbRecordMember::getEmbeddedTagName(uint32_t tag, COrbString& name) const {
  COrbMember* member = getEmbeddedMemberByTag(tag);
  if (member == nullptr) return false;
  const char* text = member->getName() != nullptr ? member->getName() : "";
  const size_t length = std::strlen(text);
  // The length is capped before it is narrowed to a byte: 300 would otherwise wrap to 44.
  COrbString::ConcatStrings(name.data(), uint8_t(name.length()), text,
                            uint8_t(length > 255 ? 255 : length));
  return true;
}

bool COrbRecordMember::removeEmbeddedMemberByTag(uint32_t tag) {
  COrbMember* before = nullptr;
  for (COrbMember* m = fEmbedded; m != nullptr; before = m, m = m->getNext()) {
    if (m->getTag() != tag) continue;
    if (before != nullptr)
      before->setNext(m->getNext());
    else
      fEmbedded = m->getNext();
    // The valued list may still reach the member.
    COrbMember* previous = nullptr;
    for (COrbMember* v = fValued; v != nullptr; previous = v, v = v->getNextValued()) {
      if (v != m) continue;
      if (previous != nullptr)
        previous->setNextValued(v->getNextValued());
      else
        fValued = v->getNextValued();
      break;
    }
    m->setNext(nullptr);
    delete m;
    forgetPlain();
    // Only the first match goes. Returning at once also keeps the loop from stepping on through
    // the deleted member.
    return true;
  }
  return false;
}

COrbMember* COrbRecordMember::getValuedMemberByTag(uint32_t tag) const {
  for (COrbMember* m = fValued; m != nullptr; m = m->getNextValued())
    if (m->getTag() == tag) return m;
  return nullptr;
}

// Tries the short list of members already asked for, then searches the chain and puts the find at
// the front: asking for A and then B leaves B, A. The list shares its members with the chain,
// which is why removal has to unlink them from both.
COrbMember* COrbRecordMember::findValued(uint32_t tag) const {
  if (COrbMember* member = getValuedMemberByTag(tag)) return member;
  COrbMember* member = getEmbeddedMemberByTag(tag);
  if (member == nullptr) return nullptr;
  if (fValued != nullptr) member->setNextValued(fValued);
  fValued = member;
  return member;
}

bool COrbRecordMember::getEmbeddedValue(const void* data, uint32_t tag, uint8_t type,
                                        void* out) const {
  COrbMember* member = findValued(tag);
  // False means either that no member has the tag or that the member did not give the value as
  // this type.
  return member != nullptr && member->getValue(shifted(data), type, out);
}

// Takes no write gate itself and does no unindexing, which the tag setters of COrbPersistBase are
// there to provide for stored objects.
bool COrbRecordMember::setEmbeddedValue(void* data, uint32_t tag, uint8_t type, const void* value) {
  COrbMember* member = findValued(tag);
  return member != nullptr && member->setValue(shifted(data), type, value);
}
