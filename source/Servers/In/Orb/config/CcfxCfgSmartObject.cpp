/*
 * Lets an object expert take part in the sets, reads, checks and commits of one configuration
 * object. A set saves the old value, writes through CcfxCfgObject and then tells the expert; if
 * the expert refuses, the saved value is put back. Accepted sets are listed by attribute ID, and
 * Check and Commit hand a copy of that list to the expert. The list is guarded by changedLock_,
 * which is not held while the expert is called, so sets on other threads can go on meanwhile.
 */
#include "source/Servers/In/Orb/config/CcfxCfgSmartObject.h"

#include <new>
#include <vector>

#include "source/Common/IcfxExpert.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace {

// What a value held before a set, read from the stored object so that it can be
// written back. Read's failure means nothing can be restored.
template <class T>
struct SavedScalar {
  // Getter and setter are member pointers of IcfxObject, so one template serves the four scalar
  // types. They are called on the stored object directly, so neither saving nor restoring sends
  // the expert a notice.
  HRESULT (IcfxObject::*get)(cfxAttributeID, T*);
  HRESULT (IcfxObject::*set)(cfxAttributeID, T);
  T value{};
  HRESULT Read(IcfxObject* stored, cfxAttributeID id) { return (stored->*get)(id, &value); }
  void Restore(IcfxObject* stored, cfxAttributeID id) { (stored->*set)(id, value); }
};

struct SavedString {
  wchar_t* value = nullptr;
  SavedString() = default;
  SavedString(const SavedString&) = delete;
  SavedString(SavedString&& other) noexcept : value(other.value) { other.value = nullptr; }
  ~SavedString() { cfxFree(value); }
  HRESULT Read(IcfxObject* stored, cfxAttributeID id) { return stored->GetString(id, &value); }
  void Restore(IcfxObject* stored, cfxAttributeID id) { stored->SetString(id, value); }
};

template <class T>
struct SavedInterface {
  HRESULT (IcfxObject::*get)(cfxAttributeID, T**);
  HRESULT (IcfxObject::*set)(cfxAttributeID, T*);
  T* value = nullptr;
  SavedInterface(HRESULT (IcfxObject::*g)(cfxAttributeID, T**), HRESULT (IcfxObject::*s)(cfxAttributeID, T*))
      : get(g), set(s) {}
  SavedInterface(const SavedInterface&) = delete;
  SavedInterface(SavedInterface&& other) noexcept : get(other.get), set(other.set), value(other.value) {
    other.value = nullptr;
  }
  ~SavedInterface() {
    if (value != nullptr) value->Release();
  }
  // An empty reference that reads as S_FALSE counts as success with a null value, and Restore then
  // clears the reference again.
  HRESULT Read(IcfxObject* stored, cfxAttributeID id) { return (stored->*get)(id, &value); }
  void Restore(IcfxObject* stored, cfxAttributeID id) { (stored->*set)(id, value); }
};

// A blob handle reads the stored bytes live: the bytes themselves are saved, and
// written back through a handle on the attribute as it is after the set.
struct SavedBlob {
  std::vector<unsigned char> bytes;
  HRESULT Read(IcfxObject* stored, cfxAttributeID id) {
    IcfxBlob* blob = nullptr;
    HRESULT result = stored->GetBlob(id, &blob);
    // Success without a blob becomes a failure, so that Set does not restore from bytes that were
    // never read.
    if (FAILED(result) || blob == nullptr) return FAILED(result) ? result : E_FAIL;
    uint32_t size = 0;
    result = blob->GetBytes(0, nullptr, &size);
    if (SUCCEEDED(result) && size != 0) {
      // The exception is caught here so that the blob handle is still released below.
      try {
        bytes.resize(size);
        result = blob->GetBytes(size, bytes.data(), &size);
        bytes.resize(size);
      } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
      }
    }
    blob->Release();
    return result;
  }
  void Restore(IcfxObject* stored, cfxAttributeID id) {
    IcfxBlob* blob = nullptr;
    if (FAILED(stored->GetBlob(id, &blob)) || blob == nullptr) return;
    blob->SetBytes(static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data());
    blob->Release();
  }
};

// Plain values own nothing. Strings and object references have non-template overloads, which
// overload resolution prefers to this template.
template <class T>
void Drop(std::vector<T>&) {}
void Drop(std::vector<wchar_t*>& items) {
  for (wchar_t* item : items) cfxFree(item);
}
void Drop(std::vector<IcfxObject*>& items) {
  for (IcfxObject* item : items)
    if (item != nullptr) item->Release();
}

