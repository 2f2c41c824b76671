/*
 * Presents one stored object to an in-process caller and decides, by attribute ID, whether the
 * object or its class answers. On construction a wrapper fetches its class and finds the IDs that
 * only the class has, using the list kept by the facade when there is one. Reads then go through
 * Source to the class wrapper or the inner object, and setters go through Modify, which refuses
 * class attributes and read-only wrappers before the facade runs the change. Classes, clones and
 * the object's own blobs come back in new wrappers tied to the same facade. The operations record
 * their inputs and results through ApiCall.
 */
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientBlob.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientClass.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

using cfxclient::ApiCall;
using cfxclient::F;
using cfxclient::First;
using cfxclient::G;
using cfxclient::Guarded;
using cfxclient::I;
using cfxclient::P;
using cfxclient::U;
using cfxclient::W;

#define CFX_OBJECT(name, params) "virtual HRESULT CcfxInProcessClientObject::" name params

namespace {

// Every attribute ID an enumerator yields into `ids`, ascending and unique; false
// when the enumerator failed part-way.
bool ReadAll(IcfxEnumAttributeID* attributes, std::vector<cfxAttributeID>& ids) {
  // IDs are fetched 64 at a time. With 70 IDs the second round brings 6 and ends the loop; with
  // exactly 128 a third round that brings none is needed to see the end.
  cfxAttributeID chunk[64];
  uint32_t fetched = 0;
  HRESULT result = S_OK;
  do {
    fetched = 0;
    result = attributes->Next(64, chunk, &fetched);
    // `ids` may hold a partial list at this point, so the caller has to discard it.
    if (FAILED(result)) return false;
    // The cap keeps the copy inside `chunk` even if the enumerator reports more than it was asked
    // for. IDs that arrive with a success code other than S_OK are still kept before the loop
    // ends.
    ids.insert(ids.end(), chunk, chunk + std::min<uint32_t>(fetched, 64));
  } while (result == S_OK && fetched == 64);
  // Both std::set_difference and the binary search in IsClassAttribute depend on this order, and
  // std::unique removes only neighbouring duplicates.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return true;
}

// The shared empty list each wrapper starts with, so classAttributes_ can be searched without a
// null test, and an unknown class means that every attribute is taken as the object's own.
const std::vector<cfxAttributeID> kNoClassAttributes;

}  // namespace

CcfxInProcessClientObject::CcfxInProcessClientObject(CcfxInProcessClientCfg* facade, IcfxObject* inner)
    : facade_(facade), inner_(inner), classAttributes_(&kNoClassAttributes) {
  // Both references must be in place before ReadClassAttributes, which already calls this object's
  // own GetClass and EnumAttributes and so uses the facade and the inner object.
  facade_->Hold();
  inner_->AddRef();
  ReadClassAttributes();
}

CcfxInProcessClientObject::~CcfxInProcessClientObject() {
  // Null when the class could not be fetched during construction. The facade goes last because the
  // class wrapper and the inner object are let go while it is still held.
  if (class_ != nullptr) class_->Release();
  inner_->Release();
  facade_->Drop();
}

