// The facade's operations: the lockdown test, the API records, forwarding to the
// server configuration, and wrapping what comes back.
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"

#include <algorithm>

#include "source/Servers/In/Orb/client/CcfxInProcessClientClass.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/config/cfxIppArray.h"

using cfxclient::ApiCall;
using cfxclient::Checked;
using cfxclient::First;
using cfxclient::G;
using cfxclient::I;
using cfxclient::P;
using cfxclient::U;
using cfxclient::W;

// Adjacent string literals join at compile time, so both arguments must be literals.
// CFX_FACADE("GetURL", "(wchar_t**)") gives "virtual HRESULT
// CcfxInProcessClientCfg::GetURL(wchar_t**)". The parameter list tells overloads such as the two
// GetObject forms apart, so keep it in step with the method.
#define CFX_FACADE(name, params) "virtual HRESULT CcfxInProcessClientCfg::" name params

namespace {

// Lets a 32-bit unsigned value go into a record that takes a signed one. The pointer still refers
// to the caller's variable and nothing is copied; C++ allows reading an unsigned integer through
// its signed counterpart, so 0xFFFFFFFF reads as -1.
const int32_t* AsSigned(const uint32_t* value) { return reinterpret_cast<const int32_t*>(value); }

// What the server fetched, wrapped into *out, the server's object released: the
// server's result, or E_OUTOFMEMORY when the wrapping failed (*out null then).
HRESULT WrapFetched(CcfxInProcessClientCfg* facade, HRESULT fetched, IcfxObject* inner, IcfxObject** out) {
  *out = nullptr;
  // A success without an object passes through as it is: the caller sees the server's success code
  // and a null *out.
  if (inner == nullptr) return fetched;
  CcfxInProcessClientObject* wrapper = nullptr;
  HRESULT result = fetched;
  if (SUCCEEDED(fetched)) {
    // The transformation leaves the reference in `inner` with this function, which is why the
    // release below runs whether the wrapping worked or not.
    result = facade->TransformInternalToExternal(inner, &wrapper);
    *out = wrapper != nullptr ? static_cast<IcfxObject2*>(wrapper) : nullptr;
    if (FAILED(result)) result = E_OUTOFMEMORY;
  }
  // Also reached when the fetch failed but still delivered an object, so that reference is not
  // lost. It must stay after the wrapping, which needs the object alive.
  inner->Release();
  return result;
}

// Reads `count` objects one by one through `read`(i, &out[i]), stopping at the first
// failure, which is the result; the entries filled before it are released and null
// again and nothing past the failing entry is written. Count 0: S_FALSE.
template <class Read>
HRESULT ReadEach(uint32_t count, IcfxObject** out, Read read) {
  // Tested before `out` is touched, so a null array is fine with count 0.
  if (count == 0) return S_FALSE;
  HRESULT result = S_OK;
  uint32_t i = 0;
  for (; i < count; ++i) {
    // When every read succeeds, the result is the code of the last one; a success code other than
    // S_OK from an earlier entry is overwritten.
    result = read(i, &out[i]);
    if (FAILED(result)) break;
  }
  if (FAILED(result)) {
    // Starts below the failing entry, whose content is whatever `read` left there. With count 5
    // and a failure at i = 2, entries 1 and 0 are released in that order, and entries 3 and 4 keep
    // what the caller had in them.
    for (uint32_t j = i; j-- > 0;) {
      if (out[j] != nullptr) out[j]->Release();
      out[j] = nullptr;
    }
  }
  return result;
}

}  // namespace

// ---- Forwarded unchanged

HRESULT CcfxInProcessClientCfg::GetURL(wchar_t** url) {
  // The pattern of the forwarding methods: the signature is static so that the lambda can use it
  // without capturing it, `call` is built from the inputs before the server is reached, and the
  // result leaves through call.Leave together with the outputs.
  static constexpr char kSig[] = CFX_FACADE("GetURL", "(wchar_t**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {});
    // The record gets the address `url`, not the string read from it. The arguments of one call
    // are evaluated in no fixed order, so a value read here could predate the server's answer.
    return call.Leave(server_ != nullptr ? server_->GetURL(url) : E_FAIL, "hr", {W("*url", url)});
  });
}

