// The cascade of one change list through the experts: which expert sees which
// changed object, and the four passes that call them. Each expert's changes are
// taken out of the storage right after its call and nested in the output list
// under the expert's name, so the next cycle knows where they came from. Inside a
// configuration commit a take moves the list only: the commit's transaction stays
// open until its end.
#include "source/Servers/In/Orb/config/CcfxCfgCascader.h"

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <new>
#include <optional>
#include <typeinfo>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"

namespace {

constexpr char kSigCascade[] =
    "virtual HRESULT CcfxCfgConfiguration::CascadeChanges(cfxChangeSource, u32, IcfxObject**, u32, IcfxObject**, u32, "
    "const cfxCascadedModifyChange*, IcfxChangeList**)";
// The cascade's output lists.
constexpr cfxID kCascadeListID = {0x19b80bf0, 0xf876, 0x43d3, {0xb7, 0xdc, 0x41, 0x06, 0x31, 0xf7, 0x77, 0x64}};
constexpr uint32_t kOutputKind = 7;

// The source record of an expert's changes: the name cut to what the record holds.
cfxChangeSource ExpertSource(uint32_t kind, const cfxID& id, const zk::qal::String& name) {
  cfxChangeSource source{};
  source.kind = kind;
  source.id = id;
  const size_t length = std::min<size_t>(name.size(), std::size(source.name) - 1);
  std::wmemcpy(source.name, name.c_str(), length);
  return source;
}

// The stored object behind an interface pointer, or null. Asked for every object
// of a large list: an exact type test is cheap where a cross-cast searches.
CcfxOrbObject* StoredObject(IcfxObject* object) {
  if (typeid(*object) != typeid(CcfxOrbObject)) return nullptr;
  return static_cast<CcfxOrbObject*>(dynamic_cast<void*>(object));
}

// Whether two stored objects of one storage share their engine class, and so
// their class: read without finding records let go again, which a large
// transaction's objects may have done.
bool SameStoredClass(IcfxObject* a, IcfxObject* b) {
  CcfxOrbObject* first = StoredObject(a);
  CcfxOrbObject* second = first != nullptr ? StoredObject(b) : nullptr;
  return second != nullptr && first->GetOrbStorage() == second->GetOrbStorage() &&
         first->OrbClassID() == second->OrbClassID();
}

// Answers, for modified objects, when no expert can serve one without asking the
// expert manager per object: its class has no expert of either kind bound to its
// chain, and, when Managed, the object's own attributes name none. What the class
// says is asked once per run of objects of one stored class; anything it cannot
// tell leaves the object to the full lookups, which then answer as before.
class ExpertlessClass {
 public:
  explicit ExpertlessClass(CcfxCfgExpertManager& experts) : experts_(experts) {}

  bool NamesNoExpert(IcfxObject* object) {
    CcfxOrbObject* stored = StoredObject(object);
    if (stored == nullptr) return false;
    if (stored->GetOrbStorage() != storage_ || stored->OrbClassID() != classID_) {
      storage_ = stored->GetOrbStorage();
      classID_ = stored->OrbClassID();
      managed_ = E_FAIL;
      if (experts_.NoExpertBoundToClass(object)) {
        cfxID managed = kCfxManagedClassID;
        int32_t index = -1;
        managed_ = object->IsType(1, &managed, &index);
      }
    }
    if (managed_ == S_FALSE) return true;
    if (managed_ != S_OK) return false;
    GUID named{};
    return SUCCEEDED(object->GetGuid(kCfxResourceExpertAttribute, &named)) && cfxIsNilGuid(named) &&
           SUCCEEDED(object->GetGuid(kCfxObjectExpertAttribute, &named)) && cfxIsNilGuid(named);
  }

 private:
  CcfxCfgExpertManager& experts_;
  CcfxOrbStorage* storage_ = nullptr;
  int32_t classID_ = 0;
  HRESULT managed_ = E_FAIL;
};

// Wrapped objects for one expert call, given back when the call is over.
class WrappedObjects {
 public:
  explicit WrappedObjects(CcfxCfgConfiguration& configuration) : configuration_(configuration) {}
  ~WrappedObjects() {
    for (IcfxObject* object : objects_) object->Release();
  }
  WrappedObjects(const WrappedObjects&) = delete;
  WrappedObjects& operator=(const WrappedObjects&) = delete;
  void Reserve(size_t count) { objects_.reserve(count); }
  // The object as the expert sees it; the wrapper's failure.
  HRESULT Wrap(IcfxObject* stored, IcfxObject** out) {
    HRESULT result = configuration_.WrapForExpert(stored, out);
    if (FAILED(result)) return result;
    objects_.push_back(*out);
    return result;
  }
  IcfxObject** Slice(size_t from) { return objects_.size() > from ? &objects_[from] : nullptr; }
  size_t Size() const { return objects_.size(); }

