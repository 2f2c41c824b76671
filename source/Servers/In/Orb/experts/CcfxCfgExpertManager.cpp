// The expert manager: libraries, resource-expert lookup and the loops over them.
// Object experts are in CcfxCfgExpertManagerObjects.cpp.
#include "source/Servers/In/Orb/experts/CcfxCfgExpertManager.h"

#include <memory>
#include <new>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertLibrary.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/experts/cfxExpertSuppression.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "support/Tracer.h"
#include "support/TimingScope.h"
#include "zk/qal/osdep/EntryBridge.h"

namespace {

// The flag is a bit mask, so the text is traced when at least one of its bits is set in the
// current trace flags.
void TraceIf(uint32_t flag, const char* text) {
  if ((cfTraceGetFlags() & flag) != 0) cfTraceMessage(' ', text, false);
}

// A linear scan, so a caller appending n distinct IDs makes about n*n/2 comparisons. It keeps the
// list in the order found, which a set would not.
bool Contains(const zk::qal::Vector<GUID>& list, const GUID& id) {
  for (const GUID& each : list)
    if (cfxIsEqualGuid(each, id)) return true;
  return false;
}

}  // namespace

HRESULT CcfxCfgExpertManager::Initialize(IcfxRegistrar* registrar, CcfxCfgConfiguration* configuration,
                                         CcfxIppConfiguration* view, BOOL offline,
                                         std::atomic<CcfxCfgResourceExpert*>* currentExpert) {
  // The collaborators are stored as raw pointers with no reference taken, so they must outlive
  // this manager's use of them. The lock covers only this assignment: the methods below read these
  // members without it, so Initialize has to finish before other threads call in.
  const std::lock_guard hold(mapsLock_);
  registrar_ = registrar;
  configuration_ = configuration;
  view_ = view;
  offline_ = offline;
  currentExpert_ = currentExpert;
  return S_OK;
}

HRESULT CcfxCfgExpertManager::EnableExperts(bool enabled) {
  // The release store pairs with the acquire load in ExpertsDisabled, so a thread that sees the
  // new value also sees what was written before the switch was turned.
  enabled_.store(enabled, std::memory_order_release);
  return S_OK;
}

bool CcfxCfgExpertManager::ExpertsDisabled() const {
  // The switch is process-wide, while the suppression test is keyed by this manager. Either one
  // alone disables experts.
  return !enabled_.load(std::memory_order_acquire) || cfxExpertsSuppressed(this);
}

IcfxConfiguration* CcfxCfgExpertManager::ExpertView() const { return view_; }

// ---- Libraries

zk::qal::String ExpertLibraryFile(const zk::qal::String& fileName) {
  const std::string name = zk::qal::ANSIString(fileName).c_str();
  // A bare name is the loader's to complete and find; a path is taken as given only
  // when it is absolute, never from where the process happens to run.
  if (name.find('/') == std::string::npos || name.front() == '/') return fileName;
  const char* found = cfxGetStorageDirectory();
  if (found == nullptr || found[0] == '\0') return zk::qal::String();
  std::string install = found;
  // The separator is added only when it is absent. With the directory "/srv/data", the name
  // "sub/x.so" becomes "/srv/data/Experts/sub/x.so"; "/srv/data/" gives the same path.
  if (install.back() != '/') install += '/';
  return zk::qal::String((install + "Experts/" + name).c_str());
}