template <class T>
struct SavedArray {
  HRESULT (IcfxObject::*get)(cfxAttributeID, uint32_t, T*, uint32_t*);
  HRESULT (IcfxObject::*set)(cfxAttributeID, uint32_t, T*);
  std::vector<T> items;
  SavedArray(HRESULT (IcfxObject::*g)(cfxAttributeID, uint32_t, T*, uint32_t*),
             HRESULT (IcfxObject::*s)(cfxAttributeID, uint32_t, T*))
      : get(g), set(s) {}
  SavedArray(const SavedArray&) = delete;
  SavedArray(SavedArray&& other) noexcept : get(other.get), set(other.set), items(std::move(other.items)) {}
  ~SavedArray() { Drop(items); }
  HRESULT Read(IcfxObject* stored, cfxAttributeID id) {
    uint32_t count = 0;
    T probe{};
    // Capacity 0 asks only for the count. An empty array ends here with success and no items, and
    // Restore writes it back as count 0 with a null pointer.
    HRESULT result = (stored->*get)(id, 0, &probe, &count);
    if (FAILED(result) || count == 0) return result;
    items.resize(count);
    result = (stored->*get)(id, count, items.data(), &count);
    if (FAILED(result)) items.clear();
    else items.resize(count);
    return result;
  }
  void Restore(IcfxObject* stored, cfxAttributeID id) {
    (stored->*set)(id, static_cast<uint32_t>(items.size()), items.empty() ? nullptr : items.data());
  }
};

}  // namespace

// Answers one identity more than the base class, so a successful query for IID_IcfxExpertClaimed
// tells an expert-claimed object from a plain one. A null `out` goes to the base, which returns
// E_POINTER.
HRESULT CcfxCfgSmartObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr || !cfxIsEqualGuid(iid, IID_IcfxExpertClaimed)) return CcfxCfgObject::QueryInterface(iid, out);
  *out = static_cast<IcfxObject2*>(this);
  AddRef();
  return S_OK;
}

// Adds no reference to the expert although the destructor releases one: the caller's reference
// passes to this object.
CcfxCfgSmartObject::CcfxCfgSmartObject(CcfxCfgConfiguration* configuration, IcfxObject* stored,
                                       CcfxCfgObjectExpert* expert)
    : CcfxCfgObject(configuration, stored), expert_(expert) {
  expert_->Attach(stored);
}

CcfxCfgSmartObject::~CcfxCfgSmartObject() {
  // The expert is still held here, and so is the stored object, which the base destructor releases
  // only after this body has run.
  expert_->Detach(Stored());
  expert_->Release();
}

// An attribute set twice is listed twice. New IDs go to the end of the list, and Forget depends on
// that.
HRESULT CcfxCfgSmartObject::AttributeChanged(cfxAttributeID attribute) {
  try {
    CFX_TEST_POINT();
    const std::lock_guard hold(changedLock_);
    changed_.push_back(attribute);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxCfgSmartObject::AttributeChanged(cfxAttributeID)");
  }
}

zk::qal::Vector<cfxAttributeID> CcfxCfgSmartObject::Changed() {
  const std::lock_guard hold(changedLock_);
  return changed_;
}

// If 3 IDs were copied and 2 more arrived during the expert call, Forget(3) removes the first 3
// and keeps the 2 the expert has not seen.
void CcfxCfgSmartObject::Forget(size_t count) {
  const std::lock_guard hold(changedLock_);
  // Sets that came in on another thread during the hand-over stay listed.
  if (count >= changed_.size()) changed_.clear();
  else changed_.erase(changed_.begin(), changed_.begin() + static_cast<std::ptrdiff_t>(count));
}

// ---- Check, commit, revert

HRESULT CcfxCfgSmartObject::Check(IcfxError**) {
  zk::qal::Vector<cfxAttributeID> changed;
  try {
    changed = Changed();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxCfgSmartObject::Check(IcfxError**)");
  }
  const HRESULT result =
      expert_->Check(Stored(), static_cast<uint32_t>(changed.size()), changed.empty() ? nullptr : &changed[0]);
  if (SUCCEEDED(result)) Forget(changed.size());
  return result;
}

// The expert checks, then commits, and only then does the stored object commit, so a refusal by
// the expert stops the stored commit. A failure at any of the three steps keeps the list, and a
// later attempt hands over the same IDs again.
HRESULT CcfxCfgSmartObject::Commit(IcfxError** out) {
  if (out != nullptr) *out = nullptr;
  zk::qal::Vector<cfxAttributeID> changed;
  try {
    changed = Changed();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxCfgSmartObject::Commit(IcfxError**)");
  }
  const uint32_t count = static_cast<uint32_t>(changed.size());
  cfxAttributeID* ids = changed.empty() ? nullptr : &changed[0];
  HRESULT result = expert_->Check(Stored(), count, ids);
  if (FAILED(result)) return result;
  result = expert_->Commit(Stored(), count, ids);
  if (FAILED(result)) return result;
  result = CcfxCfgObject::Commit(out);
  if (SUCCEEDED(result)) Forget(changed.size());
  return result;
}

HRESULT CcfxCfgSmartObject::Revert() {
  const HRESULT result = CcfxCfgObject::Revert();
  // The largest size_t is never below the list's size, so the whole list is cleared; after a
  // revert no earlier set is left to report.
  if (SUCCEEDED(result)) Forget(static_cast<size_t>(-1));
  return result;
}

// ---- Sets and reads