// Fills class_ and classAttributes_ as far as it can. It reports no failure: the wrapper stays
// usable, and without a list it sends every read to the inner object.
void CcfxInProcessClientObject::ReadClassAttributes() {
  static constexpr char kSignature[] =
      "CcfxInProcessClientObject::CcfxInProcessClientObject(CcfxInProcessClientCfg*, IcfxObject*)";
  IcfxClass* made = nullptr;
  // GetClass can succeed with no class, hence the second test. Leaving here is harmless to Source,
  // because the list is still empty and class_ is never chosen.
  if (FAILED(GetClass(&made)) || made == nullptr) return;
  // The cast holds because GetClass hands out nothing but a CcfxInProcessClientClass. Its
  // reference is not released here; it passes to class_ and is given back in the destructor.
  class_ = static_cast<CcfxInProcessClientClass*>(made);
  CcfxClientClassAttributes& kept = facade_->ClassAttributes();
  // Declared outside the guarded work so that the releases at the end cover each early return in
  // it.
  IcfxEnumAttributeID* own = nullptr;
  IcfxEnumAttributeID* ofClass = nullptr;
  Guarded(kSignature, [&] {
    // The key is the inner class, not class_, because GetClass makes a new wrapper on each call
    // and a wrapper's address would never match that of an earlier object.
    if (const std::vector<cfxAttributeID>* found = kept.Find(class_->Inner())) {
      classAttributes_ = found;
      return S_OK;
    }
    // A list that cannot be read leaves nothing kept: the next object tries again.
    if (FAILED(EnumAttributes(&own)) || own == nullptr) return S_OK;
    // Goes through the class wrapper, which forwards the call, so these are the IDs the stored
    // class itself lists.
    if (FAILED(class_->EnumAttributes(&ofClass)) || ofClass == nullptr) return S_OK;
    std::vector<cfxAttributeID> objectIDs, classIDs;
    if (!ReadAll(own, objectIDs) || !ReadAll(ofClass, classIDs)) return S_OK;
    std::vector<cfxAttributeID> classOnly;
    // Keeps the IDs the class has and the object lacks. With class IDs 1, 2, 5, 9 and object IDs
    // 2, 9, 12 the result is 1, 5; an ID found in both, such as 2, stays with the object.
    std::set_difference(classIDs.begin(), classIDs.end(), objectIDs.begin(), objectIDs.end(),
                        std::back_inserter(classOnly));
    // Only a pointer to the kept list is stored, so that list must stay in place for as long as
    // this wrapper lives.
    classAttributes_ = kept.Keep(class_->Inner(), std::move(classOnly));
    return S_OK;
  });
  if (own != nullptr) own->Release();
  if (ofClass != nullptr) ofClass->Release();
}

bool CcfxInProcessClientObject::IsClassAttribute(cfxAttributeID id) const {
  // Works only on an ascending list, which ReadAll provides and std::set_difference preserves.
  return std::binary_search(classAttributes_->begin(), classAttributes_->end(), id);
}

IcfxObject* CcfxInProcessClientObject::Source(cfxAttributeID id) const {
  // class_ is non-null whenever an ID is found, because a non-empty list is only set after class_
  // has been assigned.
  return IsClassAttribute(id) ? static_cast<IcfxObject*>(class_) : inner_;
}

HRESULT CcfxInProcessClientObject::GetInternalObject(IcfxObject** out) {
  // Hands out the stored object itself, not a wrapper; the caller owns the added reference and
  // must release it.
  inner_->AddRef();
  *out = inner_;
  return S_OK;
}

// ---- IUnknown

HRESULT CcfxInProcessClientObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Each group of interfaces is answered through one fixed base, because the bases may sit at
  // different addresses within the object. IUnknown always goes through IcfxObject2, which gives
  // the one stable pointer COM needs for comparing identities.
  IUnknown* answer = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxObject) ||
      cfxIsEqualGuid(iid, IID_IcfxObject2) || cfxIsEqualGuid(iid, IID_CcfxInProcessClientObject)) {
    // A caller that asks for IID_CcfxInProcessClientObject gets this IcfxObject2 pointer as well,
    // and has to cast down from that type.
    answer = static_cast<IcfxObject2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxFastObject) || cfxIsEqualGuid(iid, IID_IcfxFastObject2)) {
    answer = static_cast<IcfxFastObject2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxObject3)) {
    answer = static_cast<IcfxObject3*>(this);
  }
  *out = answer;
  if (answer == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

uint32_t CcfxInProcessClientObject::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxInProcessClientObject::Release() {
  // The count is copied out first, since the members are gone after the delete.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// ---- Forwarded

HRESULT CcfxInProcessClientObject::GetID(cfxID* out) {
  static constexpr char kSig[] = CFX_OBJECT("GetID", "(cfxID*)");
  return Guarded(kSig, [&] {
    // The pattern of the operations below: the inputs are given to ApiCall before the work, and
    // Leave then takes the result with the outputs and supplies the value to return.
    const ApiCall call(kSig, {});
    return call.Leave(inner_->GetID(out), "result", {G("*objid", out)});
  });
}

HRESULT CcfxInProcessClientObject::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  static constexpr char kSig[] = CFX_OBJECT("IsType", "(u32, cfxID*, i32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("types", &classes)});
    return call.Leave(inner_->IsType(count, classes, out), "result", {I("*index", out)});
  });
}

HRESULT CcfxInProcessClientObject::Check(IcfxError** out) {
  static constexpr char kSig[] = CFX_OBJECT("Check", "(IcfxError**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(inner_->Check(out), "result", {P("*error", out)});
  });
}

HRESULT CcfxInProcessClientObject::Commit(IcfxError** out) {
  static constexpr char kSig[] = CFX_OBJECT("Commit", "(IcfxError**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(inner_->Commit(out), "result", {P("*error", out)});
  });
}

