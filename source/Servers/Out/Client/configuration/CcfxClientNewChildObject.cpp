// A new child object: its templates are what its own template references.
#include <new>
#include <vector>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientNewObject.h"

namespace {

// The signature strings go to cfxOutOfMemory. The last two are also passed to MakeChild and
// MakeChildren, so an allocation that fails in those shared helpers is reported under this class's
// method.
constexpr char kSigInitialize[] =
    "HRESULT CcfxClientNewChildObject::Initialize(CcfxClientConfiguration*, cfxID, CcfxClientClass&, "
    "CcfxClientNewRootObject&, u32, const cfxChildPathEntry*, CcfxClientObject&)";
constexpr char kSigReference[] =
    "virtual HRESULT CcfxClientNewChildObject::LazilyGetReference(cfxAttributeID, cfxID, IcfxObject**)";
constexpr char kSigArray[] =
    "virtual HRESULT CcfxClientNewChildObject::LazilyGetReferenceArray(cfxAttributeID, u32, cfxID, IcfxObject**, "
    "u32*)";

// Both this cast and the cast back in LazilyGetReference go through IcfxObject2, so they agree on
// which IcfxObject sub-object is meant.
IcfxObject* AsObject(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

}  // namespace

// What can fail comes first and the two references are taken last, so a failed call leaves root_
// and template_ null and the destructor has nothing to release.
HRESULT CcfxClientNewChildObject::Initialize(CcfxClientConfiguration* configuration, const cfxID& id,
                                             CcfxClientClass& objectClass, CcfxClientNewRootObject& root,
                                             uint32_t pathCount, const cfxChildPathEntry* path,
                                             CcfxClientObject& tmpl) {
  // A null path is accepted with a count of 0, which gives an empty path.
  if (path == nullptr && pathCount != 0) return E_POINTER;
  try {
    CFX_TEST_POINT();
    path_.assign(path, path + pathCount);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInitialize);
  }
  const HRESULT result = InitializeNew(configuration, id, objectClass.ID());
  if (FAILED(result)) return result;
  root_ = &root;
  AsObject(root_)->AddRef();
  template_ = &tmpl;
  AsObject(template_)->AddRef();
  return S_OK;
}

// Runs from Complete and again from the destructor. The members are nulled before the releases, so
// the second run, or one reached through a Release, finds nothing left to let go.
void CcfxClientNewChildObject::LetGoOfTemplate() {
  CcfxClientObject* tmpl = template_;
  CcfxClientObject* root = root_;
  template_ = nullptr;
  root_ = nullptr;
  if (tmpl != nullptr) AsObject(tmpl)->Release();
  if (root != nullptr) AsObject(root)->Release();
}

// The base goes first: once completed_ is set, Inspect no longer answers kTemporary, so reads stop
// leading to an expansion that would need the template released here.
void CcfxClientNewChildObject::Complete() {
  CcfxClientNewObject::Complete();
  LetGoOfTemplate();
}

CcfxClientNewChildObject::~CcfxClientNewChildObject() { LetGoOfTemplate(); }

HRESULT CcfxClientNewChildObject::LazilyGetReference(cfxAttributeID id, const cfxID&, IcfxObject** out) {
  *out = nullptr;
  // Both are null once LetGoOfTemplate has run.
  if (template_ == nullptr || root_ == nullptr) return CFX_E_NOOBJECT;
  IcfxObject* found = nullptr;
  HRESULT result = AsObject(template_)->GetReference(id, &found);
  // Three answers count as "no template": S_FALSE, a missing attribute, and success with a null
  // object. The value then becomes nil. Any other failure is returned below with the value still
  // temporary, so a later access can try again.
  if (result == S_FALSE || result == CFX_E_NOATTRIBUTE || (SUCCEEDED(result) && found == nullptr)) {
    if (found != nullptr) found->Release();
    const HRESULT stored = StoreNone(id, cfxReferenceType);
    return FAILED(stored) ? stored : S_FALSE;
  }
  if (FAILED(result)) return result;
  // Every object a proxy hands out is one of its configuration's proxies.
  CcfxClientObject* next = static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(found));
  result = MakeChild(id, *root_, path_, *next, out, kSigReference);
  // The reference GetReference gave is released whether or not MakeChild succeeded; what the
  // caller receives in *out carries a reference of its own.
  found->Release();
  return result;
}

HRESULT CcfxClientNewChildObject::LazilyGetReferenceArray(cfxAttributeID id, uint32_t size, const cfxID&,
                                                          IcfxObject** buffer, uint32_t* count) {
  *count = 0;
  if (template_ == nullptr || root_ == nullptr) return CFX_E_NOOBJECT;
  uint32_t n = 0;
  // The first call, with no buffer, only asks for the size; the second fetches the objects.
  HRESULT result = AsObject(template_)->GetReferenceArray(id, 0, nullptr, &n);
  if (result == CFX_E_NOATTRIBUTE) return StoreNone(id, cfxReferenceArrayType);
  if (FAILED(result)) return result;
  std::vector<IcfxObject*> found;
  std::vector<CcfxClientObject*> templates;
  try {
    CFX_TEST_POINT();
    found.resize(n, nullptr);
    templates.reserve(n);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigArray);
  }
  if (n != 0) {
    // n is the capacity going in and the count coming back, so the loop below goes by this second
    // answer.
    result = AsObject(template_)->GetReferenceArray(id, n, found.data(), &n);
    if (FAILED(result)) return result;
  }
  for (uint32_t i = 0; i < n; ++i)
    templates.push_back(static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(found[i])));  // room reserved
  // MakeChildren releases every template in the vector, on success and on failure, so the
  // references held through `found` must not be released here as well.
  return MakeChildren(id, *root_, path_, templates, size, buffer, count, kSigArray);
}
