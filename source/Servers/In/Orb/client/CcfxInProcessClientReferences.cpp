// The object wrapper's references: objects read out are wrapped (one new wrapper per
// object and read), objects handed in are unwrapped, so that the caller never holds a
// configuration object and the configuration object never sees a wrapper.
#include "source/Common/IcfxEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientClass.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/config/cfxIppArray.h"

using cfxclient::ApiCall;
using cfxclient::First;
using cfxclient::G;
using cfxclient::Guarded;
using cfxclient::P;
using cfxclient::U;

// Adjacent literals join at compile time, so both arguments must be string literals.
// CFX_OBJECT("SetReference", "(cfxAttributeID, IcfxObject*)") becomes "virtual HRESULT
// CcfxInProcessClientObject::SetReference(cfxAttributeID, IcfxObject*)", which can initialise a
// static constexpr array.
#define CFX_OBJECT(name, params) "virtual HRESULT CcfxInProcessClientObject::" name params

namespace {

// The configuration object inside a wrapper of this library (a reference added);
// anything else, null included, is refused as an invalid argument.
HRESULT Unwrapped(IcfxObject* value, IcfxObject** inner) {
  *inner = nullptr;
  // Every failure of Unwrap becomes E_INVALIDARG, so callers that treat null differently must test
  // for it before coming here.
  return SUCCEEDED(CcfxInProcessClientCfg::Unwrap(value, inner)) ? S_OK : E_INVALIDARG;
}

}  // namespace

HRESULT CcfxInProcessClientObject::WrapAll(uint32_t count, IcfxObject** inner, IcfxObject** out) {
  // The text names the public read and not WrapAll, so a wrapper that cannot be made is reported
  // under the operation the caller used.
  static constexpr char kSig[] = CFX_OBJECT("GetReferenceArray", "(cfxAttributeID, u32, IcfxObject**, u32*)");
  return cfxclient::WrapEach(count, inner, out, [&](IcfxObject* each, IcfxObject** wrapped) {
    // A new wrapper starts with one reference, which passes to the output slot. Its constructor
    // adds its own reference to `each`, so the one that came with the read can be dropped
    // afterwards.
    auto* made = cfxclient::Make<CcfxInProcessClientObject>(CFX_TEST_POINT_NT(), kSig, facade_, each);
    *wrapped = made != nullptr ? static_cast<IcfxObject2*>(made) : nullptr;
    return made != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

// ---- Reads

HRESULT CcfxInProcessClientObject::ReadReference(cfxAttributeID id, IcfxObject** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetReference", "(cfxAttributeID, IcfxObject**)");
  if (out == nullptr) return E_POINTER;
  // The class wrapper's answer goes back as it is: what it returns is already meant for the caller
  // and must not be wrapped a second time.
  if (IsClassAttribute(id)) return class_->GetReference(id, out);
  *out = nullptr;
  IcfxObject* inner = nullptr;
  HRESULT result = inner_->GetReference(id, &inner);
  // Both tests are needed: a success may come without an object, and then the read's own code
  // (S_FALSE, say) is returned with *out still null.
  if (SUCCEEDED(result) && inner != nullptr) {
    auto* made = cfxclient::Make<CcfxInProcessClientObject>(CFX_TEST_POINT_NT(), kSig, facade_, inner);
    // The successful read is turned into a failure here, and *out keeps the null set above.
    if (made == nullptr)
      result = E_OUTOFMEMORY;
    else
      *out = static_cast<IcfxObject2*>(made);
  }
  // Drops the read's own reference whether or not a wrapper was made; a wrapper holds a separate
  // one, so the object outlives this line when it was handed out.
  if (inner != nullptr) inner->Release();
  return result;
}

HRESULT CcfxInProcessClientObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetReference", "(cfxAttributeID, IcfxObject**)");
  // Inside a member function this name finds the class's own Guarded before the one from the
  // using-declaration, so the facade's end is answered before the lambda runs.
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id)});
    return call.Leave(ReadReference(id, out), "result", {P("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetReference", "(cfxAttributeID, cfxID, IcfxObject**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), G("classID", &classFilter)});
    // The two-argument GetReference passes through Guarded and writes its own records inside this
    // call's. A class attribute goes straight to ReadReference and gets this call's records only.
    // `classFilter` is used just for the record above.
    const HRESULT result = IsClassAttribute(id) ? ReadReference(id, out) : GetReference(id, out);
    return call.Leave(result, "result", {P("*ref", out)});
  });
}

