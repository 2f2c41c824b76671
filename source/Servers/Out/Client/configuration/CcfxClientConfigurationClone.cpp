// Cloning an object into a new one of this client; a deep clone copies every
// object reachable through references once, from a work list.
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientNewObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "support/Tracer.h"

namespace {

constexpr char kSigClone[] =
    "HRESULT CcfxClientConfiguration::InternalClone(std::map<cfxID, CcfxClientConfiguration::XIDRefPair>&, "
    "CcfxClientObject&, BOOL, BOOL, CcfxClientObject*&)";
// The object's own ID as an attribute: copied, never recorded as a change.
constexpr cfxAttributeID kObjectGuidAttribute = 0xE0C10001;

IcfxObject* AsObject(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

bool IsNil(const cfxID& id) { return std::memcmp(&id, &kCfxNilID, sizeof id) == 0; }

HRESULT NewID(cfxID* id) {
  const HRESULT result = cfxCreateGuid(id);
  if (FAILED(result)) cfTraceIfFlagged("failed to create uuid", kCfTraceNote);
  return result;
}

// One object still to copy: its source (one reference) and the ID its copy takes.
struct CloneJob {
  CcfxClientObject* source;
  cfxID id;
  BOOL addFlag;
};

}  // namespace

// What one copy needs beside the configuration: the ID map, the work list of
// objects still to copy and the copies made so far (each with a reference).
struct CcfxClientConfigurationCloneRun {
  CcfxClientConfiguration::IDMap& idMap;
  std::deque<CloneJob> work;
  std::vector<CcfxClientNewObject*> made;
};

namespace {

// The copy's ID for the source object `target`: the one it has already, or a
// new one with the source queued for copying.
HRESULT MappedID(CcfxClientConfiguration& configuration, CcfxClientConfigurationCloneRun& run, const cfxID& target,
                 cfxID* out) {
  const auto found = run.idMap.find(target);
  if (found != run.idMap.end()) {
    *out = found->second.id;
    return S_OK;
  }
  CcfxClientObject* source = nullptr;
  HRESULT result = configuration.InternalGetObject(target, &source);
  if (FAILED(result)) return result;
  cfxID id{};
  if (FAILED(result = NewID(&id))) {
    AsObject(source)->Release();
    return result;
  }
  try {
    CFX_TEST_POINT();
    run.work.push_back({source, id, /*addFlag=*/1});
  } catch (const std::bad_alloc&) {
    AsObject(source)->Release();
    return cfxOutOfMemory(kSigClone);
  }
  try {
    run.idMap.emplace(target, CcfxClientConfiguration::XIDRefPair{id, 0});
  } catch (const std::bad_alloc&) {
    // The queued job is released with the rest of the work list.
    return cfxOutOfMemory(kSigClone);
  }
  *out = id;
  return S_OK;
}

}  // namespace

HRESULT CcfxClientConfiguration::CloneObject(CcfxClientObject& source, BOOL deep, BOOL addFlag,
                                             CcfxClientObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  IDMap idMap;
  CcfxClientObject* clone = nullptr;
  const HRESULT result = InternalClone(idMap, source, deep, addFlag, clone);
  if (SUCCEEDED(result)) *out = clone;
  return result;
}

HRESULT CcfxClientConfiguration::InternalClone(IDMap& idMap, CcfxClientObject& source, BOOL deep, BOOL addFlag,
                                               CcfxClientObject*& out) {
  out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  cfxID id{};
  HRESULT result = NewID(&id);
  if (FAILED(result)) return result;
  CcfxClientConfigurationCloneRun run{idMap, {}, {}};
  try {
    CFX_TEST_POINT();
    idMap.emplace(source.CachedID(), XIDRefPair{id, 0});
    run.work.push_back({&source, id, addFlag});
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigClone);
  }
  AsObject(&source)->AddRef();
  while (SUCCEEDED(result) && !run.work.empty()) {
    const CloneJob job = run.work.front();
    run.work.pop_front();
    result = CloneOne(run, *job.source, job.id, deep, job.addFlag);
    AsObject(job.source)->Release();
  }
  for (const CloneJob& job : run.work) AsObject(job.source)->Release();
  if (FAILED(result)) {
    // Nothing of a failed copy stays pending.
    for (auto made = run.made.rbegin(); made != run.made.rend(); ++made) {
      WithdrawNewObject(*made);
      AsObject(*made)->Release();
    }
    return result;
  }
  for (size_t i = 1; i < run.made.size(); ++i) AsObject(run.made[i])->Release();
  out = run.made.front();
  return S_OK;
}