 private:
  CcfxCfgConfiguration& configuration_;
  std::vector<IcfxObject*> objects_;
};

}  // namespace

// ---- The work lists

CcfxCfgCascadeWork::~CcfxCfgCascadeWork() {
  for (ObjectShare& share : objects_) share.expert->Release();
}

CcfxCfgCascadeWork::ObjectShare& CcfxCfgCascadeWork::Object(CcfxCfgObjectExpert* wrapper) {
  try {
    const auto [found, added] =
        objectIndex_.emplace(ObjectKey{wrapper->GetComponentID(), wrapper->GetSource()}, objects_.size());
    if (!added) {
      wrapper->Release();
      return objects_[found->second];
    }
    try {
      objects_.push_back(ObjectShare{wrapper, {}});
    } catch (...) {
      objectIndex_.erase(found);
      throw;
    }
    return objects_.back();
  } catch (...) {
    wrapper->Release();
    throw;
  }
}

// ---- The rules

bool CcfxCfgConfiguration::IsSameClass(IcfxObject* object, const cfxID& classID) {
  if (object == nullptr) return false;
  cfxID own{};
  if (FAILED(object->GetGuid(kOrbClassGuidTag, &own))) return false;
  return cfxIsEqualGuid(own, classID);
}

bool CcfxCfgConfiguration::ResourceExpertAcceptsSource(cfxChangeSource source, CcfxCfgResourceExpert* expert) {
  if (cfxIsEqualGuid(source.id, expert->GetComponentID())) return false;
  switch (expert->GetCascadeKind()) {
    case 2: return source.kind != 2 && source.kind != 3;
    case 3: return source.kind != 2;
    default: return false;
  }
}

bool CcfxCfgConfiguration::ObjectExpertAcceptsSource(cfxChangeSource source, CcfxCfgObjectExpert* expert) {
  if (cfxIsEqualGuid(source.id, expert->GetComponentID())) return false;
  switch (expert->GetSource()) {
    case 2: return source.kind == 1 || source.kind == 8;
    case 3: return source.kind != 2 && source.kind != 4;
    default: return false;
  }
}

HRESULT CcfxCfgConfiguration::AppendExpertChanges(IcfxChangeList* expertList, CcfxCfgResourceExpert* expert,
                                                  IcfxChangeList* output) {
  const HRESULT changed = expertList->HasChanges();
  if (changed != S_OK) return changed;
  const uint32_t kind = expert->GetCascadeKind() == 2 ? 4 : 5;
  const HRESULT named = expertList->SetInfo(ExpertSource(kind, expert->GetComponentID(), expert->GetName()));
  if (FAILED(named)) return named;
  return output->AppendChanges(expertList);
}

HRESULT CcfxCfgConfiguration::TakeChanges(IcfxChangeList** out) {
  *out = nullptr;
  IcfxAtomicCommit* atomic = nullptr;
  HRESULT result = storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic));
  if (FAILED(result)) return result;
  cfxTestHook("CcfxCfgConfiguration::Take");
  result = atomic->CommitChanges(nullptr, out);
  atomic->Release();
  if (FAILED(result) && *out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
  return result;
}

// ---- The cascade

