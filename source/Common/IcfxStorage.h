#pragma once
// Storages and the configurations over them. Every operation runs on the
// storage's objects named by cfxID; results follow the conventions of
// IcfxObject.h.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxForward.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/cfxTypes.h"

struct cfxStartupOptions;

inline constexpr IID IID_IcfxStorage = {0xf43df304, 0xff3d, 0x11d2, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxConfiguration = {0x016a1c62, 0x19f1, 0x11d3, {0xbf, 0xfd, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxConfiguration2 = {0x7009d105, 0xd533, 0x11d4, {0xaa, 0x68, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_IcfxConfiguration3 = {0x764991a6, 0xc499, 0x4885, {0x9f, 0x68, 0x8c, 0xcb, 0x37, 0xb2, 0x02, 0xf2}};
inline constexpr IID IID_IcfxConfiguration4 = {0x9700d469, 0xeb60, 0x4a02, {0x85, 0x4b, 0xe9, 0x92, 0x1b, 0x82, 0xc4, 0xc4}};
inline constexpr IID IID_IcfxConfiguration5 = {0x511b5fcb, 0x9a66, 0x4126, {0xbe, 0x92, 0xd0, 0xc5, 0x58, 0x76, 0xd2, 0x72}};
inline constexpr IID IID_IcfxConfiguration6 = {0xacd7ec8f, 0xd018, 0x44a5, {0x8b, 0x17, 0xf2, 0x77, 0xba, 0xf1, 0x2d, 0x32}};
inline constexpr IID IID_IcfxStorageForDowngrade = {0xa8502562, 0x26bf, 0x49a7, {0xa0, 0xd4, 0xbf, 0x8e, 0xf6, 0x63, 0x3e, 0x55}};
inline constexpr IID IID_IcfxFastStorage = {0xb83f43e3, 0x9303, 0x11d4, {0xaa, 0x5d, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

// An object store.
class IcfxStorage : public IUnknown {
 public:
  virtual HRESULT GetURL(wchar_t** url) = 0;
  virtual HRESULT SetLocale(cfxLocale locale) = 0;
  virtual HRESULT GetLocale(cfxLocale* out) = 0;
  virtual HRESULT CreateClassQuery(cfxID classID, BOOL includeSubclasses, cfxQueryOperator op,
                                   IcfxQuery** out) = 0;
  virtual HRESULT CreateObjectQuery(cfxID classID, BOOL includeSubclasses, cfxQueryOperator op,
                                    IcfxQuery** out) = 0;
  virtual HRESULT GetClass(cfxID classID, IcfxClass** out) = 0;
  virtual HRESULT EnumClasses(IcfxQuery* query, IcfxEnumID** out) = 0;
  // Mask bits 0x1 add, 0x2 remove, 0x8 modify; the nil target observes every object.
  virtual HRESULT AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) = 0;
  virtual HRESULT RemoveObserver(IcfxStorageObserver* observer) = 0;
  virtual HRESULT Commit(uint32_t flags, IcfxError** out) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) = 0;
  virtual HRESULT ImportFromFile(const wchar_t* file) = 0;
  virtual HRESULT ReserveSpace(cfxID classID, uint32_t count) = 0;
  virtual HRESULT CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) = 0;
  virtual HRESULT CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) = 0;
  virtual HRESULT AddObjectAsRemote(IcfxObject* object) = 0;
  virtual HRESULT RemoveObject(cfxID object, IcfxError** out) = 0;
  virtual HRESULT RemoveObjects(uint32_t count, cfxID* objects) = 0;
  virtual HRESULT GetObject(cfxID object, IcfxObject** out) = 0;
  virtual HRESULT GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) = 0;
  virtual HRESULT GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) = 0;
  virtual HRESULT GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) = 0;
  virtual HRESULT GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) = 0;
  virtual HRESULT GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) = 0;
  virtual HRESULT GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) = 0;
  virtual HRESULT GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) = 0;
  virtual HRESULT EnumObjects(IcfxQuery* query, IcfxEnumID** out) = 0;
  virtual HRESULT AddIndex(cfxID classID, cfxAttributeID id) = 0;
  virtual HRESULT RemoveIndex(cfxID classID, cfxAttributeID id) = 0;
  virtual HRESULT UpdateIndices() = 0;
};

