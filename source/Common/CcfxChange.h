#pragma once
// The change records a change list keeps: one recorded change each (an object
// added, added as a child along a path, removed or modified, or a whole nested
// list). Every operation a list performs on its changes (apply, undo, notify,
// deliver, cascade, write, read) runs record by record through CcfxChange.
//
// Ownership: a record belongs to exactly one list. A record that holds an
// object (or a nested list) holds one reference on it, released when the
// record is destroyed. Records take no locks: they are used under the lock of
// their list, or by the one thread that builds or reads them.
//
// Stream form (after the u32 kind word that Save writes and the list reads):
//   0 add        classID, objectID (GUIDs), u32 flag (1 = set)
//   1 add child  parentID, childID, u32 n, n x (ULONG attribute ID, i32 index)
//   2 remove     objectID, classID, i32 result
//   3 modify     objectID, classID, i32 result, u32 failedIndex, u32 silent
//                (non-zero = set), u32 n, n x (ULONG attribute ID, value)
//   4 composite  the nested list's own stream form
// Objects, old values and the optional flag never travel: a record read from a
// stream holds no object, and a modify record read from one no old values.
// Every body read stops at the first read that fails and answers it.
#include <cstdint>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxChangeRecords.h"

class CcfxBlockReserve;

// Kind words of the stream form.
enum cfxChangeKind : uint32_t {
  kCfxAddChange = 0,
  kCfxAddChildChange = 1,
  kCfxRemoveChange = 2,
  kCfxModifyChange = 3,
  kCfxCompositeChange = 4,
};

// Takes what a target handed back through an Apply's out-parameter as the record's
// object. Records pass the target an empty out-parameter, never their own field, so a
// target that writes it cannot drop the record's reference unreleased. A failing
// target hands back nothing and the record lets its object go (it stands for nothing
// in the target); one that succeeds without handing an object back (a list filtering
// its own records) leaves the record's object as it was.
void cfxTakeAppliedObject(IcfxObject*& held, IcfxObject* handed, HRESULT result);

class CcfxChange {
 public:
  CcfxChange() = default;
  CcfxChange(const CcfxChange&) = delete;
  CcfxChange& operator=(const CcfxChange&) = delete;
  virtual ~CcfxChange() = default;

  // The object held, not add-referenced; null when none.
  virtual IcfxObject* GetObject() = 0;
  // The key a list files the record under.
  virtual const cfxID* GetID() = 0;
  virtual HRESULT Apply(IcfxChangeTarget* target) = 0;
  virtual HRESULT Undo(IcfxChangeTarget* target) = 0;
  virtual HRESULT Cascade(cfxChangeSource source, IcfxChangeCascader* cascader, IcfxChangeList** out) = 0;
  virtual HRESULT Notify(IcfxChangeNotify* sink) = 0;
  virtual HRESULT Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) = 0;
  virtual HRESULT Clear() = 0;
  // Writes the kind word and the body; answers the first write that fails.
  virtual HRESULT Save(IcfxOutputStream* stream) = 0;
  // Reads the body; the kind word has been read by the list.
  virtual HRESULT Load(IcfxInputStream* stream) = 0;
  // The nested list of a composite record, not add-referenced; null otherwise.
  virtual IcfxChangeList* GetNestedList() = 0;
  virtual HRESULT Compact() = 0;
  // Notify for a record of a committed list, which nobody changes any more.
  // Last, so the earlier slots stay where they were.
  virtual HRESULT NotifyCommitted(IcfxChangeNotify* sink) { return Notify(sink); }
};

// A record about one object; Init takes the object and its identities.
class CcfxObjectChange : public CcfxChange {
 public:
  ~CcfxObjectChange() override;
  IcfxObject* GetObject() override { return object_; }
  const cfxID* GetID() override { return &objectID_; }
  // Holds the object, takes its ID and, when GetClass succeeds, its class's
  // ID. Answers GetClass's result; on failure the class ID stays nil.
  HRESULT Init(IcfxObject* object);
  // Holds the object and takes the IDs its holder knows, asking it nothing.
  void InitKnown(IcfxObject* object, const cfxID& objectID, const cfxID& classID);
  const cfxID& ClassID() const { return classID_; }
  HRESULT Result() const { return result_; }

 protected:
  IcfxObject* object_ = nullptr;
  cfxID objectID_ = kCfxNilID;
  cfxID classID_ = kCfxNilID;
  HRESULT result_ = S_OK;  // of the last Apply (a modify record: also of Undo)
};