HRESULT CcfxClientConfiguration::CloneOne(CcfxClientConfigurationCloneRun& run, CcfxClientObject& source,
                                          const cfxID& id, BOOL deep, BOOL addFlag) {
  CcfxClientClass* objectClass = nullptr;
  HRESULT result = InternalGetClass(source.Values().ClassID(), &objectClass);
  if (FAILED(result)) return result;
  if (deep && FAILED(result = source.LoadAllReferences())) return result;
  if (FAILED(result = source.RefreshIfStale())) return result;

  // A copy is a root that never makes children: it holds no temporary value.
  CZKComObject<CcfxClientNewRootObject>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientNewRootObject>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigClone);
  CcfxClientNewRootObject* clone = made;
  AsObject(clone)->AddRef();
  const auto fail = [&](HRESULT failure) {
    AsObject(clone)->Release();
    return failure;
  };
  if (FAILED(result = clone->Initialize(this, id, *objectClass, /*withChildren=*/0))) return fail(result);

  const CcfxClientObjectState& values = source.Values();
  if (FAILED(result = clone->AllocateValues(values.Count()))) return fail(result);
  // Values that differ from the class's, recorded as changes once the copy is added.
  std::vector<std::pair<cfxAttributeID, const CcfxValue*>> differing;
  try {
    CFX_TEST_POINT();
    differing.reserve(values.Count());
  } catch (const std::bad_alloc&) {
    return fail(cfxOutOfMemory(kSigClone));
  }
  // The source is walked by ID: mapping a reference reads other objects.
  std::vector<cfxAttributeID> ids;
  try {
    CFX_TEST_POINT();
    ids.reserve(values.Count());
    for (const cfxClientEntry& entry : values) ids.push_back(entry.id);
  } catch (const std::bad_alloc&) {
    return fail(cfxOutOfMemory(kSigClone));
  }
  for (const cfxAttributeID attribute : ids) {
    CcfxValue* from = nullptr;
    if (FAILED(result = source.Values().Lookup(attribute, &from))) return fail(result);
    CcfxValue* value = clone->AppendValue(attribute);
    if (from == nullptr || value == nullptr) return fail(CFX_E_INVALIDOBJECT);
    if (FAILED(result = cfxCopyValue(from, value))) return fail(result);
    if (value->type == cfxReferenceType) {
      cfxReference reference{};
      const cfxID target = value->payload.reference != nullptr ? value->payload.reference->id : kCfxNilID;
      if (deep && !IsNil(target) && FAILED(result = MappedID(*this, run, target, &reference.id)))
        return fail(result);
      if (FAILED(result = value->InternalSet(reference))) return fail(result);
    } else if (value->type == cfxReferenceArrayType) {
      const uint32_t n = deep ? cfxHeldCount(value->payload.referenceArray) : 0;
      cfxReference* references = nullptr;
      if (n != 0) {
        if (CFX_TEST_POINT_NT() || (references = cfxAllocElements<cfxReference>(n)) == nullptr)
          return fail(cfxOutOfMemory(kSigClone));
        std::memset(static_cast<void*>(references), 0, n * sizeof(cfxReference));
      }
      for (uint32_t i = 0; i < n && SUCCEEDED(result); ++i) {
        const cfxID target = value->payload.referenceArray.items[i].id;
        if (!IsNil(target)) result = MappedID(*this, run, target, &references[i].id);
      }
      // A shallow copy's array is empty (a temporary one too).
      if (SUCCEEDED(result)) result = value->InternalSetArray(n, references);
      cfxFree(references);
      if (FAILED(result)) return fail(result);
    }
    // References too: an add carries no values, so a copy's references
    // reach the service only as recorded changes.
    const CcfxValue* fallback = nullptr;
    if (attribute != kObjectGuidAttribute && objectClass->FindClassValue(attribute, &fallback) == S_OK &&
        fallback != nullptr && !cfxIsEqualValue(fallback, value))
      differing.emplace_back(attribute, value);  // room reserved
  }

  if (FAILED(result = pendingChanges_->AppendAddObject(AsObject(clone), addFlag))) return fail(result);
  bool cached = false;
  try {
    result = CacheNewObject(id, clone);
    if (SUCCEEDED(result)) {
      cached = true;
      CFX_TEST_POINT();
      newObjects_.push_back(clone);
      run.made.push_back(clone);
    }
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigClone);
  }
  if (FAILED(result)) {
    ForgetNewObject(clone);
    pendingChanges_->AppendRemoveObjectID(id, objectClass->ID());
    if (cached) UncacheNewObject(id);
    return fail(result);
  }
  // Withdrawn with the rest of the run from here on.
  for (const auto& [attribute, value] : differing) {
    result = pendingChanges_->AppendModifyObject(AsObject(clone), attribute, value, value, /*silent=*/1);
    if (FAILED(result)) return result;
  }
  return S_OK;
}
