/*
 * Keeps one attribute's ID, name, type and flags in memory and moves them to and from a stream.
 * Save writes the four fields in the order in which Load reads them, so a change to one must be
 * made in the other. The getters hand out copies and the object stays owner of its name, which
 * Load replaces and the destructor frees.
 */
#include "source/Common/CcfxMetaAttributeImpl.h"

#include "source/Common/cfxMemory.h"
#include "support/GuidCompare.h"

CcfxMetaAttributeImpl::~CcfxMetaAttributeImpl() { cfxFree(name_); }

HRESULT CcfxMetaAttributeImpl::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxMetaAttribute)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxMetaAttribute*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxMetaAttributeImpl::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxMetaAttributeImpl::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxMetaAttributeImpl::GetID(cfxAttributeID* out) {
  if (out == nullptr) return E_POINTER;
  *out = id_;
  return S_OK;
}

HRESULT CcfxMetaAttributeImpl::GetName(wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  // The caller gets a string of its own, which a later Load does not disturb.
  return cfxDuplicateString2(name_, out);
}

HRESULT CcfxMetaAttributeImpl::GetType(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = type_;
  return S_OK;
}

HRESULT CcfxMetaAttributeImpl::GetFlags(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = flags_;
  return S_OK;
}

HRESULT CcfxMetaAttributeImpl::Load(IcfxInputStream* stream) {
  if (stream == nullptr) return E_POINTER;
  uint32_t id = 0;
  HRESULT result = stream->ReadU32(&id);
  if (FAILED(result)) return result;
  wchar_t* name = nullptr;
  result = stream->ReadString(&name);
  if (FAILED(result)) return result;
  // The old name goes only once the new one is in hand.
  cfxFree(name_);
  name_ = name;
  int32_t type = 0;
  int32_t flags = 0;
  result = stream->ReadI32(&type);
  if (SUCCEEDED(result)) result = stream->ReadI32(&flags);
  // Leaves the new name beside the old numbers: an object with ID 7 and name "a", loading 8 and
  // "b" from a stream cut there, ends with 7 and "b".
  if (FAILED(result)) return result;
  id_ = id;
  type_ = static_cast<uint32_t>(type);
  flags_ = static_cast<uint32_t>(flags);
  return result;
}

HRESULT CcfxMetaAttributeImpl::Save(IcfxOutputStream* stream) const {
  if (stream == nullptr) return E_POINTER;
  HRESULT result = stream->WriteU32(id_);
  if (SUCCEEDED(result)) result = stream->WriteString(name_);
  // Signed in the stream but unsigned here; the casts keep the bits, so 0x80000000 survives a save
  // and load.
  if (SUCCEEDED(result)) result = stream->WriteI32(static_cast<int32_t>(type_));
  if (SUCCEEDED(result)) result = stream->WriteI32(static_cast<int32_t>(flags_));
  return result;
}
