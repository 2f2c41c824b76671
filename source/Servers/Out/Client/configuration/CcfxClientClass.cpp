// The class proxy's life: counting and pinning, loading, refreshing, and the
// operations on the class itself (identity, ancestry, meta-attributes,
// enumerators). Value getters and refusals: CcfxClientClassValues.cpp.
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientEnumAttribute.h"
#include "source/Servers/Out/Client/configuration/cfxProxyPin.h"

namespace {

constexpr char kSigIsType[] = "virtual HRESULT CcfxClientClass::IsType(u32, cfxID*, i32*)";
constexpr char kSigEnumAttributes[] = "virtual HRESULT CcfxClientClass::EnumAttributes(IcfxEnumAttributeID**)";
constexpr char kSigEnumMeta[] = "virtual HRESULT CcfxClientClass::EnumMetaAttributes(IcfxEnumAttributeID**)";
constexpr char kSigCarried[] = "HRESULT CcfxClientClass::CarriedAttributes(std::vector<u32>&)";
// A meta-attribute's flag for a value kept by the class alone, never by its objects.
constexpr uint32_t kClassLevelFlag = 1;

// A nil base ID marks a class without a base and ends the walks up the ancestors.
bool IsNil(const cfxID& id) {
  static constexpr cfxID kNil{};
  return std::memcmp(&id, &kNil, sizeof id) == 0;
}

// Hands out an enumerator over its own copy of `ids`.
HRESULT Enumerate(IUnknown* owner, std::vector<cfxAttributeID> ids, const char* signature,
                  IcfxEnumAttributeID** out) {
  std::shared_ptr<const std::vector<cfxAttributeID>> shared;
  try {
    CFX_TEST_POINT();
    shared = std::make_shared<const std::vector<cfxAttributeID>>(std::move(ids));
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
  return CcfxClientEnumAttribute::Create(owner, std::move(shared), signature, out);
}

}  // namespace

const ZKInterfaceMapEntry* CcfxClientClass::InterfaceMap(CcfxClientClass* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxClass>(object, &IID_IcfxClass),
                                            zkMapEntry<IcfxClass>(object, &IID_IcfxObject), kZKMapEndEntry};
  return map;
}

int32_t CcfxClientClass::InternalAddRef() {
  return cfxPinningAddRef(host_, state_, [this] { return CZKComObjectRootEx::InternalAddRef(); });
}

int32_t CcfxClientClass::InternalRelease() {
  return cfxPinningRelease(host_, state_, refCount_, [this] {
    const int32_t count = CZKComObjectRootEx::InternalRelease();
    // When the count falls to 0 while the cache still holds the proxy, it is put back to 1 and 1
    // is returned, so the caller does not see a last release.
    if (count != 0 || !heldByCache_) return count;
    // Never below the cache's own reference.
    refCount_ = 1;
    return 1;
  }, [] {});
}

HRESULT CcfxClientClass::Initialize(IcfxClientObjectHost* host, const cfxID& id) {
  if (host == nullptr) return E_POINTER;
  host_ = host;
  id_ = id;
  // host_ is stored without a reference; the state starts unpinned and the counting methods take
  // one when it is due.
  state_.store(kcfxProxyUnpinned);
  return S_OK;
}

HRESULT CcfxClientClass::Load(CcfxInputStream& stream) noexcept {
  const HRESULT result = body_.Load(stream);
  // Derived data is dropped only on success: a refused buffer leaves the body as it was, so the
  // type set and carried IDs still match it.
  if (SUCCEEDED(result)) ForgetDerived();
  return result;
}

HRESULT CcfxClientClass::Refresh() {
  // Tests and clears the stale bit in one atomic step. As it is clear before the reload starts, a
  // nested Refresh of this proxy returns at once instead of reloading again.
  if ((state_.fetch_and(~kcfxProxyStale) & kcfxProxyStale) == 0) return S_OK;
  // The old content goes before the reload, so a failed reload does not leave outdated values to
  // be served.
  body_.Clear();
  ForgetDerived();
  const HRESULT result = host_ != nullptr ? host_->ReloadClass(this) : CFX_E_DISCONNECTED;
  if (FAILED(result)) state_.fetch_or(kcfxProxyGone);
  return result;
}

