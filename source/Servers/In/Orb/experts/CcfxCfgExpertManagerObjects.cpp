// The expert manager's object experts: which one claims an object, the cached
// prototypes, and one run of an object's expert over its changed attributes.
#include <new>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertLibrary.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertManager.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/experts/cfxExpertSuppression.h"
#include "support/Tracer.h"

namespace {

void TraceIf(uint32_t flag, const char* text) {
  if ((cfTraceGetFlags() & flag) != 0) cfTraceMessage(' ', text, false);
}

}  // namespace

// Answers S_OK, with component written, when exactly one bound expert is found. Any other answer
// leaves component as it was, and GetObjectExpert then goes on to the attribute of the object
// itself.
HRESULT CcfxCfgExpertManager::FindObjectExpertComponent(IcfxObject* object, GUID* component) {
  IcfxDynamicRegistrar* dynamic = nullptr;
  const HRESULT result = Dynamic(&dynamic);
  if (FAILED(result)) return result;
  zk::qal::Vector<GUID> found;
  FindExpertsBaseClassHelper(kCfxObjectExpertComponent, object, dynamic, found);
  dynamic->Release();
  // Several bound object experts count as none.
  if (found.size() != 1) return S_FALSE;
  *component = found[0];
  return S_OK;
}

// Two routes lead to an expert and are tried in order: a binding first, then the GUID that a
// managed object carries itself.
HRESULT CcfxCfgExpertManager::GetObjectExpert(IcfxObject* object, CcfxCfgObjectExpert** out) {
  if (out == nullptr) return E_POINTER;
  // This answer leaves the output untouched, so a caller has to set its pointer to null
  // beforehand, as RunObjectExpert does.
  if (ExpertsDisabled()) return S_FALSE;
  *out = nullptr;
  if (object == nullptr) return E_POINTER;
  GUID component{};
  // A failure from Dynamic is not reported: it has the same effect as no binding, and the
  // attribute is tried next.
  if (FindObjectExpertComponent(object, &component) == S_OK)
    return GetObjectExpertByID(component, CcfxCfgObjectExpert::kThroughBinding, out);
  cfxID managed = kCfxManagedClassID;
  int32_t index = -1;
  HRESULT result = object->IsType(1, &managed, &index);
  if (result != S_OK) return result;
  // An attribute that cannot be read and a nil GUID both mean that the object names no expert.
  result = object->GetGuid(kCfxObjectExpertAttribute, &component);
  if (FAILED(result) || cfxIsNilGuid(component)) return S_FALSE;
  return GetObjectExpertByID(component, CcfxCfgObjectExpert::kThroughAttribute, out);
}

// Looks the component up, makes the prototype when neither map knows it, then loops to look again.
// A pass that makes one either returns out of memory or leaves the component in one of the maps,
// where the next pass finds it. A caller that meets a creation failure therefore gets S_FALSE, not
// the failure's code.
HRESULT CcfxCfgExpertManager::GetObjectExpertByID(GUID component, int32_t source, CcfxCfgObjectExpert** out) {
  for (;;) {
    CcfxCfgObjectExpert* prototype = nullptr;
    {
      const std::lock_guard hold(mapsLock_);
      const auto found = objectExperts_.find(component);
      if (found != objectExperts_.end()) prototype = found->second;
      else if (unavailableObjectExperts_.count(component) != 0) return S_FALSE;
    }
    // Prototypes stay until Shutdown; cloning calls the library without the lock.
    if (prototype != nullptr) return prototype->Clone(out);

    // No lock is held from here to the entry below, so two threads can both miss and both make a
    // wrapper. If A enters its own first, B's emplace changes nothing, B deletes its wrapper and
    // both clone A's.
    cfxComponent2 record{};
    CcfxCfgObjectExpert* made = nullptr;
    HRESULT result = registrar_->GetComponent(component, &record);
    if (SUCCEEDED(result)) {
      const CcfxCfgComponent held(record);
      result = CreateObjectExpertWrapper(held, source, &made);
    }
    try {
      const std::lock_guard hold(mapsLock_);
      if (FAILED(result)) {
        // Remembering the failure makes later requests stop at the lookup above instead of trying
        // the library again.
        unavailableObjectExperts_.emplace(component, nullptr);
      } else if (objectExperts_.emplace(component, made).second) {
        // The map owns the wrapper now; null turns the delete below into a no-op.
        made = nullptr;
      }
    } catch (const std::bad_alloc&) {
      // When the entry throws, made is still set and nobody else owns it.
      delete made;
      return cfxOutOfMemory(
          "HRESULT CcfxCfgExpertManager::GetObjectExpertByID(GUID, i32, CcfxCfgObjectExpert**)");
    }
    // A wrapper another thread entered first stays the prototype.
    delete made;
  }
}

