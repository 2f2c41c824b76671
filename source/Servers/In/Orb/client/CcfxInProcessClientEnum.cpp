/*
 * Lets an in-process caller walk the enumerators of the inner layer without holding them directly.
 * IDs pass through as they are, while each non-null object fetched is replaced in its slot by a
 * wrapper the facade makes, all or none. Both enumerators share the helpers below for interface
 * queries and clones, keep no position of their own and start with one reference, which belongs to
 * whoever created them. The object enumerator also keeps its facade alive and lets go of it last.
 */
#include "source/Servers/In/Orb/client/CcfxInProcessClientEnum.h"

#include "source/Common/IcfxObject.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/config/cfxChunkedNext.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

using cfxclient::Guarded;
using cfxclient::Make;

namespace {

// The shared IUnknown answer of both enumerators.
template <class Self>
HRESULT Answer(Self* self, bool known, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // *out is already null here, so a refused interface leaves no stale pointer with the caller.
  if (!known) return E_NOINTERFACE;
  *out = self;
  self->AddRef();
  return S_OK;
}

// The inner clone wrapped by `make`(inner clone); E_OUTOFMEMORY when it cannot be.
template <class Inner, class Outer, class MakeWrapper>
HRESULT CloneWrapped(Inner* inner, Outer** out, MakeWrapper make) {
  // Tested before the output pointer, so a wrapper without an inner enumerator answers E_FAIL even
  // when `out` is null as well.
  if (inner == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  Inner* clone = nullptr;
  HRESULT result = inner->Clone(&clone);
  if (FAILED(result)) return result;
  *out = nullptr;
  // A success that brought no clone is passed on unchanged, with *out null.
  if (clone == nullptr) return result;
  *out = make(clone);
  // The wrapper took its own reference in its constructor, so the one Clone handed over is given
  // back here; when `make` failed, this keeps the clone from leaking.
  clone->Release();
  return *out != nullptr ? result : E_OUTOFMEMORY;
}

// Releases the first `count` objects, leaving their slots null.
void ReleaseAll(IcfxObject** objects, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Null slots are expected: the inner enumerator may yield null entries, and a slot whose
    // wrapping failed has been cleared.
    if (objects[i] != nullptr) objects[i]->Release();
    objects[i] = nullptr;
  }
}

}  // namespace

// ---- IDs

CcfxInProcessClientEnumID::CcfxInProcessClientEnumID(IcfxEnumID* inner) : inner_(inner) {
  if (inner_ != nullptr) inner_->AddRef();
}

CcfxInProcessClientEnumID::~CcfxInProcessClientEnumID() {
  if (inner_ != nullptr) inner_->Release();
}

HRESULT CcfxInProcessClientEnumID::QueryInterface(REFIID iid, void** out) {
  return Answer(static_cast<IcfxEnumID*>(this), cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxEnumID),
                out);
}
uint32_t CcfxInProcessClientEnumID::AddRef() { return static_cast<uint32_t>(references_.increment()); }
uint32_t CcfxInProcessClientEnumID::Release() {
  // Kept in a local because no member may be touched once the object has deleted itself.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxInProcessClientEnumID::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (inner_ == nullptr) return E_FAIL;
  if (count == 0) return E_INVALIDARG;
  if (ids == nullptr) return E_POINTER;
  // This class has no facade, so the name means the free cfxclient::Guarded; inside
  // CcfxInProcessClientEnumObject the same name finds the private member, which asks the facade
  // first.
  return Guarded("virtual HRESULT CcfxInProcessClientEnumID::Next(u32, cfxID*, u32*)",
                 [&] { return inner_->Next(count, ids, fetched); });
}

HRESULT CcfxInProcessClientEnumID::Skip(uint32_t count) { return inner_ != nullptr ? inner_->Skip(count) : E_FAIL; }
HRESULT CcfxInProcessClientEnumID::Reset() { return inner_ != nullptr ? inner_->Reset() : E_FAIL; }

HRESULT CcfxInProcessClientEnumID::Clone(IcfxEnumID** out) {
  static constexpr char kSig[] = "virtual HRESULT CcfxInProcessClientEnumID::Clone(IcfxEnumID**)";
  return Guarded(kSig, [&] {
    return CloneWrapped(inner_, out,
                        [](IcfxEnumID* clone) { return Make<CcfxInProcessClientEnumID>(CFX_TEST_POINT_NT(), kSig, clone); });
  });
}