HRESULT CcfxClientClass::GetID(cfxID* out) {
  // Refreshes although id_ itself does not change, so a stale class that cannot be reloaded
  // answers with that failure instead of its ID.
  return Guarded(true, out != nullptr, [&] {
    *out = id_;
    return S_OK;
  });
}

HRESULT CcfxClientClass::GetClass(IcfxClass** out) {
  return Guarded(false, out != nullptr, [&] {
    return static_cast<IcfxClass*>(this)->QueryInterface(IID_IcfxClass, reinterpret_cast<void**>(out));
  });
}

// Collects this class's ID and those of its ancestors: a class 7 with base 4, whose base is 2,
// gives {2, 4, 7}. An ancestor that cannot be had or refreshed ends the walk with S_OK and what
// was found so far.
HRESULT CcfxClientClass::FillTypeSet() {
  try {
    CFX_TEST_POINT();
    typeSet_.insert(id_);
    cfxID base = body_.BaseID();
    // A base already in the set ends the walk: a cycle sent by the service.
    while (!IsNil(base) && typeSet_.count(base) == 0) {
      CcfxClientClass* parent = nullptr;
      if (FAILED(host_->GetClassProxy(base, &parent)) || parent == nullptr) break;
      // Keeps the parent alive while it is refreshed and its base ID is read.
      const CZKComPtr<IcfxClass> held(parent);
      CFX_TEST_POINT();
      // Inserted before the refresh, so a parent whose reload fails still counts as an ancestor.
      typeSet_.insert(base);
      if (FAILED(parent->Refresh())) break;
      base = parent->body_.BaseID();
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    // IsType takes a non-empty set as complete, so a partly filled one must not remain.
    typeSet_.clear();
    return cfxOutOfMemory(kSigIsType);
  }
}

HRESULT CcfxClientClass::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  return Guarded(true, classes != nullptr && out != nullptr, [&] {
    *out = -1;
    // Empty means not worked out yet, since a filled set holds at least this class's own ID.
    if (typeSet_.empty()) {
      const HRESULT filled = FillTypeSet();
      if (FAILED(filled)) return filled;
    }
    // The answer is the index of the first listed class that is this one or an ancestor: with the
    // set {2, 4, 7}, the list {9, 4, 2} gives 1. No match, or a count of 0, leaves -1 and returns
    // S_FALSE.
    for (uint32_t i = 0; i < count; ++i) {
      if (typeSet_.count(classes[i]) != 0) {
        *out = int32_t(i);
        return S_OK;
      }
    }
    return S_FALSE;
  });
}

HRESULT CcfxClientClass::EnumAttributes(IcfxEnumAttributeID** out) {
  return Guarded(true, out != nullptr, [&] {
    // Copying the IDs out of the body can throw before Enumerate reaches its own try block.
    try {
      return Enumerate(static_cast<IcfxClass*>(this), body_.Values().IDs(), kSigEnumAttributes, out);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigEnumAttributes);
    }
  });
}

HRESULT CcfxClientClass::EnumMetaAttributes(IcfxEnumAttributeID** out) {
  return Guarded(true, out != nullptr, [&] {
    try {
      return Enumerate(static_cast<IcfxClass*>(this), body_.MetaAttributeIDs(), kSigEnumMeta, out);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigEnumMeta);
    }
  });
}

// Answers without Guarded, so it works while disconnected too.
HRESULT CcfxClientClass::GetAccess(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 1;
  return S_OK;
}

HRESULT CcfxClientClass::SetAccess(uint32_t) { return E_NOTIMPL; }

HRESULT CcfxClientClass::GetStorage(IcfxStorage** out) {
  return Guarded(false, out != nullptr,
                 [&] { return host_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out)); });
}

HRESULT CcfxClientClass::GetName(wchar_t** out) {
  // Reads the name as held, without a refresh; a body that holds no name gives E_POINTER.
  return Guarded(false, out != nullptr,
                 [&] { return body_.Name() == nullptr ? E_POINTER : cfxDuplicateString2(body_.Name(), out); });
}