// Looks the name up, loads without the lock, then looks again by trying to insert. The map keeps
// one reference, which Shutdown releases, and each successful call adds one for the caller, so
// callers release what they get. The key is the registered name, not the path built from it.
HRESULT CcfxCfgExpertManager::GetLibrary(const zk::qal::String& fileName, CcfxCfgExpertLibrary** library) {
  static constexpr char kSignature[] = "HRESULT CcfxCfgExpertManager::GetLibrary(zk::qal::String, CcfxCfgExpertLibrary**)";
  if (library == nullptr) return E_POINTER;
  *library = nullptr;
  {
    const std::lock_guard hold(mapsLock_);
    const auto found = libraries_.find(fileName);
    if (found != libraries_.end()) {
      // The reference is taken while the lock is held, so Shutdown cannot drop the map's own
      // reference in between. A null entry is one Shutdown has emptied; it is still answered with
      // S_OK, so callers must test the pointer as well as the result.
      if (found->second != nullptr) found->second->AddRef();
      *library = found->second;
      return S_OK;
    }
  }
  // Loading runs the library's own start-up code: not under the maps' lock.
  CcfxGenLibrary* loaded = nullptr;
  try {
    const zk::qal::String path = ExpertLibraryFile(fileName);
    if (path.empty()) {
      cfTraceIfFlagged("a relative expert library path without an installation directory is not loaded",
                       kCfTraceFailure);
      return E_FAIL;
    }
    loaded = CcfxGenLibrary::Create(path);
  } catch (const std::bad_alloc&) {
    loaded = nullptr;
  }
  if (loaded == nullptr) return E_OUTOFMEMORY;
  CcfxCfgExpertLibrary* made = nullptr;
  if (!CFX_TEST_POINT_NT()) made = new (std::nothrow) CcfxCfgExpertLibrary(loaded);
  // The creation reference is dropped whether or not the wrapper could be made, so neither path
  // leaves this function holding the loaded library.
  loaded->Release();
  if (made == nullptr) return cfxOutOfMemory(kSignature);
  const std::lock_guard hold(mapsLock_);
  try {
    // When two threads load the same file at once, emplace leaves the first entry in place and
    // reports added as false. The second thread then releases its own copy and continues with the
    // stored one, so both callers receive the same library.
    const auto [entry, added] = libraries_.emplace(fileName, made);
    if (!added) {
      // Another thread entered the file first: its library is the one.
      made->Release();
      made = entry->second;
    }
  } catch (const std::bad_alloc&) {
    // Here made is still this thread's own object, because emplace threw before the branch above
    // could replace it. Releasing it cannot touch a library that the map holds.
    made->Release();
    return cfxOutOfMemory(kSignature);
  }
  // This reference is the caller's, on top of the map's. It is taken before the lock is left, for
  // the same reason as on the lookup path.
  if (made != nullptr) made->AddRef();
  *library = made;
  return S_OK;
}

HRESULT CcfxCfgExpertManager::CreateResourceExpert(const zk::qal::String& fileName, GUID component,
                                                   IcfxResourceExpert** expert) {
  CcfxCfgExpertLibrary* library = nullptr;
  HRESULT result = GetLibrary(fileName, &library);
  if (FAILED(result)) {
    TraceIf(kCfTraceFailure, "failed to find resource expert library");
    return result;
  }
  // A successful lookup can still give a null library once Shutdown has emptied the entry, and
  // that case becomes E_FAIL. The reference from GetLibrary is held across the entry point and
  // released on both outcomes.
  result = library != nullptr ? library->CreateResourceExpert(component, reinterpret_cast<void**>(expert)) : E_FAIL;
  if (FAILED(result)) TraceIf(kCfTraceFailure, "failed to create resource expert");
  if (library != nullptr) library->Release();
  return result;
}

HRESULT CcfxCfgExpertManager::CreateObjectExpert(const zk::qal::String& fileName, GUID component, void** expert) {
  CcfxCfgExpertLibrary* library = nullptr;
  HRESULT result = GetLibrary(fileName, &library);
  if (FAILED(result)) return result;
  // Follows the same steps as CreateResourceExpert, including E_FAIL for an emptied entry, but
  // traces nothing itself.
  result = library != nullptr ? library->CreateObjectExpert(component, expert) : E_FAIL;
  if (library != nullptr) library->Release();
  return result;
}

// ---- Resource experts

HRESULT CcfxCfgExpertManager::InitializeResourceExperts() {
  IcfxEnumComponent* components = nullptr;
  HRESULT result = registrar_->EnumComponents(kCfxResourceExpertComponent, &components);
  if (FAILED(result)) return result;
  result = S_OK;
  for (;;) {
    cfxComponent2 record{};
    uint32_t fetched = 0;
    // Anything other than S_OK ends the loop, so an enumeration error looks like the end of the
    // list and does not change the result.
    if (components->Next(1, &record, &fetched) != S_OK) break;
    // The component adopts the record and frees what it holds, so the record must not be freed
    // separately. Declaring both inside the loop gives each round a fresh record.
    CcfxCfgComponent component(record);
    CcfxCfgResourceExpert* expert = nullptr;
    // The returned pointer is not needed, since the call is made to fill the map. Each round
    // overwrites the result: a failure followed by a success gives S_OK, and a failure on the last
    // component is what the caller sees.
    result = GetResourceExpert(component, static_cast<int32_t>(record.version), &expert);
  }
  components->Release();
  return result;
}

