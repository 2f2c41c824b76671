/*
 * Selects metaclasses by class ID, kind or hierarchy and walks a table's entries with such keys.
 * getIterator copies the table into a leaf and sets an iterator on it; the keys' compare functions
 * read each entry's metaclass through the "mete" tag and turn the match into a relation for the
 * key's operator. The static functions build a suitable key and choose between a database's own
 * iterator and the global table.
 */
#include "objectdb/schema/OrbMetaKey.h"

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

// The metaclass of entry index of a collection, read under the "mete" tag.
const COrbMetaClassBase* EntryMeta(COrbPersistBase* target, int32_t index) {
  // Null stands for a missing target, a negative index and an unreadable value alike; the keys
  // then treat the entry as having no metaclass.
  if (target == nullptr || index < 0) return nullptr;
  const COrbMetaClassBase* meta = nullptr;
  if (!OrbReadTargetValue(target, index, kOrbMetaTag, kOrbPointerType, &meta)) return nullptr;
  return meta;
}

// Negative IDs are left out unless their top byte is 0xC5, the value of kOrbDynaSignature (197).
bool InDomain(int32_t classID) { return classID >= 0 || (uint32_t(classID) >> 24) == 0xC5; }

}  // namespace

// ---- Keys --------------------------------------------------------------------------

int32_t COrbMetaTableKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  int32_t relation = 0;
  if (isMatchingAll()) {
    relation = 2;
  } else if (const COrbMetaClassBase* meta = EntryMeta(target, index)) {
    const uint32_t id = uint32_t(meta->getID());
    const uint32_t sought = uint32_t(value());
    // Relations are 2 for equal, 4 for an entry above and 1 for one below; 0 remains when there is
    // no metaclass. Seeking 5, entry 0x81000001 gives 4, since both are compared unsigned.
    relation = id == sought ? 2 : id > sought ? 4 : 1;
  }
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}

COrbMetaKey::COrbMetaKey(int32_t id) : fID(id) { setTag(kOrbMetaTag); }

COrbMetaKey::COrbMetaKey(const COrbMetaKey& other)
    : COrbKey(other),
      fMetaFlags(other.fMetaFlags),
      fID(other.fID),
      fType(other.fType),
      fSignature(other.fSignature) {}

bool COrbMetaKey::selects(const COrbMetaClassBase* meta) const {
  if (isMatchingAll()) return true;
  if (meta == nullptr) return false;
  const int32_t classID = meta->getID();
  // An exact ID match comes before the flags, so neither static nor persist can exclude that
  // class.
  if (classID == fID) return true;
  // For a domain class this block gives the final answer, and the signature and type below are not
  // consulted.
  if (isDomainVisible() && InDomain(classID)) {
    if (isStatic()) return false;
    if (isPersist() && !meta->isConcrete()) return false;
    // Without deeply, a nonzero fID does not narrow the choice: each domain class that passed the
    // tests above is selected.
    if (fID == 0 || !isDeeply()) return true;
    return meta->isA(fID);
  }
  // Reached by classes outside the domain, or by all when domain visible is off; with persist set,
  // a concrete class needs no matching signature.
  if (isPersist() && meta->isConcrete()) return true;
  if (fSignature == kOrbNoSignature) return false;
  const uint32_t top = uint32_t(classID) >> 24;
  if ((top & 0x80) == 0 || int32_t(top) != int32_t(fSignature)) return false;
  const uint32_t type = uint32_t(fType) & 0xFF;
  // Every bit of the type must be present in bits 16 to 23; 0 accepts all. For ID 0x81030000, type
  // 0x02 matches, but 0x04 does not.
  return type == 0 || ((uint32_t(classID) >> 16) & type) == type;
}

int32_t COrbMetaKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  // A yes or no test without below or above, so it says nothing about the order of entries. A
  // match-all key also accepts an entry without a metaclass.
  const int32_t relation = selects(EntryMeta(target, index)) ? 2 : 0;
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}

// ---- A table's entries as a leaf ------------------------------------------------------

int32_t EOrbMetaEntry::getValue(uint32_t tag, uint16_t dataType, void* out) const {
  if (tag != kOrbMetaTag) return EOrbEntryIndirect::getValue(tag, dataType, out);
  // Returning 0 leaves out unwritten. On success the caller gets a bare pointer, and the use stays
  // with the entry.
  if (dataType != kOrbPointerType) return 0;
  *static_cast<const void**>(out) = meta.getObject();
  return 1;
}

COrbMetaTableLeaf::COrbMetaTableLeaf(const COrbMetaClassTable& table) {
  fEntries.resize(size_t(table.getCount()));
  for (int32_t i = 0; i < table.getCount(); ++i) {
    COrbMetaClass* meta = table.getMeta(i);
    fEntries[size_t(i)].ID = meta != nullptr ? meta->getID() : 0;
    // Each assign takes a use, so a metaclass unregistered during the walk stays alive as long as
    // the leaf does.
    fEntries[size_t(i)].meta.assign(meta);
  }
}

bool COrbMetaTableLeaf::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) {
  // Bounds are checked here because the indexing below does no checking of its own; getEntry
  // leaves that to its caller.
  if (index < 0 || index >= getCount()) return false;
  return fEntries[size_t(index)].getValue(tag, dataType, out) != 0;
}