// A configuration over a storage. Only the server configuration accepts
// SetStorage; every wrapper answers CFX_E_READONLY.
class IcfxConfiguration : public IcfxStorage {
 public:
  virtual HRESULT GetStorage(IcfxStorage** out) = 0;
  virtual HRESULT SetStorage(IcfxStorage* storage) = 0;
  virtual HRESULT Logon(const wchar_t* user, const wchar_t* domain, const wchar_t* password) = 0;
  virtual HRESULT Logoff() = 0;
  virtual HRESULT AddConfigurationObserver(IcfxConfigurationObserver* observer) = 0;
  virtual HRESULT RemoveConfigurationObserver(IcfxConfigurationObserver* observer) = 0;
  virtual HRESULT DeployToStorage(IcfxObject* object, IcfxStorage* storage) = 0;
  virtual HRESULT RunResourceExperts(uint32_t count, cfxID* objects) = 0;
};

class IcfxConfiguration2 : public IcfxConfiguration {
 public:
  virtual HRESULT RunResourceExperts2(uint32_t count, cfxID* objects, uint32_t size, unsigned char* data) = 0;
};

class IcfxConfiguration3 : public IcfxConfiguration2 {
 public:
  virtual HRESULT RunResourceExpertsForObjects(uint32_t count, cfxID* objects, uint32_t size,
                                               unsigned char* data) = 0;
  // AddObserver that also answers the configuration's ID.
  virtual HRESULT AddObserver2(uint32_t mask, cfxID target, IcfxStorageObserver* observer,
                               cfxID* configuration) = 0;
  virtual HRESULT GetConfigurationID(cfxID* out) = 0;
};

// Implemented by the client configuration only, which gives the operations
// without a name of their own their meaning.
class IcfxConfiguration4 : public IcfxConfiguration3 {
 public:
  virtual HRESULT Reconnect2(cfxStartupOptions* options, BOOL* reconnected) = 0;
  // The second version word of the dictionary's record in the newest snapshot.
  virtual HRESULT GetDictionaryDependencyValue(cfxID dictionary, uint32_t* value) = 0;
  // E_FAIL when the server answers CFX_E_NOSERVER or CFX_E_DISCONNECTED, else S_OK.
  virtual HRESULT CheckConnection() = 0;
  virtual HRESULT Operation49(void* argument, uint32_t* out) = 0;
};

class IcfxConfiguration5 : public IcfxConfiguration4 {
 public:
  virtual HRESULT GetServerVersion(uint32_t* out) = 0;  // E_FAIL while it is 0
};

class IcfxConfiguration6 : public IcfxConfiguration5 {
 public:
  virtual HRESULT GetLastPastDueExpert(wchar_t** out) = 0;
  virtual HRESULT GetCurrentExpert(wchar_t** out) = 0;
  virtual HRESULT RefreshHook() = 0;  // the server re-reads its test hooks
};

// The in-process storage's object lookup that also finds the temporary
// records IcfxStorage::GetObject refuses.
class IcfxStorageForDowngrade : public IUnknown {
 public:
  virtual HRESULT GetObjectNoTemporaryChecking(cfxID object, IcfxObject** out) = 0;
};

// Object-pointer variants of the storage's operations.
class IcfxFastStorage : public IUnknown {
 public:
  virtual HRESULT EnumObjects(IcfxQuery* query, IcfxEnumObject** out) = 0;
  virtual HRESULT GetObject(cfxID object, cfxID classID, IcfxObject** out) = 0;
  virtual HRESULT GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) = 0;
  virtual HRESULT RemoveObjectByClass(cfxID classID, cfxID object) = 0;
  virtual HRESULT RemoveObject(IcfxObject* object) = 0;
  virtual HRESULT RemoveObjects(uint32_t count, IcfxObject** objects) = 0;
};