HRESULT CcfxClientClass::GetBaseClass(IcfxClass** out) {
  return Guarded(true, out != nullptr, [&]() -> HRESULT {
    *out = nullptr;
    // A class without a base is no error: S_FALSE with *out null.
    if (IsNil(body_.BaseID())) return S_FALSE;
    CcfxClientClass* base = nullptr;
    const HRESULT result = host_->GetClassProxy(body_.BaseID(), &base);
    if (FAILED(result)) return result;
    if (base == nullptr) return CFX_E_NOTFOUND;
    const CZKComPtr<IcfxClass> held(base);
    return static_cast<IcfxClass*>(base)->QueryInterface(IID_IcfxClass, reinterpret_cast<void**>(out));
  });
}

HRESULT CcfxClientClass::FindMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) {
  *out = nullptr;
  // The class's own entry wins over an ancestor's. This class is not refreshed here;
  // GetMetaAttribute has done so through Guarded before calling.
  if (CcfxMetaAttributeImpl* own = body_.FindMetaAttribute(id))
    return own->QueryInterface(IID_IcfxMetaAttribute, reinterpret_cast<void**>(out));
  std::set<cfxID, cfxIDLess> seen{id_};
  cfxID base = body_.BaseID();
  // insert reports false for an ID already seen. If class 7 has base 4 and class 4 has base 7, the
  // walk visits 4, is refused 7 and ends in CFX_E_NOATTRIBUTE.
  while (!IsNil(base) && seen.insert(base).second) {
    CcfxClientClass* parent = nullptr;
    if (FAILED(host_->GetClassProxy(base, &parent)) || parent == nullptr) break;
    const CZKComPtr<IcfxClass> held(parent);
    if (FAILED(parent->Refresh())) break;
    if (CcfxMetaAttributeImpl* found = parent->body_.FindMetaAttribute(id))
      return found->QueryInterface(IID_IcfxMetaAttribute, reinterpret_cast<void**>(out));
    base = parent->body_.BaseID();
  }
  return CFX_E_NOATTRIBUTE;
}

HRESULT CcfxClientClass::CarriedAttributes(std::vector<cfxAttributeID>& out) {
  try {
    // A separate flag is needed because an empty list is a valid result, which would otherwise be
    // worked out on each call.
    if (!carriedKnown_) {
      CFX_TEST_POINT();
      // By ID: resolving an ancestor's meta-attribute may reload classes.
      std::vector<cfxAttributeID> carried = body_.Values().IDs();
      size_t kept = 0;
      for (const cfxAttributeID id : std::vector<cfxAttributeID>(carried)) {
        IcfxMetaAttribute* meta = nullptr;
        HRESULT result = FindMetaAttribute(id, &meta);
        if (FAILED(result)) return result;
        uint32_t flags = 0;
        result = meta->GetFlags(&flags);
        meta->Release();
        if (FAILED(result)) return result;
        // Packs the kept IDs to the front, in order: from 3, 5, 8 with 5 class-level, carried
        // starts with 3, 8 and kept is 2, the size it is then cut to. The loop walks a copy, so
        // these writes do not disturb it.
        if ((flags & kClassLevelFlag) == 0) carried[kept++] = id;
      }
      carried.resize(kept);
      // Stored only once every ID is resolved; an earlier failure returns with carriedKnown_ still
      // false and the next call starts over.
      carried_.swap(carried);
      carriedKnown_ = true;
    }
    out = carried_;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCarried);
  }
}

// Must run whenever the body's content changes, as Load and Refresh do; the emptied type set makes
// IsType build it again.
void CcfxClientClass::ForgetDerived() noexcept {
  typeSet_.clear();
  carried_.clear();
  carriedKnown_ = false;
}

HRESULT CcfxClientClass::GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) {
  return Guarded(true, out != nullptr, [&]() -> HRESULT {
    // FindMetaAttribute's set of seen IDs allocates and may throw, which must not leave this
    // interface method.
    try {
      return FindMetaAttribute(id, out);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory("HRESULT CcfxClientClass::FindMetaAttribute(u32, IcfxMetaAttribute**)");
    }
  });
}

// host_ is not released here: its reference comes and goes with the count, in InternalAddRef and
// InternalRelease.
CcfxClientClass::~CcfxClientClass() = default;