class CcfxAddObjectChange final : public CcfxObjectChange {
 public:
  explicit CcfxAddObjectChange(BOOL flag = 0) : flag_(flag != 0) {}
  HRESULT Apply(IcfxChangeTarget* target) override;
  HRESULT Undo(IcfxChangeTarget* target) override;
  HRESULT Cascade(cfxChangeSource, IcfxChangeCascader*, IcfxChangeList**) override { return E_FAIL; }
  HRESULT Notify(IcfxChangeNotify* sink) override;
  HRESULT Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) override;
  HRESULT Clear() override { return S_OK; }
  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;
  IcfxChangeList* GetNestedList() override { return nullptr; }
  HRESULT Compact() override { return S_OK; }
  bool Flag() const { return flag_; }

 private:
  bool flag_;
};

class CcfxAddChildObjectChange final : public CcfxChange {
 public:
  CcfxAddChildObjectChange() = default;
  // Holds both objects and copies the path; throws std::bad_alloc.
  CcfxAddChildObjectChange(IcfxObject* parent, IcfxObject* child, uint32_t count, const cfxChildPathEntry* path);
  ~CcfxAddChildObjectChange() override;
  IcfxObject* GetObject() override { return child_; }
  const cfxID* GetID() override { return &childID_; }
  HRESULT Apply(IcfxChangeTarget* target) override;
  HRESULT Undo(IcfxChangeTarget*) override { return S_OK; }
  HRESULT Cascade(cfxChangeSource, IcfxChangeCascader*, IcfxChangeList**) override { return S_OK; }
  HRESULT Notify(IcfxChangeNotify* sink) override;
  HRESULT Deliver(cfxChangeSource, IcfxChangeListObserver*) override { return S_OK; }
  HRESULT Clear() override { return S_OK; }
  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;
  IcfxChangeList* GetNestedList() override { return nullptr; }
  HRESULT Compact() override { return S_OK; }
  const cfxID& ParentID() const { return parentID_; }
  const std::vector<cfxChildPathEntry>& Path() const { return path_; }

 private:
  IcfxObject* parent_ = nullptr;
  IcfxObject* child_ = nullptr;
  cfxID parentID_ = kCfxNilID;
  cfxID childID_ = kCfxNilID;
  std::vector<cfxChildPathEntry> path_;
  HRESULT result_ = S_OK;
};

class CcfxRemoveObjectChange final : public CcfxObjectChange {
 public:
  CcfxRemoveObjectChange() = default;
  CcfxRemoveObjectChange(cfxID object, cfxID classID) {
    objectID_ = object;
    classID_ = classID;
  }
  HRESULT Apply(IcfxChangeTarget* target) override;
  // Needs the object: E_FAIL without one.
  HRESULT Undo(IcfxChangeTarget* target) override;
  HRESULT Cascade(cfxChangeSource, IcfxChangeCascader*, IcfxChangeList**) override { return E_FAIL; }
  // By result: S_OK reports the object; S_FALSE without an object reports the
  // IDs to a sink that answers IcfxChangeNotifyByID; otherwise S_FALSE.
  HRESULT Notify(IcfxChangeNotify* sink) override;
  HRESULT Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) override;
  HRESULT Clear() override { return S_OK; }
  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;
  IcfxChangeList* GetNestedList() override { return nullptr; }
  HRESULT Compact() override { return S_OK; }
};