HRESULT CcfxInProcessClientObject::ReadReferences(cfxAttributeID id, uint32_t capacity, const cfxID* classFilter,
                                                  IcfxObject** buffer, uint32_t* count, const char* signature) {
  // Comes before the capacity and null tests, so for a class attribute those cases are answered by
  // the class wrapper. It is asked in the plain form, without `classFilter`.
  if (IsClassAttribute(id)) return class_->GetReferenceArray(id, capacity, buffer, count);
  // Must stay ahead of the null test below: a caller asking only for the count may pass a null
  // buffer.
  if (capacity == 0) return inner_->GetReferenceArray(id, 0, buffer, count);
  if (buffer == nullptr || count == nullptr) return E_POINTER;
  // Stays null for the plain form; the lambda below uses that to choose between the two reads.
  IcfxFastObject* fast = nullptr;
  if (classFilter != nullptr) {
    const HRESULT asked = inner_->QueryInterface(IID_IcfxFastObject, reinterpret_cast<void**>(&fast));
    if (FAILED(asked)) return asked;
  }
  // The lambda serves both the size query (wanted 0) and the read itself. With capacity 100 and
  // three references held, the read is sized for 3, not 100; if a class filter lets one of them
  // through, the size is still 3 and `got` reports 1.
  const HRESULT result = cfxIppReadReferenceArray(
      this, capacity, buffer, count, signature, [] { return CFX_TEST_POINT_NT(); },
      [&](uint32_t wanted, IcfxObject** into, uint32_t* got) {
        // The size query is the plain one: the class filter only narrows what it counts.
        if (fast == nullptr || wanted == 0) return inner_->GetReferenceArray(id, wanted, into, got);
        // `fast` is only set when `classFilter` is not null, so the dereference is valid here.
        return fast->GetReferenceArray(id, wanted, *classFilter, into, got);
      });
  // Balances the QueryInterface above, after the last use by the lambda and on success and failure
  // alike.
  if (fast != nullptr) fast->Release();
  return result;
}

HRESULT CcfxInProcessClientObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                                     uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetReferenceArray", "(cfxAttributeID, u32, IcfxObject**, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), P("value", &buffer)});
    return call.Leave(ReadReferences(id, capacity, nullptr, buffer, count, kSig), "result", {U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                                     IcfxObject** buffer, uint32_t* count) {
  static constexpr char kSig[] = CFX_OBJECT("GetReferenceArray", "(cfxAttributeID, u32, cfxID, IcfxObject**, u32*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &capacity), G("classID", &classFilter)});
    const HRESULT result = ReadReferences(id, capacity, &classFilter, buffer, count, kSig);
    return call.Leave(result, "result", {First("*value", buffer, capacity), U("*fetched", count)});
  });
}

HRESULT CcfxInProcessClientObject::ReadReferenceEnum(IcfxQuery* filter, cfxAttributeID id, const cfxID* classFilter,
                                                     IcfxEnumID** out, const char* signature) {
  if (out == nullptr) return E_POINTER;
  // As in the array read, the class wrapper gets the plain form and its result is not wrapped
  // again.
  if (IsClassAttribute(id)) return class_->GetReferenceArrayAsEnum(filter, id, out);
  *out = nullptr;
  IcfxEnumID* inner = nullptr;
  HRESULT got = S_OK;
  if (classFilter == nullptr) {
    got = inner_->GetReferenceArrayAsEnum(filter, id, &inner);
  } else {
    IcfxFastObject2* fast = nullptr;
    got = inner_->QueryInterface(IID_IcfxFastObject2, reinterpret_cast<void**>(&fast));
    // Nothing has been read yet, and *out is already null for the caller.
    if (FAILED(got)) return got;
    got = fast->GetReferenceArrayAsEnum(filter, id, *classFilter, &inner);
    fast->Release();
  }
  // Gets the read's result together with the enumerator, failures included, since no path above
  // tests `got` after the read. `inner` is not released here afterwards.
  return cfxWrapEnumID(got, inner, out, signature, [] { return CFX_TEST_POINT_NT(); });
}

HRESULT CcfxInProcessClientObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) {
  static constexpr char kSig[] = CFX_OBJECT("GetReferenceArrayAsEnum", "(IcfxQuery*, cfxAttributeID, IcfxEnumID**)");
  return Guarded(kSig, [&] {
    // The trace labels the query "reserved", yet it is passed on to the read.
    const ApiCall call(kSig, {P("reserved", &filter), U("aid", &id)});
    return call.Leave(ReadReferenceEnum(filter, id, nullptr, out, kSig), "result", {P("*value", out)});
  });
}

