#pragma once
// One write of one attribute through the object model: the record takes the new
// value, the change is recorded in the storage's pending list, and when the list
// refuses it the record takes back exactly what it held. Every setter, array setter
// and blob write runs through cfxOrbWriteAttribute, so a write either changes the
// record and appends one modify record, or changes neither.
//
// Answers, in the order they are decided:
// - the record is gone (purged, or rolled back since it was made): CFX_E_NOOBJECT,
//   nothing tried (a pending removal is not gone: it can still be undone, and the
//   list applies its changes of an object it also removes as optional);
// - the record refuses the value, or its member holds a kind of value that could not
//   be put back: CFX_E_NOATTRIBUTE, nothing changed;
// - an engine error while writing: E_OUTOFMEMORY (reported) for its out-of-memory
//   code, CFX_E_DATABASE for any other; nothing is recorded;
// - the list refuses: its failure, after the undo.
// Putting an old value back takes no memory for numbers, GUIDs and references; a
// text's or a blob's old bytes go back with their file extent, which the engine's
// free-space list may fail to give (out of memory): the answer is then that failure.
//
// The list takes the old value's blocks when it takes the change (on every other way
// out they are left to the caller, who frees them) and copies the new value. A large
// array's or blob's new bytes come from the storage (NewValueBytes), so that they
// can be blocks its lists gave back (source/Common/CHANGELISTS.md).
//
// Locking: the caller holds the process-wide database mutex.
#include <cstdint>
#include <memory>

#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Common/cfxValue.h"
#include "source/Common/cfxValueBlocks.h"
#include "support/ComBase.h"

class CcfxOrbStorage;
class EOrbBlob;
template <class Char>
class TOrbBlobText;
class IcfxObject;

// What one write changes in the record, and how it is taken back.
class CcfxOrbMemberChange {
 public:
  // The record takes the new value: false when it refuses it (it is unchanged then).
  virtual bool Write(COrbPersistBase* record) = 0;
  // The record takes back what Write replaced.
  virtual void Undo(COrbPersistBase* record) = 0;

 protected:
  ~CcfxOrbMemberChange() = default;
};

// Whether the record has left its database: purged, or rolled back since it was made.
inline bool cfxOrbIsGone(const COrbPersistBase* record) { return !record->isPermanent(); }

// Whether writes to the record are refused (CFX_E_NOOBJECT): it is gone, or its
// removal has been committed and only waits for the purge.
bool cfxOrbTakesNoWrites(const CcfxOrbStorage* storage, const COrbPersistBase* record);

// S_OK for a record a reference may name: CFX_E_NOOBJECT for one that is gone or
// pending removal, or for a class object, as the storage's own lookups refuse them.
HRESULT cfxOrbCheckTarget(const COrbPersistBase* record);

// The write of attribute id of owner (whose record is record) as described above.
HRESULT cfxOrbWriteAttribute(CcfxOrbStorage* storage, IcfxObject* owner, COrbPersistBase* record, cfxAttributeID id,
                             CcfxOrbMemberChange& change, cfxValue& oldValue, const cfxValue& newValue,
                             const char* signature);

// A value of one engine type written with setValue (a number, a GUID, a text): the
// member's value is kept in the member's own type first, so a value converted on
// the way in is put back as it was.
class CcfxOrbValueChange final : public CcfxOrbMemberChange {
 public:
  // value is read by the record in type; it must outlive the write.
  CcfxOrbValueChange(uint32_t tag, uint8_t type, const void* value);
  ~CcfxOrbValueChange();
  bool Write(COrbPersistBase* record) override;
  void Undo(COrbPersistBase* record) override;

 private:
  uint32_t tag_;
  uint8_t type_;
  const void* value_;
  uint8_t kept_ = 0;  // the member's type as kept; 0 until Write
  alignas(16) unsigned char number_[16] = {};
  std::unique_ptr<TOrbBlobText<wchar_t>> text_;
  std::unique_ptr<EOrbBlob> bytes_;
};

// A Blob member's bytes replaced by new ones that the record takes over, the old
// ones handed out rather than freed (nothing of either is copied).
class CcfxOrbBytesChange final : public CcfxOrbMemberChange {
 public:
  // bytes: malloc'd, length bytes, taken over (null with length 0: empty).
  CcfxOrbBytesChange(uint32_t tag, void* bytes, int32_t length);
  ~CcfxOrbBytesChange();
  bool Write(COrbPersistBase* record) override;
  void Undo(COrbPersistBase* record) override;

  // Makes Write hand the bytes it replaces to value, as value's counted block of T
  // (type says which value type), so that the list can take them rather than a
  // copy. Until the list does, Undo takes them back from value. Without it the
  // replaced bytes stay here, for Undo, and go with the change.
  template <class T>
  void LendOldTo(cfxValue& value, cfxAttributeType type) {
    value = cfxValue{};
    value.type = type;
    lent_ = &value;
    lend_ = [](cfxValue& to, void* bytes, int32_t length) {
      cfxBlockOf<T>(to.payload) = {uint32_t(uint32_t(length) / sizeof(T)), static_cast<T*>(bytes)};
    };
    reclaim_ = [](cfxValue& from) -> void* {
      cfxCountedBlock<T>& block = cfxBlockOf<T>(from.payload);
      void* items = block.items;
      block = {0, nullptr};
      return items;
    };
  }

 private:
  uint32_t tag_;
  void* bytes_;
  int32_t length_;
  void* old_ = nullptr;
  int32_t oldLength_ = 0;
  cfxValue* lent_ = nullptr;
  void (*lend_)(cfxValue&, void*, int32_t) = nullptr;
  void* (*reclaim_)(cfxValue&) = nullptr;
};

// A single reference: the record lets go of its target and adopts the new one (none
// clears it).
class CcfxOrbReferenceChange final : public CcfxOrbMemberChange {
 public:
  // target: the new target's record, null to clear.
  CcfxOrbReferenceChange(uint32_t tag, COrbPersistBase* target) : tag_(tag), target_(target) {}
  bool Write(COrbPersistBase* record) override;
  void Undo(COrbPersistBase* record) override;

 private:
  // Points the reference back at what Write found there: the record, else its ID.
  void PutBack(COrbPersistBase* record);

  uint32_t tag_;
  COrbPersistBase* target_;
  TOrbSwizzler<COrbPersistBase> previous_;
  int32_t previousID_ = 0;
};
