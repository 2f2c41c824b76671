#pragma once
// CcfxGhostObject: an IcfxObject for an object the client does not hold, made
// by a client configuration when it is told of a change by object ID only, to
// hand to its observers; created as CZKComObject<CcfxGhostObject>, then
// Initialize. It knows the object's ID and class ID and nothing else.
//
// It holds one reference on its configuration, so an observer may keep it and
// ask IsType after the configuration's last other holder has gone. It answers
// IcfxObject only; every operation but GetID and IsType answers E_NOTIMPL and
// touches no argument. It changes only in Initialize: once handed out it may be
// used from any thread.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Servers/Out/Client/configuration/IcfxClientClassHost.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

class CcfxGhostObject : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxObject {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxGhostObject* object);

  // Takes a reference on the configuration (letting an earlier one go).
  // E_POINTER for a null configuration; S_OK.
  HRESULT Initialize(IcfxClientClassHost* configuration, const cfxID& objectID, const cfxID& classID);

  // E_POINTER for a null out; the object's ID.
  HRESULT GetID(cfxID* out) override;
  // E_POINTER for a null class list or out; otherwise the answer of the
  // proxy of the ghost's class (the configuration's failure when it cannot
  // give one, CFX_E_DISCONNECTED while it is not connected).
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override;

  HRESULT GetClass(IcfxClass** out) override;
  HRESULT Check(IcfxError** out) override;
  HRESULT Commit(IcfxError** out) override;
  HRESULT Revert() override;
  HRESULT EnumAttributes(IcfxEnumAttributeID** out) override;
  HRESULT SetI32(cfxAttributeID id, int32_t value) override;
  HRESULT SetU32(cfxAttributeID id, uint32_t value) override;
  HRESULT SetF64(cfxAttributeID id, double value) override;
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
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) override;
  HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) override;
  HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) override;
  HRESULT Clone(BOOL deep, IcfxObject** out) override;
  HRESULT GetAccess(uint32_t* out) override;
  HRESULT SetAccess(uint32_t access) override;
  HRESULT GetStorage(IcfxStorage** out) override;

  virtual ~CcfxGhostObject();

 protected:
  CcfxGhostObject() = default;

 private:
  IcfxClientClassHost* configuration_ = nullptr;
  cfxID objectID_ = kCfxNilID;
  cfxID classID_ = kCfxNilID;
};
