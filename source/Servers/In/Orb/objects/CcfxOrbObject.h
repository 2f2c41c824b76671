#pragma once
// CcfxOrbObject: the object the in-process storage hands out for one
// configured-object record. It reads attributes from its record, falls back to
// its class's record (the class defaults) for values the record does not hold,
// writes attributes into the record and records every write, old and new value,
// in the storage's pending change list.
//
// Invariants:
// - It stands for exactly one record; a reload after a rollback may replace
//   that record by the record of the same ID.
// - It holds one use of that record, unless the storage let the record go
//   (LetRecordGo: only the storage's lists hold the object); GetRecord then
//   finds it again by ID and identifier, or, when the record left the database,
//   answers a record of the class outside the database (gone: takes no write).
// - The class, once looked up, is cached with one reference for the object's
//   life.
// - A write either changes the record and appends one modify record, or
//   changes neither (cfxOrbWrite.h); a record that has left the database (purged,
//   or rolled back since it was made) takes no write.
// - While it lives it is in the storage's set of handed-out objects.
//
// Locking: every operation that touches the record, the class or the storage
// holds the process-wide database mutex for its whole run; reference counting
// and query-interface take none. Several objects may stand for one record; they
// share nothing but the record.
#include <atomic>
#include <cstdint>

#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/cfxValue.h"
#include "zk/qal/AtomicInteger.h"

class COrbDatabase;
class CcfxOrbClass;
class CcfxOrbMemberChange;
class CcfxOrbQuery;
class CcfxOrbStorage;
struct cfxReference;

