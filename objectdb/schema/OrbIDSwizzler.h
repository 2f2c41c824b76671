#pragma once
// Persistent references.
//
// COrbIDSwizzler holds the ID of the object it refers to whether or not that object
// is in memory, and loads it on demand through its database's find by ID. As a
// field of a persistent object (its owner) it is stored as the ID. A reference held
// by a stored owner keeps its target in the database: a new target gets a use, the
// one it replaces loses its use. References of unstored owners leave use counts
// alone; their targets are added when the owner is.
//
// While the target is loaded its own ID is the reference's ID; the ID field catches
// up when the reference is written, purged or assigned. Empty: no object, ID 0.
//
// TOrbOddIDSwizzler is the compact reference of one class: the ID, and the object
// while it is loaded. Pointer and ID are separate fields, so no number read from a
// file is ever taken for an address.
#include <cstdint>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbSwizzler.h"

class COrbKey;
class COrbMember;

// The class ID that names every persistent class (searched deep).
constexpr int32_t kOrbAnyClassID = kOrbPersistClassID;

// Whether a reference may let go of its loaded target and keep only the ID. Not
// when the target has no ID (it could not be found again), has unwritten changes,
// or is busy (a gate may hold it by its address only): the recycler may not free
// those either.
bool OrbMayDropTarget(const COrbPersistBase* target);

class COrbIDSwizzler {
 public:
  COrbIDSwizzler() = default;
  // Holds object; free-standing (no owner), ID field 0.
  explicit COrbIDSwizzler(COrbPersistBase* object) { fObject.assign(object); }
  // The other's object (loaded if needed), free-standing.
  COrbIDSwizzler(const COrbIDSwizzler& other);
  COrbIDSwizzler& operator=(const COrbIDSwizzler&) = delete;
  ~COrbIDSwizzler() = default;

  // The member of the owner's class that describes this field; null when free-standing.
  COrbMember* getMember() const;
  // The target, found by ID in the owner's database when it is not loaded; null
  // when the ID is 0, nothing is found or there is no database to look in.
  COrbPersistBase* getIDSwizzlerObject(int32_t classID);
  // getIDSwizzlerObject with the member's relative class (any class without one).
  COrbPersistBase* get();

  // Points the reference at target (null clears it), moving the database use from
  // the old target to the new one when the owner is stored.
  void assignIDSwizzler(int32_t classID, COrbPersistBase* target);
  void assignIDSwizzlerByID(int32_t classID, int32_t id);
  // The owner is being added to db: the target gets its use and the ID is fixed.
  void add(COrbDatabase* db, COrbParent* owner);
  void remove(COrbDatabase* db);
  // Drops the loaded target, keeping its ID; one OrbMayDropTarget refuses is kept
  // (false).
  bool purge();
  // Drops the loaded target, keeping its ID, whatever state it is in; the owner is
  // not marked changed. For a database that lets go of its objects: loaded records
  // that refer to each other would otherwise keep each other alive. A target
  // without an ID is kept.
  void dropTarget();

  bool compareIDSwizzlers(const COrbIDSwizzler& other) const;
  bool compareIDSwizzlerByID(const COrbPersistBase* object) const;
  // A new ID key for the target (no uses taken); null when there is no target.
  COrbKey* getKey() const;

  // The target's ID: the loaded object's own, else the ID field.
  int32_t getTargetID() const;
  COrbPersistBase* getObject() const { return static_cast<COrbPersistBase*>(fObject.getObject()); }
  bool isLoaded() const { return fObject.isSet(); }
  bool isEmpty() const { return !fObject.isSet() && fID == 0; }
  int32_t getID() const { return fID; }
  void setID(int32_t id) { fID = id; }
  COrbParent* getOwner() const { return fOwner; }
  void setOwner(COrbParent* owner) { fOwner = owner; }
  // Copies all three fields as they are (no loading).
  void copyFields(const COrbIDSwizzler& other);
  // Holds object with ID and owner 0.
  void setFreeStanding(COrbPersistBase* object);
  void clear();

