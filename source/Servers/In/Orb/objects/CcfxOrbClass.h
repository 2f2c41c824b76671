#pragma once
// CcfxOrbClass: the object the storage hands out for one schema class, over
// the class record (an instance of the class itself whose values are the class
// defaults; "Identifier" and "Class ID" hold the class GUID, "Base Class ID"
// the parent's, nil for a root class).
//
// Invariants:
// - The class never writes attribute values except "Base Class ID" (record
//   only, no change record); every other setter answers CFX_E_READONLY.
//   Writes made through a blob it hands out are recorded by the blob.
// - The type set only grows; the own-attribute count is computed once.
// - The class GUID is read from the record once: "Identifier" of a class record
//   is written only when the record is made, so only a reload that brings
//   another record forgets it.
// - The base class last found is remembered uncounted with the GUID it was
//   found for; it is used only while "Base Class ID", read afresh on every
//   call, still names that GUID and the storage has dropped no class object
//   since (its class cache holds the remembered one until then).
// - A reload after a rollback points the class at the record of the same ID;
//   when none is found any more it keeps the record it had.
//
// Locking: every operation that reads the record or the metaclass holds the
// process-wide database mutex; reference counting, query-interface and the
// fixed answers take none. One class object per class is shared by every
// caller of the storage; the storage's class cache keeps it alive.
#include <cstdint>
#include <set>

#include "objectdb/schema/OrbPersist.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "zk/qal/AtomicInteger.h"

class COrbDatabase;
class COrbIDSwizzler;
class CcfxOrbObject;
class CcfxOrbStorage;
class EOrbBlob;

inline constexpr IID IID_CcfxOrbClass = {0x815e26c2, 0x7d9c, 0x11d3, {0xaa, 0x03, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

using cfxIDSet = std::set<cfxID, cfxIDLess>;

class CcfxOrbClass final : public IcfxClassEx, public IcfxPersistStream {
 public:
  // Count 1; one use of the record.
  CcfxOrbClass(CcfxOrbStorage* storage, COrbPersistBase* record);
  CcfxOrbClass(const CcfxOrbClass&) = delete;
  CcfxOrbClass& operator=(const CcfxOrbClass&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetID(cfxID* out) override;
  HRESULT GetClass(IcfxClass** out) override;
  // Index of the first of the classes that this class is, or is derived from.
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override;
  HRESULT Check(IcfxError** out) override;
  HRESULT Commit(IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;

  HRESULT SetI32(cfxAttributeID id, int32_t value) override;
  HRESULT SetU32(cfxAttributeID id, uint32_t value) override;
  HRESULT SetF64(cfxAttributeID id, double value) override;
  // Only "Base Class ID" is written.
  HRESULT SetGuid(cfxAttributeID id, GUID value) override;
  HRESULT SetString(cfxAttributeID id, const wchar_t* value) override;
  HRESULT SetBlob(cfxAttributeID id, IcfxBlob* value) override;
  HRESULT SetReference(cfxAttributeID id, IcfxObject* value) override;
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
  HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) override;
  HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) override;
  HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) override;
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) override;
  HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) override;
  // Buffers are sized by the stored count, never by the caller's capacity.
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                            uint32_t* count) override;
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;
  HRESULT GetStorage(IcfxStorage** out) override;

  HRESULT GetName(wchar_t** out) override;
  // S_FALSE with a null output for a root class.
  HRESULT GetBaseClass(IcfxClass** out) override;
  HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) override;
  // Only the attributes this class introduces.
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID** out) override;

  HRESULT Operation47(uint32_t value) override;
  HRESULT Operation48(uint32_t value) override;
  HRESULT GetDatabaseClassID(int32_t* out) override;
  HRESULT Operation50(int32_t* out) override;
  HRESULT Operation51(int32_t* out) override;
  HRESULT Operation52(int32_t* out) override;
  HRESULT Operation53(uint32_t value) override;
  HRESULT Operation54(uint32_t value) override;

  // The class stream: u32 1, class GUID, name, base GUID, i32 record ID, the
  // own attributes' descriptions, then every attribute's value.
  HRESULT Save(IcfxOutputStream* stream) override;
  HRESULT Load(IcfxInputStream* stream) override;

  // For the rest of the library.
  COrbPersistBase* GetRecord() const { return record_.getObject(); }
  CcfxOrbStorage* GetOrbStorage() const { return storage_; }
  // The record's default reference as a new stored object; S_FALSE with null
  // for an empty reference or a target that no longer exists.
  HRESULT InternalGetReference(cfxAttributeID id, CcfxOrbObject** out);
  // The number of 32-bit elements of a Blob attribute (external ID).
  HRESULT GetArrayCount(cfxAttributeID id, uint32_t* count);
  // Stored objects for the IDs found among configured objects, packed to the
  // front; S_FALSE when some were not found.
  HRESULT InternalGetIDReferenceArray(int32_t* ids, uint32_t n, CcfxOrbObject** objects, uint32_t* count);
  // Fills types with this class's GUID and its ancestors'.
  HRESULT GetTypes(cfxIDSet& types);
  int32_t GetOwnAttributeCount();
  // Re-finds the record by its ID after a rollback.
  HRESULT ReloadPersist(COrbDatabase* database);

 private:
  ~CcfxOrbClass();

  template <class T>
  HRESULT GetNumericArray(cfxAttributeID id, uint32_t capacity, T* buffer, uint32_t* count);
  // The walk of GetTypes: adds this class's GUID and its ancestors' to the
  // type set.
  HRESULT GatherTypes();
  HRESULT FindBaseClass(CcfxOrbClass** out);
  EOrbBlob* FindBlob(uint32_t tag) const;
  HRESULT SaveMetaAttributes(IcfxOutputStream* stream);
  HRESULT SaveAttributes(IcfxOutputStream* stream);

  zk::qal::AtomicInteger references_{1};
  CcfxOrbStorage* storage_;
  TOrbSwizzler<COrbPersistBase> record_;
  cfxIDSet types_;
  int32_t ownAttributes_ = -1;
  cfxID id_{};
  bool idKnown_ = false;
  cfxID baseID_{};
  CcfxOrbClass* base_ = nullptr;
  uint32_t baseDrops_ = 0;
  // Equal to the count of the type walk in progress when the walk has met
  // this class: a chain that "Base Class ID" closed on itself ends there.
  uint64_t walkMark_ = 0;
};

// The record a stored reference names, loaded when needed; null when the
// database reports it missing. Other engine errors pass on.
COrbPersistBase* cfxOrbGetSwizzledObject(COrbIDSwizzler& reference);