HRESULT CcfxCfgExpertManager::GetResourceExpert(CcfxCfgComponent& component, int32_t cascadeKind,
                                                CcfxCfgResourceExpert** out) {
  // The ID is copied first because making the wrapper takes the component's record over, and the
  // ID is needed afterwards as the map key.
  const GUID id = component.record().id;
  // The lock is held from lookup to insertion, so two threads cannot both make a wrapper for one
  // component. The methods called inside must therefore not take mapsLock_ themselves, as the
  // mutex is not recursive.
  const std::lock_guard hold(mapsLock_);
  auto found = resourceExperts_.find(id);
  if (found == resourceExperts_.end()) {
    // Making a wrapper calls no expert: it loads its expert on first use.
    CcfxCfgResourceExpert* made = nullptr;
    // The cascade kind counts only here. If the wrapper already exists, the argument is ignored
    // and the wrapper keeps the kind it was first made with.
    HRESULT result = CreateResourceExpertWrapper(component, cascadeKind, &made);
    if (SUCCEEDED(result)) {
      try {
        resourceExperts_.emplace(id, made);
      } catch (const std::bad_alloc&) {
        // The map did not take the wrapper, so this function still owns it and deletes it.
        delete made;
        result = cfxOutOfMemory(
            "HRESULT CcfxCfgExpertManager::GetResourceExpert(const CcfxCfgComponent&, i32, CcfxCfgResourceExpert**)");
      }
    }
    if (FAILED(result)) {
      TraceIf(kCfTraceFailure, "failed to load resource expert");
      return result;
    }
    found = resourceExperts_.find(id);
    if (found == resourceExperts_.end()) return E_FAIL;
  }
  *out = found->second;
  return S_OK;
}

HRESULT CcfxCfgExpertManager::CreateResourceExpertWrapper(CcfxCfgComponent& component, int32_t cascadeKind,
                                                          CcfxCfgResourceExpert** out) {
  *out = nullptr;
  // A test point that fires takes the same path as a failed allocation. The output was set to null
  // beforehand, so it is null in both cases.
  if (CFX_TEST_POINT_NT() ||
      (*out = new (std::nothrow) CcfxCfgResourceExpert(this, component, cascadeKind, offline_)) == nullptr)
    return cfxOutOfMemory(
        "HRESULT CcfxCfgExpertManager::CreateResourceExpertWrapper(const CcfxCfgComponent&, i32, "
        "CcfxCfgResourceExpert**)");
  return S_OK;
}

HRESULT CcfxCfgExpertManager::GetResourceExpertFromObject(IcfxObject* object, CcfxCfgResourceExpert** out) {
  *out = nullptr;
  cfxID managed = kCfxManagedClassID;
  int32_t index = -1;
  HRESULT result = object->IsType(1, &managed, &index);
  // Results other than S_OK go back unchanged, success codes included, so an object that is not of
  // the Managed class yields a non-error answer with a null output.
  if (result != S_OK) return result;
  GUID named{};
  result = object->GetGuid(kCfxResourceExpertAttribute, &named);
  if (FAILED(result)) return result;
  if (cfxIsNilGuid(named)) return S_FALSE;
  cfxComponent2 record{};
  // An object may name an expert that is not registered. That counts as having no expert, not as
  // an error, and the caller sees S_FALSE.
  if (FAILED(registrar_->GetComponent(named, &record))) return S_FALSE;
  CcfxCfgComponent component(record);
  return GetResourceExpert(component, static_cast<int32_t>(record.version), out);
}

bool CcfxCfgExpertManager::HasResourceExpertComponents() {
  IcfxEnumComponent* components = nullptr;
  // A failed enumeration answers true, so that a caller skipping work when there are no experts
  // does not skip it by mistake.
  if (FAILED(registrar_->EnumComponents(kCfxResourceExpertComponent, &components))) return true;
  cfxComponent2 record{};
  uint32_t fetched = 0;
  const bool any = components->Next(1, &record, &fetched) == S_OK;
  // The record starts zeroed, so adopting it is also valid when Next returned nothing.
  const CcfxCfgComponent adopted(record);  // frees what the record holds
  components->Release();
  return any;
}

