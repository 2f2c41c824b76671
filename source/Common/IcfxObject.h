#pragma once
// Objects, classes, blobs and meta-attributes. Attributes are named by their
// external cfxAttributeID. A wide string, array or record handed out is a
// cfxAlloc block the caller frees with cfxFree; an interface handed out carries
// one reference for the caller. Array getters fill the caller's buffer up to
// its capacity and return the number written through the count that follows.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"

class IcfxStorage;
class IcfxClass;
class IcfxBlob;
class IcfxMetaAttribute;
class IcfxQuery;
class IcfxEnumID;
class IcfxEnumAttributeID;

inline constexpr IID IID_IcfxObject = {0xf43df302, 0xff3d, 0x11d2, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxObject2 = {0xc4157db1, 0x6274, 0x40ea, {0x83, 0xe5, 0xe8, 0x8f, 0x65, 0x36, 0x34, 0x41}};
inline constexpr IID IID_IcfxObject3 = {0xa98b7684, 0x2acf, 0x48d9, {0x8f, 0x3b, 0xc0, 0x8e, 0x44, 0x0a, 0x69, 0x0a}};
inline constexpr IID IID_IcfxFastObject = {0x9524e331, 0x1e94, 0x48f9, {0x9f, 0xd5, 0x53, 0xed, 0x34, 0x71, 0x9f, 0x00}};
inline constexpr IID IID_IcfxFastObject2 = {0x099567b1, 0x66d8, 0x455f, {0xa2, 0x78, 0xb5, 0x9a, 0xb5, 0xc0, 0xd8, 0x4b}};
inline constexpr IID IID_IcfxRootObject = {0x0eb0ae78, 0x97bb, 0x44c3, {0x87, 0x71, 0xb6, 0x7b, 0xec, 0xe0, 0x23, 0x16}};
inline constexpr IID IID_IcfxPersistStream = {0x5143d6f5, 0x0009, 0x45c3, {0x99, 0x5e, 0x77, 0x5f, 0x13, 0x99, 0x53, 0xe3}};
inline constexpr IID IID_IcfxClass = {0xf43df303, 0xff3d, 0x11d2, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxClassEx = {0xcfc6bed1, 0x33ec, 0x11d3, {0x80, 0x01, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxBlob = {0x1e1d57d1, 0x2b2d, 0x11d3, {0x80, 0x01, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};
inline constexpr IID IID_IcfxClientBlob = {0x03d3150b, 0xac15, 0x11d3, {0xaa, 0x08, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};
inline constexpr IID IID_IcfxMetaAttribute = {0xf43df301, 0xff3d, 0x11d2, {0xbf, 0xf4, 0x00, 0x60, 0x97, 0xb7, 0x80, 0x02}};

// Typed attribute access to one object.
class IcfxObject : public IUnknown {
 public:
  virtual HRESULT GetID(cfxID* out) = 0;
  virtual HRESULT GetClass(IcfxClass** out) = 0;
  virtual HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) = 0;
  virtual HRESULT Check(IcfxError** out) = 0;
  virtual HRESULT Commit(IcfxError** out) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumAttributes(IcfxEnumAttributeID** out) = 0;

  virtual HRESULT SetI32(cfxAttributeID id, int32_t value) = 0;
  virtual HRESULT SetU32(cfxAttributeID id, uint32_t value) = 0;
  virtual HRESULT SetF64(cfxAttributeID id, double value) = 0;
  virtual HRESULT SetGuid(cfxAttributeID id, GUID value) = 0;
  virtual HRESULT SetString(cfxAttributeID id, const wchar_t* value) = 0;
  virtual HRESULT SetBlob(cfxAttributeID id, IcfxBlob* value) = 0;
  virtual HRESULT SetReference(cfxAttributeID id, IcfxObject* value) = 0;

  virtual HRESULT SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) = 0;
  virtual HRESULT SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) = 0;
  virtual HRESULT SetF64Array(cfxAttributeID id, uint32_t count, double* items) = 0;
  virtual HRESULT SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) = 0;
  virtual HRESULT SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) = 0;
  virtual HRESULT SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) = 0;

  virtual HRESULT GetI32(cfxAttributeID id, int32_t* out) = 0;
  virtual HRESULT GetU32(cfxAttributeID id, uint32_t* out) = 0;
  virtual HRESULT GetF64(cfxAttributeID id, double* out) = 0;
  virtual HRESULT GetGuid(cfxAttributeID id, GUID* out) = 0;
  virtual HRESULT GetString(cfxAttributeID id, wchar_t** out) = 0;
  virtual HRESULT GetBlob(cfxAttributeID id, IcfxBlob** out) = 0;
  virtual HRESULT GetReference(cfxAttributeID id, IcfxObject** out) = 0;

  virtual HRESULT GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) = 0;
  virtual HRESULT GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) = 0;
  virtual HRESULT GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) = 0;
  virtual HRESULT GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) = 0;
  virtual HRESULT GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) = 0;
  virtual HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                    uint32_t* count) = 0;

  virtual HRESULT AddToReferenceArray(cfxAttributeID id, IcfxObject* target) = 0;
  virtual HRESULT RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) = 0;
  virtual HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) = 0;
  virtual HRESULT Clone(BOOL deep, IcfxObject** out) = 0;
  virtual HRESULT GetAccess(uint32_t* out) = 0;
  virtual HRESULT SetAccess(uint32_t access) = 0;
  virtual HRESULT GetStorage(IcfxStorage** out) = 0;
};