// Attributes of one object with their new values and, where recorded, old
// values. Invariants: ids and newValues have equal length, each attribute at
// most once when recorded through SetValue; oldValues may be shorter (an
// attribute recorded without an old value gets none). The values own their
// blocks and are cleared when the record goes. With a block reserve (its list's,
// which outlives the record) the record copies large values into blocks taken
// from it and gives it every large block it lets go of, its values' and the old
// values it is handed and does not keep.
class CcfxModifyObjectChange final : public CcfxObjectChange {
 public:
  explicit CcfxModifyObjectChange(CcfxBlockReserve* reserve = nullptr);
  ~CcfxModifyObjectChange() override;
  // The target reports each attribute's value before the change into an empty
  // slot; on success that becomes the attribute's old value (an empty report
  // keeps the recorded one), so applying again never leaks the earlier values.
  HRESULT Apply(IcfxChangeTarget* target) override;
  // Hands one old value per attribute to the target: missing ones are padded
  // with empty values first, so the target never reads past the old values.
  HRESULT Undo(IcfxChangeTarget* target) override;
  HRESULT Cascade(cfxChangeSource, IcfxChangeCascader*, IcfxChangeList**) override { return E_FAIL; }
  HRESULT Notify(IcfxChangeNotify* sink) override;
  // Pads the old values as Undo does: the observer reads one per attribute.
  HRESULT Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) override;
  HRESULT Clear() override { return S_OK; }
  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;
  IcfxChangeList* GetNestedList() override { return nullptr; }
  HRESULT Compact() override { return S_OK; }

  // Appends the attribute with deep copies of its values (old only when
  // given). E_OUTOFMEMORY (reported) takes back what this call appended.
  HRESULT AddValue(cfxAttributeID id, const cfxValue* oldValue, const cfxValue* newValue);
  // An attribute already held gets a copy of the new value (written over the one
  // it holds when that is a block of the same kind and size) and keeps its old
  // value; otherwise AddValue.
  HRESULT SetValue(cfxAttributeID id, const cfxValue* oldValue, const cfxValue* newValue);
  // AddValue and SetValue that take the old value's blocks instead of copying them:
  // on success the old value is left empty (one the record does not keep is freed);
  // on failure (E_OUTOFMEMORY, reported) it is as it was and nothing changed.
  HRESULT AddValueTakingOld(cfxAttributeID id, cfxValue* oldValue, const cfxValue* newValue);
  HRESULT SetValueTakingOld(cfxAttributeID id, cfxValue* oldValue, const cfxValue* newValue);
  // Drops each given attribute whose held new value differs from the given
  // one, with its new value and the old value at its position. True when no
  // attribute is left.
  bool RemoveDifferingValues(uint32_t count, const cfxAttributeID* ids, const cfxValue* values);
  HRESULT MarkOptional() {
    optional_ = 1;
    return S_OK;
  }
  void SetSilent(bool silent) { silent_ = silent; }

  const std::vector<cfxAttributeID>& AttributeIDs() const { return ids_; }
  const std::vector<cfxValue>& NewValues() const { return newValues_; }
  const std::vector<cfxValue>& OldValues() const { return oldValues_; }
  uint32_t FailedIndex() const { return failedIndex_; }
  bool Silent() const { return silent_; }
  BOOL Optional() const { return optional_; }

 private:
  // Grows oldValues with empty values up to the number of attributes.
  void PadOldValues();
  // A copy of value in to (empty when value is null); E_OUTOFMEMORY (reported,
  // to left empty) when a block cannot be had.
  HRESULT CopyValue(const cfxValue* value, cfxValue& to);
  // Frees value's blocks, a large flat one into the reserve; value keeps its type.
  void Drop(cfxValue& value) noexcept;
  void DropAll(std::vector<cfxValue>& values) noexcept;
  // After an Apply: each old value the target filled (one it left empty keeps
  // what was recorded) when it succeeded; frees whatever it handed back.
  void TakeFilledOldValues(std::vector<cfxValue>& filled);
  // The new value held for the attribute; null when it is not held.
  cfxValue* HeldNewValue(cfxAttributeID id);
  // Replaces held by a copy of value; E_OUTOFMEMORY (reported) keeps held.
  HRESULT CopyInto(cfxValue& held, const cfxValue* value);

  CcfxBlockReserve* reserve_;
  std::vector<cfxAttributeID> ids_;
  std::vector<cfxValue> newValues_;
  std::vector<cfxValue> oldValues_;
  uint32_t failedIndex_ = 0xFFFFFFFF;
  bool silent_ = false;
  BOOL optional_ = 0;
};

// A whole nested list appended as one unit. Its key is the nil ID.
class CcfxCompositeChange final : public CcfxChange {
 public:
  CcfxCompositeChange() = default;
  // Holds the list itself (add-referenced), not a copy.
  explicit CcfxCompositeChange(IcfxChangeList* list);
  ~CcfxCompositeChange() override;
  IcfxObject* GetObject() override { return nullptr; }
  const cfxID* GetID() override { return &kCfxNilID; }
  HRESULT Apply(IcfxChangeTarget* target) override;
  HRESULT Undo(IcfxChangeTarget* target) override;
  HRESULT Cascade(cfxChangeSource source, IcfxChangeCascader* cascader, IcfxChangeList** out) override;
  HRESULT Notify(IcfxChangeNotify* sink) override;
  // A committed list's nested list is committed too: played back without its lock.
  HRESULT NotifyCommitted(IcfxChangeNotify* sink) override;
  HRESULT Deliver(cfxChangeSource source, IcfxChangeListObserver* observer) override;
  HRESULT Clear() override;
  // The kind word, then the nested list's Save (S_FALSE, nothing more, for an
  // empty list: such a record does not read back, so lists never write one).
  HRESULT Save(IcfxOutputStream* stream) override;
  // Makes a new nested list (kind 8, nil ID, no name) and reads it.
  HRESULT Load(IcfxInputStream* stream) override;
  IcfxChangeList* GetNestedList() override { return list_; }
  HRESULT Compact() override;

 private:
  IcfxChangeList* list_ = nullptr;
};