HRESULT CcfxCfgExpertManager::Dynamic(IcfxDynamicRegistrar** out) {
  const HRESULT result = registrar_->QueryInterface(IID_IcfxDynamicRegistrar, reinterpret_cast<void**>(out));
  if (FAILED(result)) {
    *out = nullptr;
    if (result == E_NOINTERFACE) TraceIf(kCfTraceNote, "Registrar does not support dynamic interface");
  }
  return result;
}

bool CcfxCfgExpertManager::NoExpertBoundToClass(IcfxObject* object) {
  IcfxDynamicRegistrar* dynamic = nullptr;
  if (FAILED(Dynamic(&dynamic))) return false;
  zk::qal::Vector<GUID> found;
  bool complete = FindExpertsBaseClassHelper(kCfxResourceExpertComponent, object, dynamic, found);
  // Object-expert bindings are asked for only if the resource-expert walk finished and found
  // nothing, since otherwise the answer is already false. An unfinished walk also gives false,
  // because an empty list then proves nothing.
  if (complete && found.empty())
    complete = FindExpertsBaseClassHelper(kCfxObjectExpertComponent, object, dynamic, found);
  dynamic->Release();
  return complete && found.empty();
}

// Walks from the object's class towards the root, holding one reference to the current class at a
// time. For a class A derived from B derived from the Managed class, it asks for A, then B, and
// stops before asking for Managed. IDs already in the list are skipped, so one list can be passed
// through several walks.
bool CcfxCfgExpertManager::FindExpertsBaseClassHelper(uint32_t kind, IcfxObject* object,
                                                      IcfxDynamicRegistrar* dynamic, zk::qal::Vector<GUID>& list) {
  IcfxClass* current = nullptr;
  if (FAILED(object->GetClass(&current)) || current == nullptr) return false;
  bool complete = true;
  GUID* bound = nullptr;
  try {
    for (;;) {
      cfxID classID{};
      if (FAILED(current->GetID(&classID))) {
        complete = false;
        break;
      }
      uint32_t count = 0;
      const HRESULT asked = dynamic->GetComponentsForBindingClass(kind, classID, &count, &bound);
      if (SUCCEEDED(asked)) {
        for (uint32_t i = 0; i < count; ++i) {
          if (Contains(list, bound[i])) continue;
          CFX_TEST_POINT();
          list.push_back(bound[i]);
        }
        cfxFree(bound);
        // Cleared after freeing because the catch block frees bound too. It is non-null there only
        // when an exception interrupted the copy loop above.
        bound = nullptr;
      } else if (asked != CFX_E_NOTFOUND) {
        complete = false;
      }
      IcfxClass* base = nullptr;
      const HRESULT based = current->GetBaseClass(&base);
      if (based != S_OK || base == nullptr) {
        if (FAILED(based)) complete = false;
        break;
      }
      // The derived class is released only after its base has been obtained. From here current
      // owns the base reference, which the Release after the loop drops on every way out.
      current->Release();
      current = base;
      cfxID baseID{};
      if (FAILED(current->GetID(&baseID))) {
        complete = false;
        break;
      }
      // The test comes after the step to the base and before the next query. This is why an object
      // whose own class is one of these three is still asked about once.
      if (cfxIsEqualGuid(baseID, kCfxConfiguredClassID) || cfxIsEqualGuid(baseID, kCfxManagedClassID) ||
          cfxIsEqualGuid(baseID, kCfxDisplayedClassID))
        break;
    }
  } catch (const std::bad_alloc&) {
    cfxFree(bound);
    complete = false;
    cfxOutOfMemory(
        "void CcfxCfgExpertManager::FindExpertsBaseClassHelper(cfxComponentType, IcfxObject*, "
        "IcfxDynamicRegistrar*, zk::qal::Vector<_GUID>&)");
  }
  current->Release();
  return complete;
}