 private:
  bool ownerStored() const { return fOwner != nullptr && fOwner->isPermanent(); }
  COrbDatabase* ownerDatabase() const { return fOwner != nullptr ? fOwner->getDatabase() : nullptr; }

  TOrbSwizzler<COrbPersistBase> fObject;
  int32_t fID = 0;
  COrbParent* fOwner = nullptr;
};

// Raises -84 unless object is of the class (or one of its subclasses).
void OrbCheckKindOf(const COrbPersistBase* object, int32_t classID);

// A new ID key for id (no uses taken); null for 0, which names no object.
COrbKey* OrbNewIDKey(int32_t id);

// The typed reference: loads only objects of T (T::kClassID) and hands them out as T.
template <class T>
class TOrbIDSwizzler : public COrbIDSwizzler {
 public:
  TOrbIDSwizzler() = default;
  explicit TOrbIDSwizzler(T* object) : COrbIDSwizzler(object) {}
  explicit TOrbIDSwizzler(const TOrbSwizzler<T>& other) : COrbIDSwizzler(other.getObject()) {}
  TOrbIDSwizzler(const TOrbIDSwizzler& other) : COrbIDSwizzler(other) {}

  // A target that is not found leaves the reference unloaded.
  T* get() {
    COrbPersistBase* object = nullptr;
    try {
      object = getIDSwizzlerObject(T::kClassID);
    } catch (int32_t code) {
      if (code != kOrbErrNotFound) throw;
      return nullptr;
    }
    return static_cast<T*>(object);
  }
  T* getObject() { return isLoaded() ? static_cast<T*>(COrbIDSwizzler::getObject()) : get(); }
  TOrbSwizzler<T> operator->() { return TOrbSwizzler<T>(getObject()); }

  // In a field the member adopts or orphans the target; free-standing, the
  // reference is simply repointed.
  TOrbIDSwizzler& operator=(T* target) {
    assignTarget(target);
    return *this;
  }
  TOrbIDSwizzler& operator=(const TOrbIDSwizzler& other) {
    if (this != &other) assignTarget(const_cast<TOrbIDSwizzler&>(other).getObject());
    return *this;
  }
  TOrbIDSwizzler& operator=(const TOrbSwizzler<T>& other) {
    assignTarget(other.getObject());
    return *this;
  }
  // The T with that ID in the owner's database, or nothing.
  TOrbIDSwizzler& operator=(int32_t id) {
    TOrbSwizzler<COrbPersistBase> found;
    COrbDatabase* db = getOwner() != nullptr ? getOwner()->getDatabase() : nullptr;
    COrbPersistBase::FindByID(found, db, T::kClassID, id, true, -1);
    if (found) OrbCheckKindOf(found, T::kClassID);
    assignTarget(static_cast<T*>(found.getObject()));
    return *this;
  }

  bool operator!() const { return isEmpty(); }
  bool operator==(int32_t id) const { return getTargetID() == id; }
  bool operator!=(int32_t id) const { return getTargetID() != id; }
  bool operator==(const T* object) const {
    return isLoaded() ? COrbIDSwizzler::getObject() == object : compareIDSwizzlerByID(object);
  }
  bool operator!=(const T* object) const { return !(*this == object); }
  bool operator==(const TOrbIDSwizzler& other) const { return compareIDSwizzlers(other); }
  bool operator!=(const TOrbIDSwizzler& other) const { return !compareIDSwizzlers(other); }

 private:
  void assignTarget(T* target);
};

// Changes a field through its member, which keeps the reflection and dirty state.
void OrbAssignIDField(COrbIDSwizzler& field, int32_t classID, COrbPersistBase* target);

template <class T>
void TOrbIDSwizzler<T>::assignTarget(T* target) {
  OrbAssignIDField(*this, T::kClassID, target);
}