// Identity IID of a stored object: answered with the object itself.
inline constexpr IID IID_CcfxOrbObject = {0x815e26c3, 0x7d9c, 0x11d3, {0xaa, 0x03, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID CLSID_CcfxOrbObject = IID_CcfxOrbObject;
inline constexpr IID IID_IcfxObjectWithOrbID = {0x211eb3bb, 0x4f2f, 0x453b, {0xac, 0x7f, 0xdc, 0x8f, 0x29, 0x51, 0x24, 0x02}};

// An object that can name its record's database object ID.
class IcfxObjectWithOrbID : public IcfxObject2 {
 public:
  virtual HRESULT GetOrbID(int32_t* id) = 0;
};

class CcfxOrbObject : public IcfxObjectWithOrbID,
                      public IcfxRootObject,
                      public IcfxFastObject2,
                      public IcfxPersistStream,
                      public IcfxObject3 {
 public:
  // Count 1; registers with the storage under the database mutex.
  CcfxOrbObject(CcfxOrbStorage* storage, COrbPersistBase* record);
  // The same, then writes identifier into the record's "Identifier".
  CcfxOrbObject(CcfxOrbStorage* storage, COrbPersistBase* record, const GUID& identifier);
  CcfxOrbObject(const CcfxOrbObject&) = delete;
  CcfxOrbObject& operator=(const CcfxOrbObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Identity and lifecycle.
  HRESULT GetID(cfxID* out) override;
  HRESULT GetClass(IcfxClass** out) override;
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override;
  HRESULT Check(IcfxError** out) override;
  HRESULT Commit(IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;

  // Scalars: a setter reads the current value (class fallback included) and
  // answers CFX_E_NOATTRIBUTE when neither record nor class has it.
  HRESULT SetI32(cfxAttributeID id, int32_t value) override;
  HRESULT SetU32(cfxAttributeID id, uint32_t value) override;
  HRESULT SetF64(cfxAttributeID id, double value) override;
  HRESULT SetGuid(cfxAttributeID id, GUID value) override;
  HRESULT SetString(cfxAttributeID id, const wchar_t* value) override;
  // Whole blobs are not taken: E_POINTER for null, else E_FAIL.
  HRESULT SetBlob(cfxAttributeID id, IcfxBlob* value) override;
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;

  // Arrays: values may be null only with count 0; every string must be non-null.
  HRESULT SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) override;
  HRESULT SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) override;
  HRESULT SetF64Array(cfxAttributeID id, uint32_t count, double* items) override;
  HRESULT SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) override;
  HRESULT SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) override;
  HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) override;

  HRESULT GetI32(cfxAttributeID id, int32_t* out) override;
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override;
  HRESULT GetF64(cfxAttributeID id, double* out) override;
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override;
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override;
  HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) override;
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override;

  // Capacity 0 asks for the size (count required); otherwise buffer is
  // required and receives min(size, capacity) elements.
  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override;
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override;
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override;
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override;
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                            uint32_t* count) override;

  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;
  HRESULT GetStorage(IcfxStorage** out) override;

  HRESULT Clone2(BOOL deep, IcfxObject** out) override;
  // The record's database object ID; E_POINTER for null. Takes no lock: the ID
  // is kept beside the record, where a rollback that replaces the record cannot
  // free it under a reader.
  HRESULT GetOrbID(int32_t* id) override;

  // GetRootState answers 1 while the flag is clear, 0 once set.
  HRESULT SetRootState(BOOL state) override;
  HRESULT GetRootState() override;

  HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) override;
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter, IcfxObject** buffer,
                            uint32_t* count) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                  IcfxEnumID** out) override;

  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;

  HRESULT Clone3(BOOL deepReferences, BOOL deepReferenceArrays, IcfxObject** out) override;

  // For the rest of the library; the caller holds the database mutex.
  CcfxOrbStorage* GetOrbStorage() const { return storage_; }
  // Never null; may read the record again (see the invariants) and then throws
  // engine errors as a lookup does.
  COrbPersistBase* GetRecord() const { return record_ ? record_.getObject() : FindRecordAgain(); }
  // Lets the record go so that the cache may drop it, when it is stored and not
  // busy; answers whether it did. The caller holds the database mutex and knows
  // that nothing but lists it walks holds this object.
  bool LetRecordGo();
  bool HoldsRecord() const { return record_.isSet(); }
  // The record's engine class (one per class GUID), read without the mutex and
  // without finding a record let go again.
  int32_t OrbClassID() const { return recordClassID_; }
  int32_t ReferenceCount() const { return references_.get(); }
  // The cached class, looked up through "Class ID" on first use; no reference
  // is added for the caller.
  HRESULT InternalGetClass(CcfxOrbClass** out);
  // Array read with the public getters' rules, without taking the mutex.
  template <class T>
  HRESULT GetArray(cfxAttributeID tag, uint32_t capacity, T* values, uint32_t* count);
  // Array write with the public setters' rules, under the mutex.
  template <class T>
  HRESULT SetArray(cfxAttributeID tag, uint32_t count, T* values);
  // Writes one attribute and records the change, or changes nothing
  // (cfxOrbWrite.h); the list takes the old value's blocks when it takes the change.
  HRESULT WriteAttribute(cfxAttributeID id, CcfxOrbMemberChange& change, cfxValue& oldValue,
                         const cfxValue& newValue, const char* signature);

  // Re-finds the record after the storage rolled the database back.
  HRESULT ReloadPersist(COrbDatabase* database);
  // The attribute count and the attributes, ascending by internal ID.
  HRESULT SaveAttributes(IcfxOutputStream* stream);

  // References (external IDs unless said otherwise).
  HRESULT InternalGetReference(cfxAttributeID id, CcfxOrbObject** out);
  HRESULT GetArrayCount(cfxAttributeID id, uint32_t* count);
  HRESULT GetIDArray(cfxAttributeID id, uint32_t capacity, int32_t** ids, uint32_t* count);
  HRESULT InternalGetIDReferenceArray(int32_t* ids, uint32_t count, int32_t classID, CcfxOrbObject** objects,
                                      uint32_t* made);
  // Internal attribute IDs.
  HRESULT SetIDReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** objects);
  HRESULT SetIDReferenceArray(cfxAttributeID id, uint32_t count, const int32_t* ids, const int32_t* classIDs,
                              uint32_t oldCount, cfxReference* oldReferences);
  HRESULT AddToIDReferenceArray(cfxAttributeID id, IcfxObject* target);
  HRESULT RemoveFromIDReferenceArray(cfxAttributeID id, IcfxObject* target);
  HRESULT InternalGetReferenceArrayAsEnum(CcfxOrbQuery* filter, cfxAttributeID id, IcfxEnumID** out);
  HRESULT InternalGetReferenceArrayAsEnum(CcfxOrbQuery* filter, cfxAttributeID id, const cfxID& classFilter,
                                          IcfxEnumID** out);

 protected:
  virtual ~CcfxOrbObject();

 private:
  HRESULT InternalEnumAttributes(IcfxEnumAttributeID** out);
  template <class T>
  HRESULT GetArrayLocked(cfxAttributeID id, uint32_t capacity, T* buffer, uint32_t* count);

  COrbPersistBase* FindRecordAgain() const;

  zk::qal::AtomicInteger references_{1};
  CcfxOrbStorage* storage_;
  // Empty only while the record is let go; then the class and identifier below
  // find it again.
  mutable TOrbSwizzler<COrbPersistBase> record_;
  // Every record the object holds, found again or standing in, is of this class.
  const int32_t recordClassID_;
  EOrbGuid identifier_{};
  // record_'s ID, written under the database mutex whenever record_ is set.
  std::atomic<int32_t> recordID_{0};
  CcfxOrbClass* class_ = nullptr;
  bool root_ = false;
};