namespace {

// The list in a new array for the caller; `found` gets the list's size.
HRESULT ToArray(const zk::qal::Vector<GUID>& list, uint32_t& found, cfxID*& components, const char* signature) {
  found = static_cast<uint32_t>(list.size());
  // For an empty list no array is allocated and components is left as it was, so callers must set
  // it to null beforehand.
  if (found == 0) return S_OK;
  if (CFX_TEST_POINT_NT() || (components = new (std::nothrow) cfxID[found]) == nullptr)
    return cfxOutOfMemory(signature);
  for (uint32_t i = 0; i < found; ++i) components[i] = list[i];
  return S_OK;
}

}  // namespace

HRESULT CcfxCfgExpertManager::FindResourceExpertsForObjects(uint32_t count, cfxID* ids, uint32_t& found,
                                                            cfxID*& components) {
  static constexpr char kSignature[] =
      "HRESULT CcfxCfgExpertManager::FindResourceExpertsForObjects(u32, cfxID*, u32&, cfxID*&)";
  const CcfxTimedPhase timed(kSignature, "FindResourceExpertsForObjects");
  found = 0;
  components = nullptr;
  if (count != 0 && ids == nullptr) return E_POINTER;
  IcfxDynamicRegistrar* dynamic = nullptr;
  HRESULT result = Dynamic(&dynamic);
  if (FAILED(result)) return result;
  result = S_OK;
  zk::qal::Vector<GUID> list;
  try {
    // Each ID is tried in order: as a resource-expert component itself, then as the target of a
    // direct binding, then as an object whose class chain is walked. The first two end with
    // continue, so the class chain is the last resort.
    for (uint32_t i = 0; i < count; ++i) {
      cfxComponent2 record{};
      if (SUCCEEDED(registrar_->GetComponent(ids[i], &record))) {
        const bool resource = record.type == kCfxResourceExpertComponent;
        // The type is read before this call, which frees what the record holds. A registered
        // component of another type skips the binding query and goes on to the object lookup.
        cfxutilsFreeComponent2(&record);
        if (resource) {
          CFX_TEST_POINT();
          list.push_back(ids[i]);
          continue;
        }
      } else {
        uint32_t bound = 0;
        GUID* direct = nullptr;
        if (SUCCEEDED(dynamic->GetComponentsForBindingClass(kCfxResourceExpertComponent, ids[i], &bound, &direct)) &&
            bound != 0) {
          // The holder frees the array even if push_back throws, which the plain cfxFree further
          // down would miss.
          const std::unique_ptr<GUID, void (*)(GUID*)> held(direct, [](GUID* p) { cfxFree(p); });
          for (uint32_t j = 0; j < bound; ++j) {
            CFX_TEST_POINT();
            list.push_back(direct[j]);
          }
          continue;
        }
        cfxFree(direct);
        // This is set before the class chain is tried and is not reset when the chain yields
        // experts. One such ID among several therefore marks the whole answer.
        result = CFX_S_NOEXPERT;
      }
      IcfxObject* object = nullptr;
      if (SUCCEEDED(configuration_->GetObject(ids[i], &object)) && object != nullptr) {
        // The walk's return value is not used, so an incomplete walk contributes what it found.
        FindExpertsBaseClassHelper(kCfxResourceExpertComponent, object, dynamic, list);
        object->Release();
      }
    }
    const HRESULT made = ToArray(list, found, components, kSignature);
    if (FAILED(made)) result = made;
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSignature);
  }
  dynamic->Release();
  return result;
}

HRESULT CcfxCfgExpertManager::FindResourceExpertsForObjects(uint32_t count, IcfxObject** objects, uint32_t& found,
                                                            cfxID*& components) {
  static constexpr char kSignature[] =
      "HRESULT CcfxCfgExpertManager::FindResourceExpertsForObjects(u32, IcfxObject**, u32&, cfxID*&)";
  found = 0;
  components = nullptr;
  if (count != 0 && objects == nullptr) return E_POINTER;
  IcfxDynamicRegistrar* dynamic = nullptr;
  HRESULT result = Dynamic(&dynamic);
  if (FAILED(result)) return result;
  zk::qal::Vector<GUID> list;
  // Null entries are skipped. The helper handles its own allocation failures and drops IDs already
  // listed, so two objects of the same class add their experts once.
  for (uint32_t i = 0; i < count; ++i)
    if (objects[i] != nullptr) FindExpertsBaseClassHelper(kCfxResourceExpertComponent, objects[i], dynamic, list);
  result = ToArray(list, found, components, kSignature);
  dynamic->Release();
  if (SUCCEEDED(result) && found == 0) result = S_FALSE;
  return result;
}