HRESULT CcfxCfgConfiguration::CascadeChanges(cfxChangeSource source, uint32_t addedCount, IcfxObject** added,
                                             uint32_t removedCount, IcfxObject** removed, uint32_t modifiedCount,
                                             const cfxCascadedModifyChange* modified, IcfxChangeList** out) {
  if (out == nullptr) return E_POINTER;
  if ((addedCount != 0 && added == nullptr) || (removedCount != 0 && removed == nullptr) ||
      (modifiedCount != 0 && modified == nullptr))
    return E_POINTER;
  if (storage_ == nullptr) return E_FAIL;
  CcfxChangeList* output = nullptr;
  if (!CFX_TEST_POINT_NT()) output = new (std::nothrow) CcfxChangeList(kOutputKind, kCascadeListID, nullptr);
  if (output == nullptr) return cfxOutOfMemory(kSigCascade);
  output->AddRef();
  *out = output;

  HRESULT result = S_OK;
  try {
    CcfxCfgCascadeWork work;
    auto batchOf = [](CcfxCfgResourceExpert* expert) {
      return [expert] { return expert->SupportsUpdateResources(); };
    };

    // Added, then removed objects: one lookup of the class's bindings serves a run of
    // neighbours of one class, and only the first resource expert of an object sees
    // it. An expert an object names itself serves that object alone, so without
    // bindings each neighbour is asked its own, unless none is registered (asked
    // once: reading each neighbour's record is most of a large commit's cascade).
    std::optional<bool> namable;
    using ObjectList = std::vector<IcfxObject*> CcfxCfgCascadeWork::ResourceShare::*;
    auto collect = [&](uint32_t count, IcfxObject** objects, ObjectList list) {
      uint32_t i = 0;
      while (i < count && SUCCEEDED(result)) {
        zk::qal::Vector<CcfxCfgResourceExpert*> experts;
        bool fromObject = false;
        result = expertManager_.GetResourceExpertsForObject(objects[i], experts, &fromObject);
        if (FAILED(result)) break;
        cfxID classID{};
        IcfxObject* const first = objects[i];
        const bool classKnown = SUCCEEDED(first->GetGuid(kOrbClassGuidTag, &classID));
        for (;;) {
          if (result == S_OK && !experts.empty() && ResourceExpertAcceptsSource(source, experts[0])) {
            CFX_TEST_POINT();
            (work.Resource(experts[0], batchOf(experts[0])).*list).push_back(objects[i]);
          }
          ++i;
          if (i == count || !classKnown ||
              !(SameStoredClass(objects[i], first) || IsSameClass(objects[i], classID)))
            break;
          if (fromObject) {
            if (!namable) namable = expertManager_.HasResourceExpertComponents();
            CcfxCfgResourceExpert* named = nullptr;
            if (*namable) result = expertManager_.GetResourceExpertFromObject(objects[i], &named);
            if (FAILED(result)) break;
            experts.clear();
            if (named != nullptr) experts.push_back(named);
            else result = S_FALSE;
          }
        }
      }
    };
    collect(addedCount, added, &CcfxCfgCascadeWork::ResourceShare::added);
    collect(removedCount, removed, &CcfxCfgCascadeWork::ResourceShare::removed);

    // Modified objects reach a resource expert only through its batch update;
    // otherwise the object's object expert gets them.
    ExpertlessClass expertless(expertManager_);
    for (uint32_t i = 0; i < modifiedCount && SUCCEEDED(result); ++i) {
      const cfxCascadedModifyChange* record = &modified[i];
      if (expertless.NamesNoExpert(record->object)) {
        result = S_FALSE;
        continue;
      }
      zk::qal::Vector<CcfxCfgResourceExpert*> experts;
      result = expertManager_.GetResourceExpertsForObject(record->object, experts);
      if (FAILED(result)) break;
      if (result == S_OK && !experts.empty() && ResourceExpertAcceptsSource(source, experts[0])) {
        CcfxCfgCascadeWork::ResourceShare& share = work.Resource(experts[0], batchOf(experts[0]));
        if (share.batch) {
          CFX_TEST_POINT();
          share.modified.push_back(record);
          continue;
        }
      }
      CcfxCfgObjectExpert* objectExpert = nullptr;
      result = expertManager_.GetObjectExpert(record->object, &objectExpert);
      if (result != S_OK || objectExpert == nullptr) {
        if (objectExpert != nullptr) objectExpert->Release();
        continue;
      }
      if (!ObjectExpertAcceptsSource(source, objectExpert)) {
        objectExpert->Release();
        continue;
      }
      CFX_TEST_POINT();
      work.Object(objectExpert).modified.push_back(record);
    }
    if (FAILED(result)) return result;

    // Takes what the expert just changed and nests it under the expert's name. A
    // list that cannot be nested fails the cycle: its changes would be committed
    // unseen by the next cycle and by the observers.
    auto takeFor = [&](CcfxCfgResourceExpert* expert) {
      IcfxChangeList* taken = nullptr;
      HRESULT took = TakeChanges(&taken);
      if (taken != nullptr) {
        const HRESULT appended = AppendExpertChanges(taken, expert, output);
        if (SUCCEEDED(took) && FAILED(appended)) took = appended;
        taken->Release();
      }
      return took;
    };

    // Pass 1: every batch expert once with its whole share.
    for (CcfxCfgCascadeWork::ResourceShare& share : work.Resources()) {
      if (FAILED(result)) break;
      if (!share.batch) continue;
      WrappedObjects wrapped(*this);
      std::vector<cfxModifiedObject> records;
      if (CFX_TEST_POINT_NT()) {
        output->Release();
        *out = nullptr;
        return cfxOutOfMemory(kSigCascade);
      }
      wrapped.Reserve(share.added.size() + share.removed.size() + share.modified.size());
      records.reserve(share.modified.size());
      IcfxObject* view = nullptr;
      for (IcfxObject* object : share.added)
        if (FAILED(result = wrapped.Wrap(object, &view))) break;
      for (IcfxObject* object : share.removed)
        if (SUCCEEDED(result) && FAILED(result = wrapped.Wrap(object, &view))) break;
      for (const cfxCascadedModifyChange* record : share.modified) {
        if (FAILED(result) || FAILED(result = wrapped.Wrap(record->object, &view))) break;
        records.push_back(cfxModifiedObject{view, record->count, record->ids});
      }
      if (FAILED(result)) break;
      const size_t adds = share.added.size();
      const size_t removes = share.removed.size();
      result = RunAsCurrent(share.expert, [&] {
        return share.expert->UpdateResources(
            static_cast<uint32_t>(adds), adds != 0 ? wrapped.Slice(0) : nullptr, static_cast<uint32_t>(removes),
            removes != 0 ? wrapped.Slice(adds) : nullptr, static_cast<uint32_t>(records.size()),
            records.empty() ? nullptr : records.data());
      });
      if (SUCCEEDED(result)) result = takeFor(share.expert);
    }

    // Passes 2 and 4: the other resource experts one object at a time.
    auto perObject = [&](ObjectList list, HRESULT (CcfxCfgResourceExpert::*call)(IcfxObject*, IcfxError**)) {
      for (CcfxCfgCascadeWork::ResourceShare& share : work.Resources()) {
        if (share.batch) continue;
        for (IcfxObject* object : share.*list) {
          if (FAILED(result)) return;
          WrappedObjects wrapped(*this);
          IcfxObject* view = nullptr;
          if (FAILED(result = wrapped.Wrap(object, &view))) return;
          result = RunAsCurrent(share.expert, [&] { return (share.expert->*call)(view, nullptr); });
          if (SUCCEEDED(result)) result = takeFor(share.expert);
        }
      }
    };
    perObject(&CcfxCfgCascadeWork::ResourceShare::added, &CcfxCfgResourceExpert::AddResourceForObject);

    // Pass 3: object experts, one modified object at a time.
    for (CcfxCfgCascadeWork::ObjectShare& share : work.Objects()) {
      for (const cfxCascadedModifyChange* record : share.modified) {
        if (FAILED(result)) break;
        WrappedObjects wrapped(*this);
        IcfxObject* view = nullptr;
        if (FAILED(result = wrapped.Wrap(record->object, &view))) break;
        result = expertManager_.RunObjectExpert(view, record->count, const_cast<cfxAttributeID*>(record->ids));
        if (FAILED(result)) break;
        IcfxChangeList* taken = nullptr;
        result = TakeChanges(&taken);
        if (SUCCEEDED(result) && taken != nullptr && taken->HasChanges() == S_OK) {
          result = taken->SetInfo(ExpertSource(static_cast<uint32_t>(share.expert->GetSource()),
                                               share.expert->GetComponentID(), share.expert->GetName()));
          if (SUCCEEDED(result)) result = output->AppendChanges(taken);
        }
        if (taken != nullptr) taken->Release();
      }
    }

    perObject(&CcfxCfgCascadeWork::ResourceShare::removed, &CcfxCfgResourceExpert::RemoveResourceForObject);
  } catch (const std::bad_alloc&) {
    // A work list that cannot grow: the commit reverts what ran so far.
    result = cfxOutOfMemory(kSigCascade);
  }
  return result;
}