template <class T>
class TOrbOddIDSwizzler {
 public:
  TOrbOddIDSwizzler() = default;
  // The copy refers by ID only.
  TOrbOddIDSwizzler(const TOrbOddIDSwizzler& other) : fID(other.getID()) {}
  TOrbOddIDSwizzler& operator=(const TOrbOddIDSwizzler&) = delete;

  int32_t getID() const { return fObject ? fObject->getID() : fID; }
  bool isAssigned() const { return fObject || fID != 0; }
  bool isBound() const { return fObject.isSet(); }
  bool operator!() const { return !isAssigned(); }
  bool operator==(int32_t id) const { return getID() == id; }
  bool operator!=(int32_t id) const { return getID() != id; }
  // A loaded object without an ID equals only itself.
  bool operator==(const TOrbOddIDSwizzler& other) const {
    if (fObject && other.fObject && fObject.getObject() == other.fObject.getObject()) return true;
    if ((fObject && fObject->getID() == 0) || (other.fObject && other.fObject->getID() == 0))
      return false;
    return getID() == other.getID();
  }

  // Loads the object from db when only its ID is known.
  T* getObject(COrbDatabase* db) {
    if (!fObject && fID != 0 && db != nullptr) {
      TOrbSwizzler<COrbPersistBase> found;
      COrbPersistBase::FindByID(found, db, T::kClassID, fID, true, -1);
      if (found) {
        OrbCheckKindOf(found, T::kClassID);
        fObject.assign(static_cast<T*>(found.getObject()));
      }
    }
    return fObject.getObject();
  }
  T* getObject(const COrbParent* parent) {
    return getObject(parent != nullptr ? parent->getDatabase() : nullptr);
  }
  T* getLoaded() const { return fObject.getObject(); }

  // Repoints the reference; with db the new target gets a database use and the old
  // one loses its use.
  void setObject(T* object, COrbDatabase* db) {
    if (object == fObject.getObject() && (object != nullptr || fID == 0)) return;
    TOrbSwizzler<T> old(getObject(db));
    fObject.assign(object);
    fID = object != nullptr ? object->getID() : 0;
    if (object != nullptr && db != nullptr) object->addUse(db);
    if (old && db != nullptr) old->removeUse(db);
  }
  void setObject(int32_t id, COrbDatabase* db) {
    if (id != 0 && id == getID()) return;
    TOrbSwizzler<T> old(getObject(db));
    fObject.clear();
    fID = id;
    if (db != nullptr && id != 0)
      if (T* object = getObject(db)) object->addUse(db);
    if (old && db != nullptr) old->removeUse(db);
  }
  void setObject(const TOrbOddIDSwizzler& other, COrbDatabase* db) {
    if (other.fObject)
      setObject(other.fObject.getObject(), db);
    else
      setObject(other.fID, db);
  }

  void add(COrbParent*, COrbDatabase* db) {
    if (T* object = getObject(db)) object->addUse(db);
  }
  void remove(COrbDatabase* db) {
    if (T* object = getObject(db)) object->removeUse(db);
  }
  // Drops the loaded object, keeping its ID; one OrbMayDropTarget refuses is kept
  // (false).
  bool purge() {
    if (!fObject) return true;
    if (!OrbMayDropTarget(fObject.getObject())) return false;
    fID = fObject->getID();
    fObject.clear();
    return true;
  }
  bool revert() {
    setObject(static_cast<T*>(nullptr), nullptr);
    return true;
  }
  void update(const COrbParent* parent, const TOrbOddIDSwizzler* source) {
    setObject(*source, parent != nullptr ? parent->getDatabase() : nullptr);
  }
  // A new ID key for the target; null when there is none.
  COrbKey* getKey() const { return OrbNewIDKey(getID()); }
  // Reading drops a loaded object: the field holds what the file says.
  void readID(int32_t id) {
    fObject.clear();
    fID = id;
  }

 private:
  TOrbSwizzler<T> fObject;
  int32_t fID = 0;
};
