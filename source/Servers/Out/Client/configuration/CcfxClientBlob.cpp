/*
 * Reads and changes one blob attribute through the proxy that owns it, an object or a class.
 * Create ties a new blob to its owner and attribute ID; GetBytes then goes through Read and the
 * setters through Change. Both look the value up afresh inside the owner's Guarded call and hand
 * it to a lambda. Argument checks are worked out first as an HRESULT and passed along, so the
 * owner's prologue decides when they are reported.
 */
#include "source/Servers/Out/Client/configuration/CcfxClientBlob.h"

#include <algorithm>
#include <cstring>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

namespace {

constexpr char kSigCreate[] = "static HRESULT CcfxClientBlob::Create(owner, cfxAttributeID, IcfxBlob**)";
constexpr char kSigAppend[] = "virtual HRESULT CcfxClientBlob::AppendBytes(u32, unsigned char*)";

// The size is tested first, so size 0 with a null array gives E_INVALIDARG, not E_POINTER.
HRESULT Bytes(uint32_t size, const unsigned char* bytes) {
  if (size == 0) return E_INVALIDARG;
  return bytes == nullptr ? E_POINTER : S_OK;
}

bool IsBlob(cfxAttributeType type) { return type == cfxBlobType; }

}  // namespace

const ZKInterfaceMapEntry* CcfxClientBlob::InterfaceMap(CcfxClientBlob* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxClientBlob>(object, &IID_IcfxBlob),
                                            zkMapEntry<IcfxClientBlob>(object, &IID_IcfxClientBlob),
                                            kZKMapEndEntry};
  return map;
}

HRESULT CcfxClientBlob::Create(CcfxClientObject* owner, cfxAttributeID id, IcfxBlob** out) {
  *out = nullptr;
  CZKComObject<CcfxClientBlob>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientBlob>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigCreate);
  // Counted through the same interface the destructor releases; the destructor goes by object_, so
  // pointer and reference must be set together.
  static_cast<IcfxObject2*>(owner)->AddRef();
  made->object_ = owner;
  made->id_ = id;
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT CcfxClientBlob::Create(CcfxClientClass* owner, cfxAttributeID id, IcfxBlob** out) {
  *out = nullptr;
  CZKComObject<CcfxClientBlob>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientBlob>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigCreate);
  static_cast<IcfxClass*>(owner)->AddRef();
  made->class_ = owner;
  made->id_ = id;
  made->AddRef();
  *out = made;
  return S_OK;
}

CcfxClientBlob::~CcfxClientBlob() {
  // Each Create sets just one of the two owners, so one of these releases runs.
  if (object_ != nullptr) static_cast<IcfxObject2*>(object_)->Release();
  if (class_ != nullptr) static_cast<IcfxClass*>(class_)->Release();
}

template <class Body>
HRESULT CcfxClientBlob::Read(HRESULT arguments, Body&& body) {
  if (object_ != nullptr) {
    return object_->Guarded(CcfxClientObject::Gate::kRead, arguments, true, [&] {
      CcfxValue* value = nullptr;
      const HRESULT looked = object_->values_.Lookup(id_, &value);
      if (FAILED(looked)) return looked;
      if (value == nullptr) return CFX_E_NOATTRIBUTE;
      return IsBlob(value->type) ? body(*value) : CFX_E_TYPEMISMATCH;
    });
  }
  // The class's Guarded takes a bool and turns any argument failure into E_POINTER. That loses
  // nothing while GetBytes, the one user of Read, passes only S_OK or E_POINTER.
  return class_->Guarded(true, arguments == S_OK, [&] {
    CcfxValue* value = nullptr;
    const HRESULT found = class_->Find(id_, cfxBlobType, &value);
    return FAILED(found) ? found : body(*value);
  });
}

template <class Apply>
HRESULT CcfxClientBlob::Change(HRESULT arguments, Apply&& apply) {
  // A class owner is refused here, before the arguments or the connection are looked at.
  if (object_ == nullptr) return E_FAIL;
  return object_->Guarded(CcfxClientObject::Gate::kChange, arguments, true,
                          [&] { return object_->Modify(id_, IsBlob, apply); });
}

HRESULT CcfxClientBlob::SetBytes(uint32_t size, unsigned char* bytes) {
  return Change(Bytes(size, bytes), [&](CcfxValue& value) { return value.InternalSetArray(size, bytes); });
}

HRESULT CcfxClientBlob::SetBytesOrClear(uint32_t size, unsigned char* bytes) {
  // Size 0 with a null array passes and reaches InternalSetArray as an empty value; size 0 with an
  // array is contradictory and gives E_INVALIDARG.
  const HRESULT arguments = size == 0 ? (bytes != nullptr ? E_INVALIDARG : S_OK) : Bytes(size, bytes);
  return Change(arguments, [&](CcfxValue& value) { return value.InternalSetArray(size, bytes); });
}

// The new bytes go into a new block first: when it cannot be had, the blob
// is as it was.
HRESULT CcfxClientBlob::AppendBytes(uint32_t size, unsigned char* bytes) {
  return Change(Bytes(size, bytes), [&](CcfxValue& value) {
    cfxCountedBlock<unsigned char>& blob = value.payload.blob;
    const uint32_t held = cfxHeldCount(blob);
    // Summed in 64 bits so the limit test sees the true total: 4294967295 held plus 1 gives
    // 4294967296, which is above UINT32_MAX and ends as out of memory instead of wrapping to 0.
    const uint64_t total = uint64_t(held) + size;
    unsigned char* grown = CFX_TEST_POINT_NT() || total > UINT32_MAX ? nullptr : cfxAllocElements<unsigned char>(total);
    if (grown == nullptr) return cfxOutOfMemory(kSigAppend);
    // An empty blob may have no block, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (held != 0) std::memcpy(grown, blob.items, held);
    std::memcpy(grown + held, bytes, size);
    // Freed only now, because the first copy reads from the old block.
    cfxFree(blob.items);
    blob = {uint32_t(total), grown};
    return S_OK;
  });
}

HRESULT CcfxClientBlob::GetBytes(uint32_t capacity, unsigned char* buffer, uint32_t* size) {
  // A null buffer is accepted when capacity is 0, the call that only asks for the size.
  const HRESULT arguments = size == nullptr || (capacity != 0 && buffer == nullptr) ? E_POINTER : S_OK;
  return Read(arguments, [&](const CcfxValue& value) {
    const uint32_t held = cfxHeldCount(value.payload.blob);
    if (capacity == 0) {
      *size = held;
      return S_OK;
    }
    // With 10 bytes held, capacity 4 copies 4, sets *size to 4 and returns S_FALSE; capacity 16
    // copies 10 and returns S_OK.
    const uint32_t n = std::min(capacity, held);
    if (n != 0) std::memcpy(buffer, value.payload.blob.items, n);
    *size = n;
    return capacity < held ? S_FALSE : S_OK;
  });
}
