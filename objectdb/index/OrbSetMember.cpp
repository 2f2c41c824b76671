/*
 * Connects set-valued fields and computed relations to the operations an object runs on its
 * members. The stored kind passes each call to the set found in the object and keeps a default set
 * that supplies the description for resets and default values. The computed kind holds no data: it
 * builds a key from the owner's value, queries the database for the objects that refer back, and
 * adopts or orphans by changing those objects. Its counting, use keeping and emptying all start
 * from one collected list of related objects.
 */
#include "objectdb/index/OrbSetMember.h"

#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbType.h"

// ---- COrbSetMember

COrbSetMember::COrbSetMember(int32_t offset, uint32_t tag, const char* name)
    : COrbComplexMember(offset, tag, name),
      fDefault(nullptr, kOrbPersistClassID, 0, static_cast<const COrbOrder*>(nullptr), false, false, true) {}

// For the set type, out must already be a constructed set, because update is called on it.
bool COrbSetMember::getDefaultValue(uint8_t type, void* out) const {
  auto& defaults = const_cast<EOrbSet&>(fDefault);
  if (type == OrbDataTypeBase(kOrbSetDataType)) {
    static_cast<EOrbSet*>(out)->update(&defaults);
    return true;
  }
  return COrbType::Convert(OrbDataTypeBase(kOrbSetDataType), &defaults, type, out) != 0;
}

// The default follows the relation, so that sets filled by getDefaultValue or resetValue get this
// member class and sort tag.
void COrbSetMember::setRelativeInfo(uint32_t sortTag, int32_t classID, bool deep) {
  COrbMember::setRelativeInfo(sortTag, classID, deep);
  fDefault.setObjClassID(classID);
  fDefault.setSortTag(sortTag);
}

int32_t COrbSetMember::getFileLength(const void* data, const COrbFormat* format) const {
  return validOffset() ? set(data).getFileLength(format) : fDefault.getFileLength(format);
}

// The caller gets a pointer to the live field whatever type it asks for, so a change made through
// it changes the object.
bool COrbSetMember::getValue(const void* data, uint8_t, void* out) const {
  *static_cast<EOrbSet**>(out) = &set(data);
  return true;
}

void COrbSetMember::resetValue(void* data, COrbParent* parent) {
  EOrbSet& field = set(data);
  // Only a persistent object can be a container; with another parent, or none, the set is left
  // without one.
  field.setContainer(parent != nullptr && parent->isPersistObject() ? static_cast<COrbPersistBase*>(parent)
                                                                      : nullptr);
  field.reallyUpdate(&fDefault, true);
}

bool COrbSetMember::setValue(void* data, uint8_t, const void* value) {
  if (value == nullptr) return false;
  set(data).update(static_cast<EOrbSet*>(const_cast<void*>(value)));
  return true;
}

bool COrbSetMember::commit(const void* data, COrbContainerStream* stream, bool force, bool compact,
                           bool deep) {
  return set(data).commit(stream, force, compact, deep);
}

void COrbSetMember::readObject(void* data, COrbStream* stream, COrbPersistBase* object) {
  if (validOffset()) {
    set(data).readObject(stream, getTag());
    return;
  }
  // The stream still carries a set for a member without a field. Reading it into a throwaway set
  // moves the stream past those bytes, so the next member starts at the right place.
  EOrbSet placeholder(object, kOrbPersistClassID, 0, static_cast<const COrbOrder*>(nullptr), false, false, true);
  placeholder.readObject(stream, getTag());
}

void COrbSetMember::writeObject(const void* data, COrbStream* stream) {
  if (validOffset()) {
    set(data).writeObject(stream, getTag());
    return;
  }
  // An empty set is written in place of the missing field, which gives readObject something to
  // consume.
  EOrbSet placeholder(nullptr, kOrbPersistClassID, 0, static_cast<const COrbOrder*>(nullptr), false, false, true);
  placeholder.writeObject(stream, getTag());
}