// Names no attribute, so it calls Changing directly instead of going through Modify.
HRESULT CcfxInProcessClientObject::Revert() {
  static constexpr char kSig[] = CFX_OBJECT("Revert", "()");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    // A change like any other: under this facade's lock, never over another's.
    return call.Leave(facade_->Changing([&] { return inner_->Revert(); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::EnumAttributes(IcfxEnumAttributeID** out) {
  static constexpr char kSig[] = CFX_OBJECT("EnumAttributes", "(IcfxEnumAttributeID**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(inner_->EnumAttributes(out), "result", {P("*ids", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetAccess(uint32_t* out) {
  static constexpr char kSig[] = CFX_OBJECT("GetAccess", "(u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(inner_->GetAccess(out), "result", {U("*access", out)});
  });
}

HRESULT CcfxInProcessClientObject::SetAccess(uint32_t access) {
  static constexpr char kSig[] = CFX_OBJECT("SetAccess", "(u32)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("access", &access)});
    return call.Leave(inner_->SetAccess(access), "result");
  });
}

HRESULT CcfxInProcessClientObject::GetStorage(IcfxStorage** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetStorage", "(IcfxStorage**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    // The facade is asked, not the inner object, so the caller gets the storage it already works
    // with and never the one beneath the wrappers.
    return call.Leave(facade_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out)), "result",
                      {P("*storage", out)});
  });
}

// ---- Modifications

template <class Call>
HRESULT CcfxInProcessClientObject::Modify(cfxAttributeID id, Call call) {
  // Decided before Changing is entered, so a refused setter neither runs under the facade's lock
  // nor reaches the inner object. Class attributes are refused on a writable wrapper too: their
  // values are read from the class, not from this object.
  if (readOnly_ || IsClassAttribute(id)) return CFX_E_READONLY;
  return facade_->Changing(call);
}