uint32_t CcfxCfgExpertManager::SkipWord(const GUID& component) {
  cfxComponent2 record{};
  // An unknown component answers 0, which the callers read as not to be skipped.
  if (FAILED(registrar_->GetComponent(component, &record))) return 0;
  const uint32_t skip = record.reserved48;
  cfxutilsFreeComponent2(&record);
  return skip;
}

zk::qal::Vector<CcfxCfgResourceExpert*> CcfxCfgExpertManager::AllResourceExperts() {
  zk::qal::Vector<CcfxCfgResourceExpert*> all;
  // The pointers are copied under the lock and used after it is released. That lets the loops call
  // experts without holding mapsLock_, and wrappers added later do not disturb a loop in progress.
  const std::lock_guard hold(mapsLock_);
  for (const auto& [id, expert] : resourceExperts_) all.push_back(expert);
  return all;
}

HRESULT CcfxCfgExpertManager::GetResourceExperts(uint32_t count, cfxID* ids, bool includeAll,
                                                 zk::qal::Vector<CcfxCfgResourceExpert*>& experts) {
  static constexpr char kSignature[] =
      "HRESULT CcfxCfgExpertManager::GetResourceExperts(u32, cfxID*, bool, "
      "zk::qal::Vector<CcfxCfgResourceExpert*>&)";
  cfxID* found = nullptr;
  try {
    if (count == 0) {
      // Wrappers for all registered components are made first, because AllResourceExperts sees
      // only those already in the map.
      const HRESULT result = InitializeResourceExperts();
      if (FAILED(result)) return result;
      for (CcfxCfgResourceExpert* expert : AllResourceExperts()) {
        if (!includeAll && SkipWord(expert->GetComponentID()) != 0) continue;
        CFX_TEST_POINT();
        experts.push_back(expert);
      }
      return result;
    }
    const CcfxTimedPhase timed(kSignature, "GetResourceExperts:New experts case");
    uint32_t foundCount = 0;
    HRESULT result = FindResourceExpertsForObjects(count, ids, foundCount, found);
    if (FAILED(result)) return result;
    for (uint32_t i = 0; i < foundCount; ++i) {
      cfxComponent2 record{};
      if (FAILED(registrar_->GetComponent(found[i], &record))) {
        result = CFX_S_NOEXPERT;
        continue;
      }
      CcfxCfgComponent component(record);
      CcfxCfgResourceExpert* expert = nullptr;
      // A component that is unknown or whose wrapper cannot be made is left out and noted in the
      // result, while the remaining ones are still collected.
      if (FAILED(GetResourceExpert(component, 3, &expert))) {
        result = CFX_S_NOEXPERT;
        continue;
      }
      CFX_TEST_POINT();
      experts.push_back(expert);
    }
    delete[] found;
    return result;
  } catch (const std::bad_alloc&) {
    // Frees the array if an append threw. It is still null when the exception came from the branch
    // for a zero count, and delete[] accepts null.
    delete[] found;
    return cfxOutOfMemory(kSignature);
  }
}

HRESULT CcfxCfgExpertManager::GetResourceExpertsForObject(IcfxObject* object,
                                                          zk::qal::Vector<CcfxCfgResourceExpert*>& experts,
                                                          bool* fromObject) {
  static constexpr char kSignature[] =
      "HRESULT CcfxCfgExpertManager::GetResourceExpertsForObject(IcfxObject*, "
      "zk::qal::Vector<CcfxCfgResourceExpert*>&)";
  if (object == nullptr) return E_POINTER;
  if (fromObject != nullptr) *fromObject = false;
  cfxID* found = nullptr;
  try {
    uint32_t count = 0;
    HRESULT result = FindResourceExpertsForObjects(1, &object, count, found);
    // A failed search, such as a registrar without the dynamic interface, takes the same fallback
    // as an empty one: the object's own attribute is read. Class bindings therefore come first,
    // and the attribute is used only when they give nothing.
    if (SUCCEEDED(result) && count != 0) {
      for (uint32_t i = 0; i < count; ++i) {
        cfxComponent2 record{};
        result = registrar_->GetComponent(found[i], &record);
        if (FAILED(result)) continue;
        CcfxCfgComponent component(record);
        CcfxCfgResourceExpert* expert = nullptr;
        result = GetResourceExpert(component, 3, &expert);
        if (SUCCEEDED(result)) {
          CFX_TEST_POINT();
          experts.push_back(expert);
        }
      }
      delete[] found;
      found = nullptr;
    } else {
      if (fromObject != nullptr) *fromObject = true;
      CcfxCfgResourceExpert* expert = nullptr;
      result = GetResourceExpertFromObject(object, &expert);
      if (FAILED(result)) return result;
      if (expert != nullptr) {
        CFX_TEST_POINT();
        experts.push_back(expert);
      }
    }
    // Callers pass an empty vector, since experts already in it would prevent the S_FALSE answer.
    if (SUCCEEDED(result) && experts.empty()) result = S_FALSE;
    return result;
  } catch (const std::bad_alloc&) {
    delete[] found;
    return cfxOutOfMemory(kSignature);
  }
}