bool COrbSetMember::adopt(void* data, COrbPersistBase* relative, COrbPersistBase*) {
  return relative != nullptr && set(data).addToSet(relative);
}

void COrbSetMember::getIterator(TOrbSwizzler<COrbIterator>& out, const void* data, const COrbPersistBase*,
                                const COrbSelect* selection, bool forward, int32_t lockMode) const {
  out.clear();
  EOrbSet& field = set(data);
  COrbKey* key = selection != nullptr ? selection->getKey() : nullptr;
  // Without a selection, or when the set's own order covers the one asked for, the tree can be
  // walked as it stands. Only the selection's key and order are looked at here, not its class.
  if (selection == nullptr || selection->getOrder().getCount() == 0 ||
      field.getOrder().isSuperSet(selection->getOrder())) {
    field.getIterator(out, key, forward, lockMode);
    return;
  }
  // Another order: the members are sorted again by a temporary query.
  TOrbSwizzler<COrbIterator> members;
  // The source walk runs forward in either case; the direction asked for is given to the sorting
  // query instead.
  field.getIterator(members, key, true, lockMode);
  OrbSortByQuery(out, field.getTargetDatabase(), *selection, members, true, forward, lockMode);
}

void COrbSetMember::getRelative(COrbSwizzler& out, const void* data, COrbPersistBase*) const {
  // The iterator is reset on construction and stands on the first entry. currentObject skips
  // members whose objects are gone, so the result is the first member that loads, or null.
  TOrbSwizzler<COrbSetIterator> iterator(new COrbSetIterator(&set(data), nullptr, true, -1, true));
  TOrbSwizzler<COrbPersistBase> first;
  iterator->currentObject(first);
  out.assign(first.getObject());
}

// With a relative the result is that of deleteFromSet; emptying the whole set returns true.
bool COrbSetMember::orphan(void* data, COrbPersistBase*, COrbPersistBase* relative, bool) {
  if (relative != nullptr) return set(data).deleteFromSet(relative);
  set(data).removeSet(nullptr, true, ownsRelative());
  return true;
}

void COrbSetMember::add(void* data, COrbDatabase* database, COrbPersistBase*) { set(data).add(database); }

void COrbSetMember::remove(void* data, COrbPersistBase* object, COrbDatabase* database) {
  set(data).remove(database);
  if (getRelativeTag() != kOrbSystemTag) orphanAll(data, object, true);
}

bool COrbSetMember::revert(void* data) {
  set(data).revert();
  return true;
}

void COrbSetMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  // source is an object, not a set: the field is found in it the same way as in data, so both must
  // have the same layout. A null source leaves the set unchanged.
  if (source == nullptr) return;
  set(data).update(&set(source));
}

void COrbSetMember::convert(void* data, COrbFormat* from, COrbFormat* to) { set(data).convert(from, to); }

bool COrbSetMember::purge(const void* data, int32_t* amount) const { return set(data).purge(amount); }

void COrbSetMember::lock(const void* data) {
  if (getOffset() == 0) return;
  // The former lock state is kept in this member, not in the object, so unlock must follow for the
  // same object before another one is locked through it.
  fSavedLock = set(data).setLocked(true);
}

void COrbSetMember::unlock(const void* data) {
  if (getOffset() == 0) return;
  set(data).setLocked(fSavedLock);
}

// The member class is read at this moment, so setRelativeInfo must have run before objects are
// constructed.
void COrbSetMember::construct(const void* data, COrbPersistBase* object) {
  set(data).bind(object, getTag(), getRelativeClassID());
}

// ---- COrbPseudoSetMember

COrbPseudoSetMember::COrbPseudoSetMember(uint32_t tag, const char* name, uint32_t relativeTag,
                                         uint32_t reflectionTag, int32_t relativeClassID, bool relativeDeeply)
    : COrbMember(0, tag, name) {
  // There is no field, so the base gets offset 0, and the methods below work from the owner object
  // rather than from the data pointer.
  setRelativeInfo(relativeTag, relativeClassID, relativeDeeply);
  setReflectionTag(reflectionTag);
}

