#pragma once
// The expert plug-in interfaces: what an expert library's two entry points
// hand out (resource experts and object experts), the newer and optional
// interfaces a resource expert may answer, and the context the store passes to
// a synchronisation pass. Experts implement them; the store calls them only
// through its wrappers, which isolate what an expert throws.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTarget.h"
#include "source/Common/cfxTypes.h"

class IcfxConfiguration;
class IcfxObject;

// One modified object handed to a resource expert's batch update: the object as
// the expert sees it and the attributes that changed. 12 bytes on the target.
struct cfxModifiedObject {
  IcfxObject* object;
  uint32_t count;
  const cfxAttributeID* ids;
};
#if CFX_TARGET_LAYOUT
static_assert(sizeof(cfxModifiedObject) == 12);
#endif

// Why a synchronisation pass runs; passed through to the expert unchanged.
using cfxSynchronizationReason = int32_t;
// Kinds of schema change handed to an expert's upgrade and downgrade calls.
using cfxUpgradeType = int32_t;
using cfxDowngradeType = int32_t;

inline constexpr IID IID_IcfxResourceExpert2 = {0x7009d101, 0xd533, 0x11d4, {0xaa, 0x68, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_IcfxResourceExpert3 = {0x49202f4d, 0x2dbf, 0x465d, {0xa3, 0xa3, 0x77, 0xe2, 0x3e, 0x03, 0xb5, 0x06}};
inline constexpr IID IID_IcfxResourceExpert4 = {0x94d936e4, 0x8b92, 0x42ce, {0x91, 0x32, 0x7e, 0x0f, 0x51, 0x99, 0xd7, 0x1e}};
inline constexpr IID IID_IcfxResourceExpertWithDowngradeSupport = {0x6e355f39, 0x00ec, 0x4008, {0xbf, 0x42, 0xa9, 0x48, 0xd3, 0x54, 0x4c, 0x37}};
inline constexpr IID IID_IcfxOfflineResourceExpert = {0x254a59c3, 0x40f6, 0x4b76, {0xaa, 0x86, 0x85, 0x32, 0xf6, 0xc9, 0xee, 0x61}};
inline constexpr IID IID_IcfxImportExportFilter = {0x6f3c1492, 0x04ec, 0x11d4, {0xaa, 0x1e, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
// Answered (as IcfxObject) only by a configuration object that an object
// expert claims: the expert hears of its use, so no copy of it stands in for it.
inline constexpr IID IID_IcfxExpertClaimed = {0xe9a2d6a6, 0x9952, 0x416e, {0x8f, 0xd1, 0x99, 0x3a, 0x1a, 0xc3, 0xf2, 0xef}};
inline constexpr IID IID_IcfxImportExportFilter2 = {0x7009d103, 0xd533, 0x11d4, {0xaa, 0x68, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

// The parameters of one synchronisation pass. It lives for one call: an expert
// must not keep it.
class IcfxResourceExpertContext : public IUnknown {
 public:
  virtual HRESULT GetPass(uint32_t* pass) = 0;
  virtual HRESULT GetReason(cfxSynchronizationReason* reason) = 0;
  // Buffer size 0 asks for the size; a smaller buffer gets a truncated copy
  // and S_FALSE.
  virtual HRESULT GetUserData(uint32_t bufferSize, unsigned char* buffer, uint32_t* size) = 0;
};

class IcfxResourceExpert : public IUnknown {
 public:
  virtual HRESULT InitializeForConfiguration(IcfxConfiguration* configuration, IcfxError** error) = 0;
  virtual HRESULT FinalizeForConfiguration(IcfxConfiguration* configuration) = 0;
  virtual HRESULT AddResourceForObject(IcfxObject* object, IcfxError** error) = 0;
  virtual HRESULT RemoveResourceForObject(IcfxObject* object, IcfxError** error) = 0;
  virtual HRESULT PlugAndPlayAction(uint32_t actionFlags, uint32_t actionData, IcfxError** error) = 0;
  virtual HRESULT SynchronizeToConfiguration(IcfxConfiguration* configuration, uint32_t pass) = 0;
};

class IcfxResourceExpert2 : public IcfxResourceExpert {
 public:
  using IcfxResourceExpert::SynchronizeToConfiguration;
  virtual HRESULT SynchronizeToConfiguration(IcfxConfiguration* configuration,
                                             IcfxResourceExpertContext* context) = 0;
  virtual HRESULT UpgradeResources(IcfxConfiguration* configuration, cfxUpgradeType type, uint32_t oldVersion,
                                   uint32_t newVersion) = 0;
};

class IcfxResourceExpert3 : public IcfxResourceExpert2 {
 public:
  virtual HRESULT UpgradeResources2(IcfxConfiguration* configuration, cfxUpgradeType type, cfxID dictionary,
                                    uint32_t oldVersion, uint32_t newVersion) = 0;
};

class IcfxResourceExpert4 : public IcfxResourceExpert3 {
 public:
  virtual HRESULT UpdateResources(uint32_t addedObjectCount, IcfxObject** addedObjects, uint32_t removeObjectCount,
                                  IcfxObject** removedObjects, uint32_t modObjectCount,
                                  const cfxModifiedObject* modifiedObjects) = 0;
};

class IcfxResourceExpertWithDowngradeSupport : public IcfxResourceExpert4 {
 public:
  virtual HRESULT DowngradeResources2(IcfxConfiguration* configuration, cfxDowngradeType type, cfxID dictionary,
                                      uint32_t oldVersion, uint32_t newVersion) = 0;
};

// What an expert answers for an offline storage.
class IcfxOfflineResourceExpert : public IUnknown {
 public:
  virtual HRESULT InitializeForConfiguration(IcfxConfiguration* configuration, IcfxError** error) = 0;
  virtual HRESULT FinalizeForConfiguration(IcfxConfiguration* configuration) = 0;
  virtual HRESULT AddResourceForObject(IcfxObject* object, IcfxError** error) = 0;
  virtual HRESULT RemoveResourceForObject(IcfxObject* object, IcfxError** error) = 0;
  virtual HRESULT SynchronizeToConfiguration(IcfxConfiguration* configuration,
                                             IcfxResourceExpertContext* context) = 0;
};

class IcfxImportExportFilter : public IUnknown {
 public:
  virtual HRESULT ImportObject(IcfxObject* object) = 0;
  virtual HRESULT ExportObject(IcfxObject* object) = 0;
};

// Only the seventh operation is called by the store.
class IcfxImportExportFilter2 : public IUnknown {
 public:
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT ImportOldObject(IcfxObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion) = 0;
};

// Follows and validates the changes of the objects of the classes it claims.
class IcfxObjectExpert : public IUnknown {
 public:
  virtual HRESULT Attach(IcfxObject* object) = 0;
  virtual HRESULT Detach(IcfxObject* object) = 0;
  virtual HRESULT AttributeSet(IcfxObject* object, cfxAttributeID attribute) = 0;
  virtual HRESULT AttributeRead(IcfxObject* object, cfxAttributeID attribute) = 0;
  virtual HRESULT Check(IcfxObject* object, uint32_t count, cfxAttributeID* attributes) = 0;
  virtual HRESULT Commit(IcfxObject* object, uint32_t count, cfxAttributeID* attributes) = 0;
  virtual HRESULT Seventh(IcfxObject* object, uint32_t value, cfxAttributeID attribute) = 0;
};

// The two entry points an expert library exports with C linkage.
using cfxCreateExpertFunction = HRESULT (*)(GUID component, void** expert);
inline constexpr char kCfxCreateObjectExpertEntry[] = "cfxCreateObjectExpert";
inline constexpr char kCfxCreateResourceExpertEntry[] = "cfxCreateResourceExpert";