HRESULT CcfxInProcessClientObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                                           IcfxEnumID** out) {
  static constexpr char kSig[] =
      CFX_OBJECT("GetReferenceArrayAsEnum", "(IcfxQuery*, cfxAttributeID, cfxID, IcfxEnumID**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {P("reserved", &filter), U("aid", &id), G("classID", &classFilter)});
    return call.Leave(ReadReferenceEnum(filter, id, &classFilter, out, kSig), "result", {P("*refs", out)});
  });
}

// ---- Writes

HRESULT CcfxInProcessClientObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  static constexpr char kSig[] = CFX_OBJECT("SetReference", "(cfxAttributeID, IcfxObject*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), P("value", &value)});
    IcfxObject* inner = nullptr;
    // The refusal is decided before `value` is looked at: a foreign object given to a read-only
    // wrapper yields CFX_E_READONLY, not E_INVALIDARG.
    HRESULT result = readOnly_ || IsClassAttribute(id) ? CFX_E_READONLY : S_OK;
    if (SUCCEEDED(result) && value != nullptr) result = Unwrapped(value, &inner);
    // A null `value` skipped the unwrapping, so `inner` is null here and the object clears its
    // reference.
    if (SUCCEEDED(result)) result = facade_->Changing([&] { return inner_->SetReference(id, inner); });
    // The reference from Unwrapped is held across the change and dropped on every outcome.
    if (inner != nullptr) inner->Release();
    return call.Leave(result, "result");
  });
}

HRESULT CcfxInProcessClientObject::SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** values) {
  static constexpr char kSig[] = CFX_OBJECT("SetReferenceArray", "(cfxAttributeID, u32, IcfxObject**)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), U("count", &count), First("*value", values, count)});
    if (readOnly_ || IsClassAttribute(id)) return call.Leave(CFX_E_READONLY, "result");
    if (values == nullptr)
      return call.Leave(facade_->Changing([&] { return inner_->SetReferenceArray(id, count, nullptr); }), "result");
    // Sized by the caller's own array, which holds `count` entries.
    const auto inner = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSig);
    if (!inner) return E_OUTOFMEMORY;
    HRESULT result = S_OK;
    // Stops at the first refused entry. With three values and a foreign second one, slot 0 holds a
    // reference, slot 2 is never written, and the transaction lock is not asked for.
    for (uint32_t i = 0; i < count && SUCCEEDED(result); ++i) result = Unwrapped(values[i], &inner[i]);
    if (SUCCEEDED(result))
      result = facade_->Changing([&] { return inner_->SetReferenceArray(id, count, inner.get()); });
    // Runs over all slots even after an early stop, so it depends on unwritten slots being null.
    for (uint32_t i = 0; i < count; ++i)
      if (inner[i] != nullptr) inner[i]->Release();
    return call.Leave(result, "result");
  });
}

// Defined in this source file, so only code here can instantiate it. `edit` takes its object as a
// parameter because the target is either the class wrapper or the inner object.
template <class Edit>
HRESULT CcfxInProcessClientObject::EditReferenceArray(cfxAttributeID id, IcfxObject* value, Edit edit) {
  // The class wrapper receives the caller's value still wrapped, without the transaction lock and
  // before the null test.
  if (IsClassAttribute(id)) return edit(static_cast<IcfxObject*>(class_), value);
  // Tested separately because Unwrapped would answer null with E_INVALIDARG.
  if (value == nullptr) return E_POINTER;
  IcfxObject* inner = nullptr;
  HRESULT result = Unwrapped(value, &inner);
  if (SUCCEEDED(result)) result = facade_->Changing([&] { return edit(inner_, inner); });
  if (inner != nullptr) inner->Release();
  return result;
}

HRESULT CcfxInProcessClientObject::AddToReferenceArray(cfxAttributeID id, IcfxObject* value) {
  static constexpr char kSig[] = CFX_OBJECT("AddToReferenceArray", "(cfxAttributeID, IcfxObject*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), P("value", &value)});
    return call.Leave(
        EditReferenceArray(
            id, value, [&](IcfxObject* object, IcfxObject* target) { return object->AddToReferenceArray(id, target); }),
        "result");
  });
}

HRESULT CcfxInProcessClientObject::RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* value) {
  static constexpr char kSig[] = CFX_OBJECT("RemoveFromReferenceArray", "(cfxAttributeID, IcfxObject*)");
  return Guarded(kSig, [&] {
    const ApiCall call(kSig, {U("aid", &id), P("value", &value)});
    return call.Leave(EditReferenceArray(id, value,
                                         [&](IcfxObject* object, IcfxObject* target) {
                                           // `object` and `target` always match: the class wrapper
                                           // with the caller's value, or the inner object with the
                                           // unwrapped one.
                                           return object->RemoveFromReferenceArray(id, target);
                                         }),
                      "result");
  });
}