// If the relative refers to A and is adopted by B, A is first told to orphan it, and then the
// relative's own reference adopts B. The order matters, because A can be reached only through the
// old reference. If it already refers to B, just the last step runs.
bool COrbPseudoSetMember::adopt(void*, COrbPersistBase* relative, COrbPersistBase* owner) {
  if (relative == nullptr || owner == nullptr) return false;
  COrbPersistBase* holder = nullptr;
  COrbMember* reference = relative->getMemberInfoByTag(getRelativeTag(), holder);
  if (reference == nullptr) return false;
  const uint8_t type = reference->getType();
  // A reference that still has its default value names no former owner, so nothing is loaded. The
  // comparison uses holder, which the lookup filled in along with the member.
  if (reference->isDifferentValue(holder, type, reference->getDefaultValuePtr())) {
    COrbSwizzler former;
    relative->getRelative(former, getRelativeTag());
    auto* formerOwner = static_cast<COrbPersistBase*>(former.getObject());
    if (formerOwner != nullptr && formerOwner != owner) formerOwner->orphan(getTag(), relative, false);
  }
  return relative->adopt(getRelativeTag(), owner);
}

void COrbPseudoSetMember::getRelative(COrbSwizzler& out, const void*, COrbPersistBase* object) const {
  out.clear();
  COrbDatabase* database = object != nullptr ? object->getDatabase() : nullptr;
  if (database == nullptr) return;
  // kOrbPersistClassID as the relative class stands for the owner's own class, as it does in
  // getIterator.
  const int32_t classID = getRelativeClassID() == kOrbPersistClassID ? object->getClassID() : getRelativeClassID();
  const uint8_t base = COrbMetaClassBase::GetTagType(classID, getRelativeTag());
  if (base == 0) return;
  uint8_t type = 0;
  const void* value = object->getValueInfo(getRelativeTag(), type);
  // The key below is typed after the related class's member, so an owner value of another type
  // cannot be used and the result stays empty.
  if (value == nullptr || type != base) return;
  TOrbSwizzler<COrbKey> key;
  if (COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(base), getReflectionTag(), value, kOrbOpEqual) == 0 || !key)
    return;
  database->findObject(out, classID, isRelativeDeeply(), key, -1);
}

namespace {

// The key that picks the objects whose member `related` refers to the owner, or
// null when none can be made.
TOrbSwizzler<COrbKey> RelationKey(const COrbMember& related, uint32_t relativeTag, COrbPersistBase* owner) {
  TOrbSwizzler<COrbKey> key;
  if (related.getType() == 0) return key;
  // When the other side is a computed set too, it has no value to compare. The key is then a
  // set-typed one on that member's relative tag, with no value.
  if (related.getDataType() == kOrbPseudoSetDataType) {
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(OrbDataTypeBase(kOrbSetDataType)), related.getRelativeTag(),
                              nullptr, kOrbOpEqual);
    return key;
  }
  key.assign(related.getKey());
  if (!key) return key;
  uint8_t type = 0;
  // The value comes from the owner, under the tag by which the related member identifies it. If
  // that value is 42, the finished key selects objects whose relativeTag member equals 42. A
  // missing value, or one the key refuses, gives a null key.
  const void* value = owner->getValueInfo(related.getRelativeTag(), type);
  if (value == nullptr || key->setValue(type, value) == 0) {
    key.clear();
    return key;
  }
  key->setTag(relativeTag);
  key->setOperator(kOrbOpEqual);
  return key;
}

}  // namespace