class IcfxObject2 : public IcfxObject {
 public:
  virtual HRESULT Clone2(BOOL deep, IcfxObject** out) = 0;
};

class IcfxObject3 : public IUnknown {
 public:
  virtual HRESULT Clone3(BOOL deep, BOOL flag, IcfxObject** out) = 0;
};

// Reference reads that skip targets outside a class.
class IcfxFastObject : public IUnknown {
 public:
  virtual HRESULT GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) = 0;
  virtual HRESULT GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                    IcfxObject** buffer, uint32_t* count) = 0;
};

class IcfxFastObject2 : public IcfxFastObject {
 public:
  virtual HRESULT GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                          IcfxEnumID** out) = 0;
};

// A per-object flag of server-side objects: GetRootState answers S_OK when it
// is set, S_FALSE when clear.
class IcfxRootObject : public IUnknown {
 public:
  virtual HRESULT SetRootState(BOOL state) = 0;
  virtual HRESULT GetRootState() = 0;
};

// Save writes the attribute count, then each attribute in ascending internal
// ID as its external ID and typed value. Load is not implemented anywhere.
class IcfxPersistStream : public IUnknown {
 public:
  virtual HRESULT Save(IcfxOutputStream* stream) = 0;
  virtual HRESULT Load(IcfxInputStream* stream) = 0;
};

// A class; the setters it inherits answer CFX_E_READONLY.
class IcfxClass : public IcfxObject {
 public:
  virtual HRESULT GetName(wchar_t** out) = 0;
  virtual HRESULT GetBaseClass(IcfxClass** out) = 0;
  virtual HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) = 0;
  virtual HRESULT EnumMetaAttributes(IcfxEnumAttributeID** out) = 0;
};

// The in-process storage's own class interface. Its operations other than
// GetDatabaseClassID have fixed answers and no name of their own.
class IcfxClassEx : public IcfxClass {
 public:
  virtual HRESULT Operation47(uint32_t value) = 0;  // accepted, no effect
  virtual HRESULT Operation48(uint32_t value) = 0;  // accepted, no effect
  virtual HRESULT GetDatabaseClassID(int32_t* out) = 0;
  virtual HRESULT Operation50(int32_t* out) = 0;  // -1
  virtual HRESULT Operation51(int32_t* out) = 0;  // -1
  virtual HRESULT Operation52(int32_t* out) = 0;  // 0
  virtual HRESULT Operation53(uint32_t value) = 0;  // E_NOTIMPL
  virtual HRESULT Operation54(uint32_t value) = 0;  // E_NOTIMPL
};

// A byte array value.
class IcfxBlob : public IUnknown {
 public:
  virtual HRESULT SetBytes(uint32_t size, unsigned char* bytes) = 0;
  virtual HRESULT GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* size) = 0;
  virtual HRESULT AppendBytes(uint32_t size, unsigned char* bytes) = 0;
};

// The out-of-process client's own blob: IcfxBlob, the two destructor slots,
// then a setter that also accepts an empty array and clears the blob. A value
// written into a blob attribute goes through it when the blob has it.
class IcfxClientBlob : public IcfxBlob {
 public:
  virtual ~IcfxClientBlob() = default;
  virtual HRESULT SetBytesOrClear(uint32_t size, unsigned char* bytes) = 0;
};

// The description of one attribute of a class.
class IcfxMetaAttribute : public IUnknown {
 public:
  virtual HRESULT GetID(cfxAttributeID* out) = 0;
  virtual HRESULT GetName(wchar_t** out) = 0;
  virtual HRESULT GetType(uint32_t* out) = 0;  // a cfxAttributeType
  virtual HRESULT GetFlags(uint32_t* out) = 0;
};