// On success the caller owns the wrapper; otherwise the output stays null. A failure to get the
// library keeps its code, while any answer but S_OK from the entry point becomes E_FAIL.
HRESULT CcfxCfgExpertManager::CreateObjectExpertWrapper(const CcfxCfgComponent& component, int32_t source,
                                                        CcfxCfgObjectExpert** out) {
  *out = nullptr;
  const cfxComponent2& record = component.record();
  CcfxCfgExpertLibrary* library = nullptr;
  HRESULT result = GetLibrary(zk::qal::String(record.fileName), &library);
  if (FAILED(result)) {
    TraceIf(kCfTraceFailure, "failed to load library");
    return result;
  }
  void* made = nullptr;
  // The null test covers a GetLibrary that succeeds without giving a library.
  result = library != nullptr ? library->CreateObjectExpert(record.id, &made) : E_FAIL;
  if (result != S_OK) {
    // S_FALSE from the entry point gives no expert either.
    if (SUCCEEDED(result) && made != nullptr) static_cast<IcfxObjectExpert*>(made)->Release();
    TraceIf(kCfTraceFailure, "failed to create object expert");
    if (library != nullptr) library->Release();
    return E_FAIL;
  }
  IcfxObjectExpert* expert = static_cast<IcfxObjectExpert*>(made);
  try {
    const zk::qal::String name = cfxExpertDisplayName(record.fileName);
    CFX_TEST_POINT();
    // The record's fourteenth and fifteenth words: notices wanted, one shared instance.
    *out = new CcfxCfgObjectExpert(library, expert, record.id, name, source, record.word56 != 0,
                                   record.schemaVersion != 0);
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(
        "HRESULT CcfxCfgExpertManager::CreateObjectExpertWrapper(const CcfxCfgComponent&, i32, "
        "CcfxCfgObjectExpert**)");
  }
  // The wrapper's constructor took its own reference, so the one from the entry point is dropped
  // whether or not a wrapper was made.
  expert->Release();
  library->Release();
  return result;
}

HRESULT CcfxCfgExpertManager::RunObjectExpert(IcfxObject* object, uint32_t count, cfxAttributeID* attributes) {
  if (ExpertsDisabled()) return S_OK;
  CcfxCfgObjectExpert* expert = nullptr;
  HRESULT result = GetObjectExpert(object, &expert);
  if (result != S_OK) {
    // Clone passes on any success of the entry point, so a result such as S_FALSE can come with a
    // wrapper that has to be given back.
    if (expert != nullptr) expert->Release();
    return result;
  }
  {
    // The inner scope makes the suppression cover the calls from Attach to Detach and end before
    // the expert is released.
    const CfxExpertSuppression suppressed(this);
    result = expert->Attach(object);
    // An expert found through a binding goes straight to Commit; one found through the attribute
    // must pass Check first.
    if (SUCCEEDED(result) && expert->GetSource() == CcfxCfgObjectExpert::kThroughAttribute)
      result = expert->Check(object, count, attributes);
    if (SUCCEEDED(result)) {
      // Detach follows even a failed Commit; its own result is dropped and Commit's is returned.
      result = expert->Commit(object, count, attributes);
      expert->Detach(object);
    }
  }
  expert->Release();
  return result;
}