void COrbPseudoSetMember::getIterator(TOrbSwizzler<COrbIterator>& out, const void*, const COrbPersistBase* object,
                                      const COrbSelect* selection, bool forward, int32_t lockMode) const {
  out.clear();
  auto* owner = const_cast<COrbPersistBase*>(object);
  auto* database = owner != nullptr ? dynamic_cast<COrbDatabaseBase*>(owner->getDatabase()) : nullptr;
  // For an owner outside a database out stays empty, which relatives takes as no related objects.
  if (database == nullptr) return;
  // The selection is const and its key may have to be joined with the relation, so its class,
  // depth and order are copied into a local one.
  COrbSelect select(COrbSelect::kRootClassID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
  if (selection != nullptr) {
    select.setClassID(selection->getClassID());
    select.setDeep(selection->isDeep());
    select.getOrder() = selection->getOrder();
  }
  const int32_t classID = getRelativeClassID() == kOrbPersistClassID ? owner->getClassID() : getRelativeClassID();
  COrbMember* related = COrbMetaClassBase::GetMember(classID, getRelativeTag());
  TOrbSwizzler<COrbKey> relation;
  if (related != nullptr) relation = RelationKey(*related, getRelativeTag(), owner);
  COrbKey* given = selection != nullptr ? selection->getKey() : nullptr;
  if (given != nullptr && relation) {
    // The terms are chained, so the caller's key joins as a copy.
    TOrbSwizzler<COrbKey> both(new COrbAndKey);
    static_cast<COrbAndKey*>(both.getObject())->addTerm(given->clone(), -1);
    static_cast<COrbAndKey*>(both.getObject())->addTerm(relation.getObject(), -1);
    select.setKey(both);
  } else {
    select.setKey(relation ? relation.getObject() : given);
  }
  TOrbSwizzler<COrbIteratorBase> iterator;
  database->getIterator(iterator, select, forward, lockMode, true);
  out.assign(static_cast<COrbIterator*>(iterator.getObject()));
}

std::vector<TOrbSwizzler<COrbPersistBase>> COrbPseudoSetMember::relatives(const void* data,
                                                                          COrbPersistBase* object) const {
  std::vector<TOrbSwizzler<COrbPersistBase>> found;
  COrbSelect select(getRelativeClassID(), isRelativeDeeply(), nullptr, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbIterator> iterator;
  getIterator(iterator, data, object, &select, true, -1);
  if (!iterator) return found;
  TOrbSwizzler<COrbPersistBase> related;
  // An empty result ends the loop. Each object found is kept in a swizzler, so the list holds its
  // own references while callers change the objects.
  for (iterator->currentObject(related); related; iterator->nextObject(related)) found.push_back(related);
  return found;
}

// Counting loads every related object, so the cost grows with their number.
int32_t COrbPseudoSetMember::getRelativeCount(const void* data, COrbPersistBase* object) const {
  return int32_t(relatives(data, object).size());
}

void COrbPseudoSetMember::add(void* data, COrbDatabase* database, COrbPersistBase* object) {
  // The list is built once, in the loop's initializer. Three related objects give the owner three
  // uses, which orphan takes back one by one when the relation does not own them.
  for (size_t i = relatives(data, object).size(); i > 0; --i) object->addUse(database);
}

bool COrbPseudoSetMember::orphan(void* data, COrbPersistBase* object, COrbPersistBase* relative, bool) {
  if (relative != nullptr) {
    // The link is stored in the relative, so its reference member does the work; the result of
    // that call is not passed on.
    relative->orphan(getRelativeTag(), object, false);
    return true;
  }
  // Collected first: removing a related object changes the index being walked.
  COrbDatabase* database = object->getDatabase();
  for (const TOrbSwizzler<COrbPersistBase>& related : relatives(data, object)) {
    if (database == nullptr) break;
    // Owned objects are removed from the database; otherwise the owner gives up one use for each
    // related object, the counterpart of add.
    if (ownsRelative())
      database->removeObject(related.getObject(), true);
    else
      object->removeUse(database);
  }
  return true;
}

void COrbPseudoSetMember::remove(void* data, COrbPersistBase* object, COrbDatabase*) {
  // There is no stored set to take out first, unlike in COrbSetMember, so removal consists of
  // orphaning alone.
  if (getRelativeTag() != kOrbSystemTag) orphanAll(data, object, true);
}