HRESULT CcfxInProcessClientCfg::SetLocale(cfxLocale locale) {
  static constexpr char kSig[] = CFX_FACADE("SetLocale", "(cfxLocale)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {I("locale", AsSigned(&locale))});
    return call.Leave(server_ != nullptr ? server_->SetLocale(locale) : E_FAIL, "hr");
  });
}

HRESULT CcfxInProcessClientCfg::GetLocale(cfxLocale* out) {
  static constexpr char kSig[] = CFX_FACADE("GetLocale", "(cfxLocale*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(server_ != nullptr ? server_->GetLocale(out) : E_FAIL, "hr", {I("*locale", AsSigned(out))});
  });
}

HRESULT CcfxInProcessClientCfg::CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  static constexpr char kSig[] = CFX_FACADE("CreateClassQuery", "(cfxID, BOOL, cfxQueryOperator, IcfxQuery**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), I("deep", &deep), I("op", AsSigned(&op))});
    // The server's query is handed on without a wrapper, so the caller owns the server's own
    // object. The same query later goes back unchanged to EnumClasses and EnumObjects.
    return call.Leave(server_ != nullptr ? server_->CreateClassQuery(classID, deep, op, out) : E_FAIL, "hr",
                      {P("*query", out)});
  });
}

HRESULT CcfxInProcessClientCfg::CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  static constexpr char kSig[] = CFX_FACADE("CreateObjectQuery", "(cfxID, BOOL, cfxQueryOperator, IcfxQuery**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), I("deep", &deep), I("op", AsSigned(&op))});
    return call.Leave(server_ != nullptr ? server_->CreateObjectQuery(classID, deep, op, out) : E_FAIL, "hr",
                      {P("*query", out)});
  });
}

HRESULT CcfxInProcessClientCfg::ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) {
  static constexpr char kSig[] = CFX_FACADE("ExportToFile", "(u32, cfxID*, const wchar_t*)");
  return Checked(kSig, [&] {
    // The ID array is recorded only as a pointer; its elements are not read here, so a wrong count
    // shows up in the server and not in the record.
    const ApiCall call(kSig, {U("count", &count), P("objects", &objects), W("filename", &file)});
    return call.Leave(server_ != nullptr ? server_->ExportToFile(count, objects, file) : E_FAIL, "hr");
  });
}

HRESULT CcfxInProcessClientCfg::ReserveSpace(cfxID classID, uint32_t count) {
  static constexpr char kSig[] = CFX_FACADE("ReserveSpace", "(cfxID, u32)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), U("count", &count)});
    return call.Leave(server_ != nullptr ? server_->ReserveSpace(classID, count) : E_FAIL, "hr");
  });
}

HRESULT CcfxInProcessClientCfg::AddObjectAsRemote(IcfxObject* object) {
  static constexpr char kSig[] = CFX_FACADE("AddObjectAsRemote", "(IcfxObject*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("obj", &object)});
    // The object goes to the server as the caller gave it, without the Unwrap step that
    // RemoveObject applies.
    return call.Leave(server_ != nullptr ? server_->AddObjectAsRemote(object) : E_FAIL, "result");
  });
}

HRESULT CcfxInProcessClientCfg::GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjectI32Value", "(cfxID, cfxAttributeID, i32*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), U("aid", &id)});
    // The GetObject...Value group reads one attribute without creating an object wrapper. Only the
    // reference variant, further down, has to wrap, since its value is itself an object.
    return call.Leave(server_ != nullptr ? server_->GetObjectI32Value(object, id, out) : E_FAIL, "result",
                      {I("*value", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjectU32Value", "(cfxID, cfxAttributeID, u32*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), U("aid", &id)});
    return call.Leave(server_ != nullptr ? server_->GetObjectU32Value(object, id, out) : E_FAIL, "result",
                      {U("*value", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjectF64Value", "(cfxID, cfxAttributeID, f64*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), U("aid", &id)});
    return call.Leave(server_ != nullptr ? server_->GetObjectF64Value(object, id, out) : E_FAIL, "result",
                      {cfxclient::F("*value", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjectStringValue", "(cfxID, cfxAttributeID, wchar_t**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), U("aid", &id)});
    // The string pointer is passed straight through, so what the caller receives is the server's
    // own allocation and not a copy made here.
    return call.Leave(server_ != nullptr ? server_->GetObjectStringValue(object, id, out) : E_FAIL, "result",
                      {W("*value", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjectGuidValue", "(cfxID, cfxAttributeID, GUID*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), U("aid", &id)});
    return call.Leave(server_ != nullptr ? server_->GetObjectGuidValue(object, id, out) : E_FAIL, "result",
                      {G("*value", out)});
  });
}

HRESULT CcfxInProcessClientCfg::AddIndex(cfxID classID, cfxAttributeID id) {
  static constexpr char kSig[] = CFX_FACADE("AddIndex", "(cfxID, cfxAttributeID)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), U("aid", &id)});
    return call.Leave(server_ != nullptr ? server_->AddIndex(classID, id) : E_FAIL, "result");
  });
}