template <class Saved, class Write>
HRESULT CcfxCfgSmartObject::Set(cfxAttributeID id, Saved saved, Write write) {
  // A disabled expert refuses every set: refuse it before anything is written.
  if (expert_->IsDisabled()) return CFX_E_EXPERTDISABLED;
  // Only an expert that hears of sets can refuse one.
  const bool restorable = expert_->WantsNotices() && SUCCEEDED(saved.Read(Stored(), id));
  // The write comes before the notice, so the expert finds the new value in the stored object. If
  // 5 is replaced by 7 and the expert refuses, 5 is written back, the ID is not listed and the
  // caller gets the expert's error.
  HRESULT result = write();
  if (FAILED(result)) return result;
  result = expert_->AttributeSet(Stored(), id);
  if (FAILED(result)) {
    if (restorable) saved.Restore(Stored(), id);
    return result;
  }
  AttributeChanged(id);
  return result;
}

template <class Read>
HRESULT CcfxCfgSmartObject::Get(cfxAttributeID id, Read read) {
  // The expert hears of the read first and can refuse it; the value is then not fetched at all.
  const HRESULT noticed = expert_->AttributeRead(Stored(), id);
  if (FAILED(noticed)) return noticed;
  return read();
}

#define CFX_SMART_SCALAR(Name, Type)                                                                      \
  HRESULT CcfxCfgSmartObject::Set##Name(cfxAttributeID id, Type value) {                                  \
    return Set(id, SavedScalar<Type>{&IcfxObject::Get##Name, &IcfxObject::Set##Name, {}},                 \
               [&] { return CcfxCfgObject::Set##Name(id, value); });                                     \
  }                                                                                                         \
  HRESULT CcfxCfgSmartObject::Get##Name(cfxAttributeID id, Type* out) {                                   \
    return Get(id, [&] { return CcfxCfgObject::Get##Name(id, out); });                                     \
  }
// Each line makes one setter and one getter, such as SetI32 and GetI32. The calls inside name
// CcfxCfgObject explicitly, which bypasses virtual dispatch; without that the methods would call
// themselves without end.
CFX_SMART_SCALAR(I32, int32_t)
CFX_SMART_SCALAR(U32, uint32_t)
CFX_SMART_SCALAR(F64, double)
CFX_SMART_SCALAR(Guid, GUID)
#undef CFX_SMART_SCALAR

#define CFX_SMART_ARRAY(Name, Type)                                                                        \
  HRESULT CcfxCfgSmartObject::Set##Name##Array(cfxAttributeID id, uint32_t count, Type* items) {          \
    return Set(id, SavedArray<Type>(&IcfxObject::Get##Name##Array, &IcfxObject::Set##Name##Array),        \
               [&] { return CcfxCfgObject::Set##Name##Array(id, count, items); });                       \
  }                                                                                                         \
  HRESULT CcfxCfgSmartObject::Get##Name##Array(cfxAttributeID id, uint32_t capacity, Type* buffer,        \
                                               uint32_t* count) {                                          \
    return Get(id, [&] { return CcfxCfgObject::Get##Name##Array(id, capacity, buffer, count); });         \
  }
CFX_SMART_ARRAY(I32, int32_t)
CFX_SMART_ARRAY(U32, uint32_t)
CFX_SMART_ARRAY(F64, double)
CFX_SMART_ARRAY(Guid, GUID)
CFX_SMART_ARRAY(String, wchar_t*)
CFX_SMART_ARRAY(Reference, IcfxObject*)
#undef CFX_SMART_ARRAY

HRESULT CcfxCfgSmartObject::SetString(cfxAttributeID id, const wchar_t* value) {
  // Written out by hand because the setter takes a const pointer and the getter returns one to be
  // freed, which does not fit the scalar template.
  return Set(id, SavedString(), [&] { return CcfxCfgObject::SetString(id, value); });
}

HRESULT CcfxCfgSmartObject::GetString(cfxAttributeID id, wchar_t** out) {
  return Get(id, [&] { return CcfxCfgObject::GetString(id, out); });
}

HRESULT CcfxCfgSmartObject::SetBlob(cfxAttributeID id, IcfxBlob* value) {
  return Set(id, SavedBlob{},
             [&] { return CcfxCfgObject::SetBlob(id, value); });
}

HRESULT CcfxCfgSmartObject::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  return Get(id, [&] { return CcfxCfgObject::GetBlob(id, out); });
}

HRESULT CcfxCfgSmartObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  // The old value is read from the stored object, so it is itself unwrapped and goes back
  // directly, while the new value still passes through the base method that unwraps it.
  return Set(id, SavedInterface<IcfxObject>(&IcfxObject::GetReference, &IcfxObject::SetReference),
             [&] { return CcfxCfgObject::SetReference(id, value); });
}

HRESULT CcfxCfgSmartObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  // Checked ahead of Get, so that a call with nowhere to put the object sends the expert no
  // notice.
  if (out == nullptr) return E_POINTER;
  return Get(id, [&] { return CcfxCfgObject::GetReference(id, out); });
}