void COrbMetaTableLeaf::insertEntry(COrbDoDBVerb&, int32_t, EOrbEntry*, const COrbPersistBase*) {
  // The leaf keeps no link to its table, so an edit here could not reach it; this and the other
  // three changing functions fail instead of accepting it.
  OrbFailure(kOrbErrBadData, "metaclass entries change only through their table");
}

void COrbMetaTableLeaf::reallyDeleteEntry(COrbDoDBVerb&, int32_t) {
  OrbFailure(kOrbErrBadData, "metaclass entries change only through their table");
}

void COrbMetaTableLeaf::setCount(int32_t) {
  OrbFailure(kOrbErrBadData, "metaclass entries change only through their table");
}

void COrbMetaTableLeaf::updateEntry(int32_t, EOrbEntry*) {
  OrbFailure(kOrbErrBadData, "metaclass entries change only through their table");
}

COrbMetaClass* OrbCurrentMetaClass(COrbIteratorBase* iterator) {
  if (iterator == nullptr || !iterator->more()) return nullptr;
  COrbCollection* node = iterator->getNode();
  // The pointer is borrowed from the entry; a caller that needs it beyond the iterator's life must
  // take its own use.
  const COrbMetaClassBase* meta = EntryMeta(node, iterator->getIndex());
  return static_cast<COrbMetaClass*>(const_cast<COrbMetaClassBase*>(meta));
}

void COrbMetaClassTable::getIterator(TOrbSwizzler<COrbIterator>& result, const COrbKey* key, bool forward) const {
  TOrbSwizzler<COrbMetaTableLeaf> leaf(new COrbMetaTableLeaf(*this));
  result.assign(new COrbIterator(nullptr, 0, nullptr, 0, const_cast<COrbKey*>(key), forward, -1, false));
  // An empty table leaves the iterator without a node, so there is no first or last position to
  // set.
  if (leaf->getCount() == 0) return;
  // The starting node and index must be in place before reset looks for an accepted entry. Going
  // backward over 3 entries starts at index 2.
  result->setNode(leaf, forward ? 0 : leaf->getCount() - 1);
  result->reset();
}

// ---- Metaclass iterators -------------------------------------------------------------

void COrbMetaClassBase::GetIterator(TOrbSwizzler<COrbIterator>& result, const COrbKey* key,
                                    const COrbDatabase* database) {
  // Cleared first, so without a global table the caller gets an empty result and not an earlier
  // iterator.
  result.clear();
  // A null database, or one that is not a COrbDatabaseBase, falls through to the global table.
  if (const auto* base = dynamic_cast<const COrbDatabaseBase*>(database)) {
    base->getMetaIterator(result, key, true);
    return;
  }
  if (FGlobalMetaClassTable == nullptr) return;
  FGlobalMetaClassTable->getIterator(result, key, true);
}

namespace {

// A kind iterator: signature and type set, domain visible cleared.
void KindIterator(TOrbSwizzler<COrbIterator>& result, OrbSignature signature, uint8_t type,
                  const COrbDatabase* database) {
  TOrbSwizzler<COrbMetaKey> key(new COrbMetaKey(0));
  key->setSignature(signature);
  key->setType(type);
  // With this left on, ID 0 would select every domain class before the signature was looked at,
  // and dynamic kinds with top byte 0xC5 could not be singled out.
  key->setDomainVisible(false);
  COrbMetaClassBase::GetIterator(result, key, database);
}

}  // namespace

void COrbMetaClassBase::GetIndexIterator(TOrbSwizzler<COrbIterator>& result, uint8_t type,
                                         const COrbDatabase* database) {
  KindIterator(result, kOrbIndexSignature, type, database);
}

void COrbMetaClassBase::GetKeyIterator(TOrbSwizzler<COrbIterator>& result, uint8_t type,
                                       const COrbDatabase* database) {
  KindIterator(result, kOrbKeySignature, type, database);
}

void COrbMetaClassBase::GetIteratorIterator(TOrbSwizzler<COrbIterator>& result, const COrbDatabase* database) {
  // Type 0 puts no condition on bits 16 to 23, so the signature alone decides.
  KindIterator(result, kOrbIteratorSignature, 0, database);
}

void COrbMetaClassBase::GetAttributeIterator(TOrbSwizzler<COrbIterator>& result, uint8_t type,
                                             const COrbDatabase* database) {
  KindIterator(result, kOrbAttributeSignature, type, database);
}

void COrbMetaClassBase::GetDynaIterator(TOrbSwizzler<COrbIterator>& result, const COrbDatabase* database) {
  KindIterator(result, kOrbDynaSignature, 0, database);
}

void COrbMetaClassBase::GetDomainIterator(TOrbSwizzler<COrbIterator>& result, const COrbDatabase* database,
                                          int32_t classID, bool deep, bool) {
  // The key keeps its defaults, domain visible and no signature, so classes outside the domain are
  // refused unless their ID equals classID. ID 0 walks the whole domain, and the last argument has
  // no effect.
  TOrbSwizzler<COrbMetaKey> key(new COrbMetaKey(classID));
  key->setDeeply(deep);
  GetIterator(result, key, database);
}

void COrbMetaClassBase::GetDomainIterator(TOrbSwizzler<COrbIterator>& result, int32_t classID, bool deep,
                                          bool unused, const COrbDatabase* database) {
  GetDomainIterator(result, database, classID, deep, unused);
}