HRESULT CcfxInProcessClientCfg::RemoveIndex(cfxID classID, cfxAttributeID id) {
  static constexpr char kSig[] = CFX_FACADE("RemoveIndex", "(cfxID, cfxAttributeID)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), U("aid", &id)});
    return call.Leave(server_ != nullptr ? server_->RemoveIndex(classID, id) : E_FAIL, "result");
  });
}

HRESULT CcfxInProcessClientCfg::UpdateIndices() {
  static constexpr char kSig[] = CFX_FACADE("UpdateIndices", "()");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(server_ != nullptr ? server_->UpdateIndices() : E_FAIL, "result");
  });
}

HRESULT CcfxInProcessClientCfg::Logon(const wchar_t* user, const wchar_t* domain, const wchar_t* password) {
  static constexpr char kSig[] = CFX_FACADE("Logon", "(const wchar_t*, const wchar_t*, const wchar_t*)");
  return Checked(kSig, [&] {
    // The password is deliberately absent from the recorded inputs. Keep it that way when changing
    // the argument list, or it would end up in the API records.
    const ApiCall call(kSig, {W("user", &user), W("domain", &domain)});
    // Without a server this answers E_POINTER, not the E_FAIL of the methods above. Logoff, the
    // two observer methods and DeployToStorage do the same, so callers can see either code for a
    // missing server.
    return call.Leave(server_ != nullptr ? server_->Logon(user, domain, password) : E_POINTER, "result");
  });
}

HRESULT CcfxInProcessClientCfg::Logoff() {
  static constexpr char kSig[] = CFX_FACADE("Logoff", "()");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {});
    return call.Leave(server_ != nullptr ? server_->Logoff() : E_POINTER, "result");
  });
}

HRESULT CcfxInProcessClientCfg::AddConfigurationObserver(IcfxConfigurationObserver* observer) {
  static constexpr char kSig[] = CFX_FACADE("AddConfigurationObserver", "(IcfxConfigurationObserver*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("observer", &observer)});
    // The observer is registered with the server itself, not with the facade, so
    // RemoveConfigurationObserver has to pass the same pointer for the server to match it.
    return call.Leave(server_ != nullptr ? server_->AddConfigurationObserver(observer) : E_POINTER, "result");
  });
}

HRESULT CcfxInProcessClientCfg::RemoveConfigurationObserver(IcfxConfigurationObserver* observer) {
  static constexpr char kSig[] = CFX_FACADE("RemoveConfigurationObserver", "(IcfxConfigurationObserver*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("observer", &observer)});
    return call.Leave(server_ != nullptr ? server_->RemoveConfigurationObserver(observer) : E_POINTER, "result");
  });
}

HRESULT CcfxInProcessClientCfg::DeployToStorage(IcfxObject* object, IcfxStorage* storage) {
  static constexpr char kSig[] = CFX_FACADE("DeployToStorage", "(IcfxObject*, IcfxStorage*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("object", &object), P("storage", &storage)});
    return call.Leave(server_ != nullptr ? server_->DeployToStorage(object, storage) : E_POINTER, "result");
  });
}

// ---- The facade's own answers

HRESULT CcfxInProcessClientCfg::GetStorage(IcfxStorage** out) {
  // Asks the facade itself and not the server, so the caller stays on the wrapping side and
  // objects read through the returned storage are wrapped too. No ApiCall is made here.
  return Checked(CFX_FACADE("GetStorage", "(IcfxStorage**)"),
                 [&] { return QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out)); });
}

HRESULT CcfxInProcessClientCfg::GetConfigurationID(cfxID* out) {
  static constexpr char kSig[] = CFX_FACADE("GetConfigurationID", "(cfxID*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {});
    // Answered from the facade's own id_, so it works without a server. A null `out` skips the
    // write and turns into E_POINTER on the next line.
    if (out != nullptr) *out = id_;
    return call.Leave(out != nullptr ? S_OK : E_POINTER, "result", {G("*configID", out)});
  });
}