// ---- Objects

CcfxInProcessClientEnumObject::CcfxInProcessClientEnumObject(CcfxInProcessClientCfg* facade, IcfxEnumObject* inner)
    : facade_(facade), inner_(inner) {
  facade_->Hold();
  if (inner_ != nullptr) inner_->AddRef();
}

CcfxInProcessClientEnumObject::~CcfxInProcessClientEnumObject() {
  // The reverse of the constructor: the facade is still held while the inner enumerator is let go.
  if (inner_ != nullptr) inner_->Release();
  facade_->Drop();
}

HRESULT CcfxInProcessClientEnumObject::QueryInterface(REFIID iid, void** out) {
  const bool known = cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxEnumObject) ||
                     cfxIsEqualGuid(iid, IID_IcfxEnumObjectBiDirectional);
  return Answer(static_cast<IcfxEnumObjectBiDirectional*>(this), known, out);
}
uint32_t CcfxInProcessClientEnumObject::AddRef() { return static_cast<uint32_t>(references_.increment()); }
uint32_t CcfxInProcessClientEnumObject::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxInProcessClientEnumObject::Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) {
  static constexpr char kSig[] = "virtual HRESULT CcfxInProcessClientEnumObject::Next(u32, IcfxObject**, u32*)";
  if (inner_ == nullptr) return E_FAIL;
  if (count == 0) return E_INVALIDARG;
  if (objects == nullptr) return E_POINTER;
  const auto fetch = [&](uint32_t want, IcfxObject** slots, uint32_t* got) {
    return Guarded(kSig, [&] { return inner_->Next(want, slots, got); });
  };
  // Replaces the stored objects by their wrappers in the same slots. If 3 objects came and the
  // second cannot be wrapped, slot 0 holds a wrapper, the third is no longer tried, all 3 stored
  // objects are released and ReleaseAll then drops the wrapper in slot 0.
  const auto wrap = [&](IcfxObject** slots, uint32_t got) {
    return Guarded(kSig, [&] {
      HRESULT result = S_OK;
      for (uint32_t i = 0; i < got; ++i) {
        IcfxObject* item = slots[i];
        // Cleared first, so that after a failure ReleaseAll finds only wrappers or null here,
        // never a stored object that was already released.
        slots[i] = nullptr;
        if (item == nullptr) continue;
        CcfxInProcessClientObject* wrapper = nullptr;
        if (SUCCEEDED(result) && SUCCEEDED(facade_->TransformInternalToExternal(item, &wrapper)))
          slots[i] = static_cast<IcfxObject2*>(wrapper);
        else
          result = E_OUTOFMEMORY;
        // Runs on success and failure alike, since the reference from the inner Next belongs to
        // this loop.
        item->Release();
      }
      if (FAILED(result)) ReleaseAll(slots, got);
      return result;
    });
  };
  return cfxChunkedNext(count, objects, fetched, fetch, wrap);
}

HRESULT CcfxInProcessClientEnumObject::Skip(uint32_t count) {
  return inner_ != nullptr ? inner_->Skip(count) : E_FAIL;
}
HRESULT CcfxInProcessClientEnumObject::Reset() { return inner_ != nullptr ? inner_->Reset() : E_FAIL; }

HRESULT CcfxInProcessClientEnumObject::Clone(IcfxEnumObject** out) {
  static constexpr char kSig[] = "virtual HRESULT CcfxInProcessClientEnumObject::Clone(IcfxEnumObject**)";
  return Guarded(kSig, [&] {
    return CloneWrapped(inner_, out, [&](IcfxEnumObject* clone) -> IcfxEnumObject* {
      return Make<CcfxInProcessClientEnumObject>(CFX_TEST_POINT_NT(), kSig, facade_, clone);
    });
  });
}

HRESULT CcfxInProcessClientEnumObject::SkipBack(uint32_t count) {
  if (inner_ == nullptr) return E_FAIL;
  IcfxEnumObjectBiDirectional* backward = nullptr;
  // QueryInterface offers the backward interface without asking the inner enumerator, so this is
  // where a forward-only one shows: its refusal becomes the result.
  const HRESULT asked = inner_->QueryInterface(IID_IcfxEnumObjectBiDirectional, reinterpret_cast<void**>(&backward));
  if (FAILED(asked)) return asked;
  const HRESULT result = backward->SkipBack(count);
  backward->Release();
  return result;
}