// ---- Loops

template <class Call>
HRESULT CcfxCfgExpertManager::Loop(const zk::qal::Vector<CcfxCfgResourceExpert*>& experts, bool firstRefusal,
                                   Call call) {
  HRESULT result = S_OK;
  for (CcfxCfgResourceExpert* expert : experts) {
    HRESULT answer;
    {
      // The suppression ends with this inner block, before the results are combined, so it covers
      // one call at a time.
      const CfxExpertSuppression suppressed(this);
      answer = call(expert);
    }
    // For the answers S_OK, E_FAIL, S_OK, firstRefusal gives E_FAIL and the other mode gives S_OK.
    // S_FALSE also counts as a refusal here, and it hides a later E_FAIL.
    if (!firstRefusal) result = answer;
    else if (result == S_OK) result = answer;
  }
  return result;
}

HRESULT CcfxCfgExpertManager::ImportObject(IcfxObject* object, uint32_t oldSchemaVersion, uint32_t newSchemaVersion) {
  zk::qal::Vector<CcfxCfgResourceExpert*> experts;
  const HRESULT found = GetResourceExpertsForObject(object, experts);
  // Unlike ExportObject, this passes S_FALSE on to the caller when no expert serves the object.
  // Equal schema versions choose the plain import; different ones send both versions to the
  // expert.
  if (found != S_OK) return found;
  return Loop(experts, true, [&](CcfxCfgResourceExpert* expert) {
    return oldSchemaVersion == newSchemaVersion ? expert->ImportObject(object)
                                                : expert->ImportOldObject(object, oldSchemaVersion, newSchemaVersion);
  });
}

HRESULT CcfxCfgExpertManager::ExportObject(IcfxObject* object) {
  zk::qal::Vector<CcfxCfgResourceExpert*> experts;
  const HRESULT found = GetResourceExpertsForObject(object, experts);
  if (found == S_FALSE) return S_OK;
  if (found != S_OK) return found;
  return Loop(experts, true, [&](CcfxCfgResourceExpert* expert) { return expert->ExportObject(object); });
}

HRESULT CcfxCfgExpertManager::ObjectLoop(IcfxObject* object, bool firstRefusal, bool needsEnabled,
                                         HRESULT (CcfxCfgResourceExpert::*call)(IcfxObject*, IcfxError**)) {
  // This also holds on a thread already inside an expert call from one of the loops, so a callback
  // that changes resources returns S_OK at once and starts no nested expert work.
  if (needsEnabled && ExpertsDisabled()) return S_OK;
  zk::qal::Vector<CcfxCfgResourceExpert*> experts;
  const HRESULT found = GetResourceExpertsForObject(object, experts);
  if (FAILED(found)) return found;
  if (found == S_FALSE) return S_OK;
  return Loop(experts, firstRefusal, [&](CcfxCfgResourceExpert* expert) { return (expert->*call)(object, nullptr); });
}

HRESULT CcfxCfgExpertManager::RemoveResourcesForObject(IcfxObject* object) {
  return ObjectLoop(object, false, true, &CcfxCfgResourceExpert::RemoveResourceForObject);
}

HRESULT CcfxCfgExpertManager::AddResourcesForObject(IcfxObject* object) {
  return ObjectLoop(object, false, true, &CcfxCfgResourceExpert::AddResourceForObject);
}