HRESULT CcfxInProcessClientObject::SetI32(cfxAttributeID id, int32_t value) {
  static constexpr char kSig[] = CFX_OBJECT("SetI32", "(cfxAttributeID, i32)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), I("value", &value)});
    // The setters address inner_ directly, without Source, because Modify has already turned away
    // the IDs that belong to the class.
    return call.Leave(Modify(id, [&] { return inner_->SetI32(id, value); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetU32(cfxAttributeID id, uint32_t value) {
  static constexpr char kSig[] = CFX_OBJECT("SetU32", "(cfxAttributeID, u32)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("value", &value)});
    return call.Leave(Modify(id, [&] { return inner_->SetU32(id, value); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetF64(cfxAttributeID id, double value) {
  static constexpr char kSig[] = CFX_OBJECT("SetF64", "(cfxAttributeID, f64)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), F("value", &value)});
    return call.Leave(Modify(id, [&] { return inner_->SetF64(id, value); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetGuid(cfxAttributeID id, GUID value) {
  static constexpr char kSig[] = CFX_OBJECT("SetGuid", "(cfxAttributeID, GUID)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), G("value", &value)});
    return call.Leave(Modify(id, [&] { return inner_->SetGuid(id, value); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetString(cfxAttributeID id, const wchar_t* value) {
  static constexpr char kSig[] = CFX_OBJECT("SetString", "(cfxAttributeID, const wchar_t*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), W("value", &value)});
    return call.Leave(Modify(id, [&] { return inner_->SetString(id, value); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetBlob(cfxAttributeID id, IcfxBlob* value) {
  static constexpr char kSig[] = CFX_OBJECT("SetBlob", "(cfxAttributeID, IcfxBlob*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), P("value", &value)});
    // The caller's blob is passed on as it came; only blobs on their way out are wrapped, in
    // GetBlob.
    return call.Leave(Modify(id, [&] { return inner_->SetBlob(id, value); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) {
  static constexpr char kSig[] = CFX_OBJECT("SetI32Array", "(cfxAttributeID, u32, i32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &count), P("value", &items)});
    return call.Leave(Modify(id, [&] { return inner_->SetI32Array(id, count, items); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) {
  static constexpr char kSig[] = CFX_OBJECT("SetU32Array", "(cfxAttributeID, u32, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &count), P("value", &items)});
    return call.Leave(Modify(id, [&] { return inner_->SetU32Array(id, count, items); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetF64Array(cfxAttributeID id, uint32_t count, double* items) {
  static constexpr char kSig[] = CFX_OBJECT("SetF64Array", "(cfxAttributeID, u32, f64*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &count), P("value", &items)});
    return call.Leave(Modify(id, [&] { return inner_->SetF64Array(id, count, items); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) {
  static constexpr char kSig[] = CFX_OBJECT("SetGuidArray", "(cfxAttributeID, u32, GUID*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &count), P("value", &items)});
    return call.Leave(Modify(id, [&] { return inner_->SetGuidArray(id, count, items); }), "result");
  });
}

HRESULT CcfxInProcessClientObject::SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) {
  static constexpr char kSig[] = CFX_OBJECT("SetStringArray", "(cfxAttributeID, u32, wchar_t**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &count), First("*value", items, count)});
    return call.Leave(Modify(id, [&] { return inner_->SetStringArray(id, count, items); }), "result");
  });
}

// ---- Reads: the class for a class attribute

HRESULT CcfxInProcessClientObject::GetI32(cfxAttributeID id, int32_t* out) {
  static constexpr char kSig[] = CFX_OBJECT("GetI32", "(cfxAttributeID, i32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    // If the class-only IDs are 1 and 5, a read of 5 goes to the class wrapper, which forwards it
    // to the stored class, and a read of 2 goes to the inner object. The other plain getters
    // choose in the same way.
    return call.Leave(Source(id)->GetI32(id, out), "result", {I("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetU32(cfxAttributeID id, uint32_t* out) {
  static constexpr char kSig[] = CFX_OBJECT("GetU32", "(cfxAttributeID, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    return call.Leave(Source(id)->GetU32(id, out), "result", {U("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetF64(cfxAttributeID id, double* out) {
  static constexpr char kSig[] = CFX_OBJECT("GetF64", "(cfxAttributeID, f64*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    return call.Leave(Source(id)->GetF64(id, out), "result", {F("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetGuid(cfxAttributeID id, GUID* out) {
  static constexpr char kSig[] = CFX_OBJECT("GetGuid", "(cfxAttributeID, GUID*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    return call.Leave(Source(id)->GetGuid(id, out), "result", {G("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetString(cfxAttributeID id, wchar_t** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetString", "(cfxAttributeID, wchar_t**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    return call.Leave(Source(id)->GetString(id, out), "result", {W("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer,
                                               uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetI32Array", "(cfxAttributeID, u32, i32*, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), P("value", &buffer)});
    // Capacity, buffer and count go to the chosen source unchanged, so that source alone decides
    // how a short buffer or a capacity of 0 is answered.
    return call.Leave(Source(id)->GetI32Array(id, capacity, buffer, count), "result", {U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer,
                                               uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetU32Array", "(cfxAttributeID, u32, u32*, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), P("value", &buffer)});
    return call.Leave(Source(id)->GetU32Array(id, capacity, buffer, count), "result", {U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer,
                                               uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetF64Array", "(cfxAttributeID, u32, f64*, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), P("value", &buffer)});
    return call.Leave(Source(id)->GetF64Array(id, capacity, buffer, count), "result", {U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer,
                                                uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetGuidArray", "(cfxAttributeID, u32, GUID*, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), P("value", &buffer)});
    return call.Leave(Source(id)->GetGuidArray(id, capacity, buffer, count), "result", {U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer,
                                                  uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetStringArray", "(cfxAttributeID, u32, wchar_t**, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), P("value", &buffer)});
    return call.Leave(Source(id)->GetStringArray(id, capacity, buffer, count), "result", {U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetBlob", "(cfxAttributeID, IcfxBlob**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*value", out)});
    // The class wrapper already returns a read-only blob wrapper, so its result must not be
    // wrapped a second time.
    if (IsClassAttribute(id)) return call.Leave(class_->GetBlob(id, out), "result", {P("*value", out)});
    *out = nullptr;
    IcfxBlob* inner = nullptr;
    HRESULT result = inner_->GetBlob(id, &inner);
    // A success without a blob is passed on with *out null; only a wrapper that could not be made
    // turns a success into E_OUTOFMEMORY.
    if (SUCCEEDED(result) && inner != nullptr) {
      *out = cfxclient::Make<CcfxInProcessClientBlob>(CFX_TEST_POINT_NT(), kSig, facade_, inner);
      if (*out == nullptr) result = E_OUTOFMEMORY;
    }
    // Gives back the reference the inner GetBlob handed over, whether or not a wrapper was made; a
    // wrapper that was made has to hold its own.
    if (inner != nullptr) inner->Release();
    return call.Leave(result, "result", {P("*value", out)});
  });
}

// ---- Class and clones

HRESULT CcfxInProcessClientObject::GetClass(IcfxClass** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetClass", "(IcfxClass**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {});
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*clazz", out)});
    *out = nullptr;
    IcfxClass* inner = nullptr;
    HRESULT result = inner_->GetClass(&inner);
    if (SUCCEEDED(result) && inner != nullptr) {
      *out = cfxclient::Make<CcfxInProcessClientClass>(CFX_TEST_POINT_NT(), kSig, facade_, inner);
      if (*out == nullptr) result = E_OUTOFMEMORY;
    }
    // CcfxInProcessClientClass added its own reference to the stored class, so this one is surplus
    // on success and the last one held here on failure.
    if (inner != nullptr) inner->Release();
    return call.Leave(result, "result", {P("*clazz", out)});
  });
}

// The common part of the three clone methods: `clone` makes the stored copy and reports it through
// its argument, and this method runs it under the facade and wraps what it made. A null `out` is
// refused before anything is cloned.
template <class MakeClone>
HRESULT CcfxInProcessClientObject::WrapClone(const char* signature, IcfxObject** out, MakeClone clone) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* made = nullptr;
  // Only the clone itself decides the lock, and a failed clone may have made part
  // of a tree: the lock stays whatever it answers.
  HRESULT result = facade_->Changing([&] { return clone(&made); }, false);
  if (SUCCEEDED(result) && made != nullptr) {
    // The new wrapper's constructor looks up the clone's class attributes for itself. The pointer
    // handed out is the IcfxObject2 one, the same that QueryInterface gives for IcfxObject.
    auto* wrapper = cfxclient::Make<CcfxInProcessClientObject>(CFX_TEST_POINT_NT(), signature, facade_, made);
    if (wrapper == nullptr) result = E_OUTOFMEMORY;
    else *out = static_cast<IcfxObject2*>(wrapper);
  }
  // Tested apart from the result, because a clone that failed may still have handed back an
  // object, and that reference would otherwise leak.
  if (made != nullptr) made->Release();
  return result;
}

HRESULT CcfxInProcessClientObject::Clone(BOOL differential, IcfxObject** out) {
  static constexpr char kSig[] = CFX_OBJECT("Clone", "(BOOL, IcfxObject**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {I("differential", &differential)});
    const HRESULT result =
        WrapClone(kSig, out, [&](IcfxObject** made) { return inner_->Clone(cfxclient::Flag(differential), made); });
    return call.Leave(result, "result", {P("*clone", out)});
  });
}

HRESULT CcfxInProcessClientObject::Clone2(BOOL deep, IcfxObject** out) {
  static constexpr char kSig[] = CFX_OBJECT("Clone2", "(BOOL, IcfxObject**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {I("deep", &deep)});
    const HRESULT result = WrapClone(kSig, out, [&](IcfxObject** made) {
      IcfxObject2* second = nullptr;
      // The query runs inside the callback, so an inner object without IcfxObject2 makes this
      // failure the result, while `made` stays null and WrapClone leaves *out null.
      HRESULT asked = inner_->QueryInterface(IID_IcfxObject2, reinterpret_cast<void**>(&second));
      if (FAILED(asked)) return asked;
      asked = second->Clone2(cfxclient::Flag(deep), made);
      // Only the queried interface is let go here; the clone is held through `made`, which
      // WrapClone releases.
      second->Release();
      return asked;
    });
    return call.Leave(result, "result", {P("*clone", out)});
  });
}

HRESULT CcfxInProcessClientObject::Clone3(BOOL deep, BOOL treeClone, IcfxObject** out) {
  static constexpr char kSig[] = CFX_OBJECT("Clone3", "(BOOL, BOOL, IcfxObject**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {I("deep", &deep), I("treeClone", &treeClone)});
    const HRESULT result = WrapClone(kSig, out, [&](IcfxObject** made) {
      IcfxObject3* third = nullptr;
      // The same route as in Clone2, by way of IcfxObject3: there is no fallback to Clone2 or
      // Clone when the inner object does not offer it.
      HRESULT asked = inner_->QueryInterface(IID_IcfxObject3, reinterpret_cast<void**>(&third));
      if (FAILED(asked)) return asked;
      asked = third->Clone3(deep, treeClone, made);
      third->Release();
      return asked;
    });
    return call.Leave(result, "result", {P("*clone", out)});
  });
}