// ---- Wrapping what comes back

HRESULT CcfxInProcessClientCfg::GetClass(cfxID classID, IcfxClass** out) {
  static constexpr char kSig[] = CFX_FACADE("GetClass", "(cfxID, IcfxClass**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID)});
    // A missing server is reported ahead of a null `out`, and in both cases nothing is written
    // through `out`.
    if (server_ == nullptr) return call.Leave(E_FAIL, "hr", {P("*clazz", out)});
    if (out == nullptr) return call.Leave(E_POINTER, "hr", {P("*clazz", out)});
    *out = nullptr;
    IcfxClass* inner = nullptr;
    HRESULT result = server_->GetClass(classID, &inner);
    // A success with no class leaves *out null and returns the server's code unchanged.
    if (SUCCEEDED(result) && inner != nullptr) {
      *out = cfxclient::Make<CcfxInProcessClientClass>(CFX_TEST_POINT_NT(), kSig, this, inner);
      // The wrapper took its own reference in its constructor, so the one from the server is given
      // up here. If Make failed, nothing else holds the class for this call and it goes back to
      // the server at once.
      inner->Release();
      if (*out == nullptr) return E_OUTOFMEMORY;
    }
    return call.Leave(result, "hr", {P("*clazz", out)});
  });
}

HRESULT CcfxInProcessClientCfg::EnumClasses(IcfxQuery* query, IcfxEnumID** out) {
  static constexpr char kSig[] = CFX_FACADE("EnumClasses", "(IcfxQuery*, IcfxEnumID**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("query", &query)});
    // The order decides the code: no server gives E_FAIL even when pointers are null as well. A
    // null query is refused here, whereas both EnumObjects overloads hand it to the server. On any
    // of these failures *out is not written.
    HRESULT result = server_ == nullptr ? E_FAIL : (out == nullptr || query == nullptr) ? E_POINTER : S_OK;
    if (SUCCEEDED(result)) {
      *out = nullptr;
      IcfxEnumID* inner = nullptr;
      result = server_->EnumClasses(query, &inner);
      if (SUCCEEDED(result) && inner != nullptr) {
        *out = cfxclient::Make<CcfxInProcessClientEnumID>(CFX_TEST_POINT_NT(), kSig, inner);
        if (*out == nullptr) result = E_OUTOFMEMORY;
      }
      // Covers all outcomes at once: wrapped, wrapping failed, or a failed call that still
      // produced an enumerator.
      if (inner != nullptr) inner->Release();
    }
    return call.Leave(result, "hr", {P("*classes", out)});
  });
}

HRESULT CcfxInProcessClientCfg::EnumObjects(IcfxQuery* query, IcfxEnumID** out) {
  static constexpr char kSig[] = CFX_FACADE("EnumObjects", "(IcfxQuery*, IcfxEnumID**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("query", &query)});
    if (server_ == nullptr) return call.Leave(E_FAIL, "result", {P("*objs", out)});
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*objs", out)});
    *out = nullptr;
    IcfxEnumID* inner = nullptr;
    const HRESULT result = server_->EnumObjects(query, &inner);
    if (SUCCEEDED(result) && inner != nullptr) {
      *out = cfxclient::Make<CcfxInProcessClientEnumID>(CFX_TEST_POINT_NT(), kSig, inner);
      inner->Release();
      if (*out == nullptr) return E_OUTOFMEMORY;
    } else if (inner != nullptr) {
      inner->Release();
    }
    return call.Leave(result, "result", {P("*objs", out)});
  });
}