HRESULT CcfxCfgExpertManager::FinalizeResourceExperts() {
  // Works on the wrappers made so far and creates none. The skip word is not consulted, so skipped
  // experts are finalized too; the upgrade and downgrade loops choose their experts in the same
  // way.
  return Loop(AllResourceExperts(), false,
              [&](CcfxCfgResourceExpert* expert) { return expert->FinalizeForConfiguration(view_); });
}

HRESULT CcfxCfgExpertManager::UpgradeResources(const _cfxStorageUpgrade& record) {
  return Loop(AllResourceExperts(), false, [&](CcfxCfgResourceExpert* expert) {
    return expert->UpgradeResources(view_, 0, record.dictionaryID, record.oldSchemaVersion, record.newSchemaVersion);
  });
}

HRESULT CcfxCfgExpertManager::DowngradeResources(const _cfxStorageDowngrade& record) {
  return Loop(AllResourceExperts(), false, [&](CcfxCfgResourceExpert* expert) {
    return expert->DowngradeResources(view_, 0, record.dictionaryID, record.oldSchemaVersion,
                                      record.newSchemaVersion);
  });
}

HRESULT CcfxCfgExpertManager::RunSynchronizeToConfiguration(uint32_t passes, cfxSynchronizationReason reason,
                                                            uint32_t userDataSize, unsigned char* userData) {
  HRESULT result = S_OK;
  // One snapshot serves all passes, so a wrapper made during a pass is not visited by later ones.
  // With two passes and experts A and B, the calls run A0, B0, A1, B1; if B0 fails, neither pass 1
  // call is made.
  const zk::qal::Vector<CcfxCfgResourceExpert*> experts = AllResourceExperts();
  for (uint32_t pass = 0; pass < passes && SUCCEEDED(result); ++pass) {
    for (CcfxCfgResourceExpert* expert : experts) {
      if (FAILED(result)) break;
      if (SkipWord(expert->GetComponentID()) != 0) continue;
      const CfxExpertSuppression suppressed(this);
      // Publishes the running expert for other threads to read and clears it right after the call,
      // so the slot is non-null only around a call. The pointer to the slot may be null, in which
      // case nothing is published.
      if (currentExpert_ != nullptr) currentExpert_->store(expert, std::memory_order_release);
      result = expert->SynchronizeToConfiguration(view_, pass, reason, userDataSize, userData);
      if (currentExpert_ != nullptr) currentExpert_->store(nullptr, std::memory_order_release);
    }
  }
  return result;
}

HRESULT CcfxCfgExpertManager::Shutdown() {
  // Finalizing comes first because it takes its experts from the map that is emptied below. Its
  // result is dropped, so a failing expert does not stop the shutdown.
  FinalizeResourceExperts();
  std::map<GUID, CcfxCfgResourceExpert*, cfxIDLess> resource;
  std::map<GUID, CcfxCfgObjectExpert*, cfxIDLess> object;
  std::map<GUID, CcfxCfgObjectExpert*, cfxIDLess> unavailable;
  {
    const std::lock_guard hold(mapsLock_);
    // Swapping empties the members under the lock and leaves the deletions to run outside it, so
    // wrapper destructors may call back into methods that take mapsLock_.
    resource.swap(resourceExperts_);
    object.swap(objectExperts_);
    unavailable.swap(unavailableObjectExperts_);
  }
  // Experts go before the libraries whose code they run.
  for (auto& [id, expert] : resource) delete expert;
  for (auto& [id, expert] : object) delete expert;
  for (auto& [id, expert] : unavailable) delete expert;
  zk::qal::Vector<CcfxCfgExpertLibrary*> libraries;
  {
    const std::lock_guard hold(mapsLock_);
    for (auto& [name, library] : libraries_) {
      if (library != nullptr) libraries.push_back(library);
      // The names stay in the map with null pointers. A later GetLibrary for such a name finds the
      // entry and does not load the file again, which is why its callers check for null.
      library = nullptr;
    }
  }
  // Drops the map's reference to each library, outside the lock. A library to which a caller still
  // holds a reference lives on until that one is released.
  for (CcfxCfgExpertLibrary* library : libraries) library->Release();
  return S_OK;
}