HRESULT CcfxInProcessClientCfg::EnumObjects(IcfxQuery* query, IcfxEnumObject** out) {
  static constexpr char kSig[] = CFX_FACADE("EnumObjects", "(IcfxQuery*, IcfxEnumObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("query", &query)});
    if (server_ == nullptr) return call.Leave(E_FAIL, "result", {P("*objects", out)});
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*objects", out)});
    *out = nullptr;
    IcfxFastStorage* fast = nullptr;
    // Object enumeration belongs to the IcfxFastStorage interface, which ServerFast fetches with a
    // reference that this method has to release.
    HRESULT result = ServerFast(&fast);
    if (SUCCEEDED(result)) {
      IcfxEnumObject* inner = nullptr;
      result = fast->EnumObjects(query, &inner);
      // The interface is needed for this one call only. The enumerator carries its own reference,
      // so dropping `fast` before the wrapping is fine.
      fast->Release();
      if (SUCCEEDED(result) && inner != nullptr) {
        *out = cfxclient::Make<CcfxInProcessClientEnumObject>(CFX_TEST_POINT_NT(), kSig, this, inner);
        inner->Release();
        if (*out == nullptr) return E_OUTOFMEMORY;
      } else if (inner != nullptr) {
        inner->Release();
      }
    }
    return call.Leave(result, "result", {P("*objects", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObject(cfxID object, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("GetObject", "(cfxID, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object)});
    // Must come before WrapFetched, which writes *out unconditionally as its first step.
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*object", out)});
    IcfxObject* inner = nullptr;
    // A missing server also takes the route through WrapFetched: with E_FAIL and a null object it
    // just clears *out and returns E_FAIL.
    const HRESULT fetched = server_ != nullptr ? server_->GetObject(object, &inner) : E_FAIL;
    return call.Leave(WrapFetched(this, fetched, inner, out), "result", {P("*object", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObject(cfxID object, cfxID classID, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("GetObject", "(cfxID, cfxID, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), G("classid", &classID)});
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*obj", out)});
    IcfxFastStorage* fast = nullptr;
    HRESULT result = ServerFast(&fast);
    if (SUCCEEDED(result)) {
      IcfxObject* inner = nullptr;
      // Naming the class selects the fast storage's lookup in place of the plain one used by the
      // overload above; the wrapping afterwards is the same.
      result = fast->GetObject(object, classID, &inner);
      fast->Release();
      result = WrapFetched(this, result, inner, out);
    }
    return call.Leave(result, "result", {P("*obj", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjectReferenceValue", "(cfxID, cfxAttributeID, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object), U("aid", &id)});
    if (out == nullptr) return call.Leave(E_POINTER, "result", {P("*value", out)});
    IcfxObject* inner = nullptr;
    HRESULT result = server_ != nullptr ? server_->GetObjectReferenceValue(object, id, &inner) : E_FAIL;
    // WrapFetched clears its target first, so it gets a local here. That way *out keeps the
    // caller's value on failure and is written only on success, where it may become null for a
    // reference that is not set.
    IcfxObject* wrapped = nullptr;
    result = WrapFetched(this, result, inner, &wrapped);
    if (SUCCEEDED(result)) *out = wrapped;
    return call.Leave(result, "result", {P("*value", out)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjects", "(u32, cfxID*, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("ids", &objects)});
    // The pointers are checked only when there is something to read: count 0 with null arrays
    // passes and ReadEach answers S_FALSE.
    HRESULT result = server_ == nullptr ? E_FAIL : (count != 0 && (objects == nullptr || out == nullptr)) ? E_POINTER
                                                                                                           : S_OK;
    if (SUCCEEDED(result)) {
      // Each element goes through the facade's own GetObject, so it is wrapped, and recorded as a
      // call of its own, just like a single read. The IcfxStorage pointer picks the overload
      // without a class ID.
      IcfxStorage* self = this;
      result = ReadEach(count, out, [&](uint32_t i, IcfxObject** slot) { return self->GetObject(objects[i], slot); });
    }
    return call.Leave(result, "result", {First("*objects", out, count)});
  });
}

HRESULT CcfxInProcessClientCfg::GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("GetObjects", "(u32, cfxID*, cfxID*, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("objectIDs", &objects), P("classIDs", &classes)});
    IcfxFastStorage* fast = nullptr;
    HRESULT result = ServerFast(&fast);
    // Only a probe: the interface is given back at once, because each GetObject below fetches it
    // again. It lets a server without fast storage fail up front, before the pointers are checked
    // and even when count is 0.
    if (fast != nullptr) fast->Release();
    if (SUCCEEDED(result) && count != 0 && (objects == nullptr || classes == nullptr || out == nullptr))
      result = E_POINTER;
    if (SUCCEEDED(result)) {
      // The overload taking a class ID is reached through IcfxFastStorage. objects[i] and
      // classes[i] belong together, so both arrays need `count` entries.
      IcfxFastStorage* self = this;
      result = ReadEach(count, out,
                        [&](uint32_t i, IcfxObject** slot) { return self->GetObject(objects[i], classes[i], slot); });
    }
    return call.Leave(result, "result", {First("*objects", out, count)});
  });
}

// ---- Removals of wrapped objects

HRESULT CcfxInProcessClientCfg::RemoveObject(IcfxObject* object) {
  static constexpr char kSig[] = CFX_FACADE("RemoveObject", "(IcfxObject*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("object", &object)});
    if (object == nullptr) return call.Leave(E_POINTER, "result");
    if (server_ == nullptr) return call.Leave(E_FAIL, "result");
    IcfxObject* inner = nullptr;
    // Each step runs only if the previous one succeeded, so the first failure is the result.
    // Changing comes last: a refused status, a foreign object or a missing fast interface never
    // gets as far as the lock.
    HRESULT result = StatusTest();
    if (SUCCEEDED(result)) result = Unwrap(object, &inner);
    IcfxFastStorage* fast = nullptr;
    if (SUCCEEDED(result)) result = ServerFast(&fast);
    // The server knows only its own object, so it is given `inner` and not the caller's wrapper.
    // The references are dropped after Changing has returned.
    if (SUCCEEDED(result)) result = Changing([&] { return fast->RemoveObject(inner); });
    if (fast != nullptr) fast->Release();
    if (inner != nullptr) inner->Release();
    return call.Leave(result, "result");
  });
}

HRESULT CcfxInProcessClientCfg::RemoveObjects(uint32_t count, IcfxObject** objects) {
  static constexpr char kSig[] = CFX_FACADE("RemoveObjects", "(u32, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("objects", &objects)});
    if (objects == nullptr) return call.Leave(E_POINTER, "result");
    // An empty list is an error here, E_FAIL, unlike CreateInstances and GetObjects, which answer
    // S_FALSE for count 0. A null array is tested earlier and wins over both.
    if (server_ == nullptr || count == 0) return call.Leave(E_FAIL, "result");
    HRESULT result = StatusTest();
    IcfxFastStorage* fast = nullptr;
    if (SUCCEEDED(result)) result = ServerFast(&fast);
    if (FAILED(result)) return call.Leave(result, "result");
    // Foreign elements are refused before the lock, so that a call that can change
    // nothing never holds other writers off.
    uint32_t failed = 0;
    bool locked = false;
    // One bad element does not stop the rest: it is counted and the loop goes on. The lock is
    // taken at the first element that unwraps and then kept for all later ones, so the whole batch
    // is one change.
    for (uint32_t i = 0; i < count; ++i) {
      IcfxObject* inner = nullptr;
      if (FAILED(Unwrap(objects[i], &inner))) {
        ++failed;
        continue;
      }
      if (!locked) {
        const HRESULT begun = BeginChange();
        // Nothing has been removed at this point, since the lock precedes the first removal, so
        // the call can leave without EndChange. Both references held here have to be given up by
        // hand.
        if (FAILED(begun)) {
          inner->Release();
          fast->Release();
          return call.Leave(begun, "result");
        }
        locked = true;
      }
      if (FAILED(fast->RemoveObject(inner))) ++failed;
      inner->Release();
    }
    fast->Release();
    // With three elements, one foreign and two removed, failed is 1 and the result is S_FALSE.
    // Three failures give E_FAIL and none gives S_OK. count is at least 1 here, so failed == count
    // cannot hold for an empty list.
    result = failed == count ? E_FAIL : failed != 0 ? S_FALSE : S_OK;
    // Each removal goes whole or not at all: all of them failing changed nothing.
    if (locked) EndChange(result, true);
    return call.Leave(result, "result");
  });
}

// ---- Guarded modifications: refused while the server's status word is set, else
// under the server's transaction lock in this facade's name.

HRESULT CcfxInProcessClientCfg::CreateOne(cfxID classID, BOOL deep, IcfxObject** out) {
  // Shared by CreateInstance and CreateInstances. The callers must have checked server_,
  // serverLock_, `out` and the status word, because none of them is tested here. `made` starts
  // null, so if the creation never ran, WrapFetched simply returns the failure and clears *out.
  IcfxObject* made = nullptr;
  const HRESULT result = Changing([&] { return server_->CreateInstance(classID, cfxclient::Flag(deep), &made); });
  return WrapFetched(this, result, made, out);
}

HRESULT CcfxInProcessClientCfg::CreateInstance(cfxID classID, BOOL deep, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("CreateInstance", "(cfxID, BOOL, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), I("deep", &deep)});
    // The status word is consulted only when the pointers are in order, so a null `out` is
    // reported even while changes are refused. CreateInstances tests `out` ahead of the server, so
    // with both missing the two methods differ: E_FAIL here, E_POINTER there.
    HRESULT result = server_ == nullptr || serverLock_ == nullptr ? E_FAIL : out == nullptr ? E_POINTER : StatusTest();
    if (SUCCEEDED(result)) result = CreateOne(classID, deep, out);
    return call.Leave(result, "result", {P("*object", out)});
  });
}

HRESULT CcfxInProcessClientCfg::CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) {
  static constexpr char kSig[] = CFX_FACADE("CreateInstances", "(cfxID, u32, IcfxObject**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("clsid", &classID), U("count", &count)});
    HRESULT result = out == nullptr ? E_POINTER : server_ == nullptr || serverLock_ == nullptr ? E_FAIL : StatusTest();
    // Count 0 becomes S_FALSE only after the status test passed, so a refused state is still
    // reported for an empty request. The next line then leaves on anything but S_OK, before an
    // array of zero entries is asked for.
    if (SUCCEEDED(result) && count == 0) result = S_FALSE;
    if (result != S_OK) return call.Leave(result, "result", {First("*objects", out, count)});
    // The objects are collected in a private array first, so the caller's array is written only
    // when all of them were made.
    const auto made = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSig);
    if (!made) return call.Leave(E_OUTOFMEMORY, "result", {First("*objects", out, count)});
    uint32_t i = 0;
    // Every object takes the lock separately through CreateOne, so other writers may come in
    // between two creations. The ++i also runs after a failure and leaves i one past the failing
    // entry.
    for (; i < count && SUCCEEDED(result); ++i) result = CreateOne(classID, 1, &made[i]);
    if (FAILED(result)) {
      // What was made stays pending in the server, as any change does until Revert.
      while (i-- > 0)
        if (made[i] != nullptr) made[i]->Release();
    } else {
      // The pointers move without AddRef: the references made for the private array now belong to
      // the caller, who has to release each one. On the failure path they were released above and
      // `out` stays untouched.
      std::copy(made.get(), made.get() + count, out);
    }
    return call.Leave(result, "result", {First("*objects", out, count)});
  });
}

HRESULT CcfxInProcessClientCfg::RemoveObject(cfxID object, IcfxError** out) {
  static constexpr char kSig[] = CFX_FACADE("RemoveObject", "(cfxID, IcfxError**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("objid", &object)});
    HRESULT result = server_ == nullptr ? E_FAIL : StatusTest();
    // Removal by ID needs no unwrapping. The error object the server may put into *out reaches the
    // caller unwrapped.
    if (SUCCEEDED(result)) result = Changing([&] { return server_->RemoveObject(object, out); });
    return call.Leave(result, "result", {P("*error", out)});
  });
}

HRESULT CcfxInProcessClientCfg::RemoveObjects(uint32_t count, cfxID* objects) {
  static constexpr char kSig[] = CFX_FACADE("RemoveObjects", "(u32, cfxID*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("ids", &objects)});
    HRESULT result = server_ == nullptr ? E_FAIL : StatusTest();
    // The whole list goes to the server in one call under one lock, so how partial failures, a
    // null array or count 0 are treated is the server's decision. The overload for wrapped objects
    // decides these itself.
    if (SUCCEEDED(result)) result = Changing([&] { return server_->RemoveObjects(count, objects); });
    return call.Leave(result, "result");
  });
}

HRESULT CcfxInProcessClientCfg::RemoveObjectByClass(cfxID classID, cfxID object) {
  static constexpr char kSig[] = CFX_FACADE("RemoveObjectByClass", "(cfxID, cfxID)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {G("classID", &classID), G("objectID", &object)});
    HRESULT result = server_ == nullptr ? E_FAIL : StatusTest();
    IcfxFastStorage* fast = nullptr;
    if (SUCCEEDED(result)) result = ServerFast(&fast);
    // Runs only when `fast` was obtained, so the lambda can use it unchecked. The release below is
    // guarded because `fast` is still null when the status test or ServerFast failed.
    if (SUCCEEDED(result)) result = Changing([&] { return fast->RemoveObjectByClass(classID, object); });
    if (fast != nullptr) fast->Release();
    return call.Leave(result, "result");
  });
}
