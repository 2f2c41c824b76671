#pragma once
// CcfxCfgCascadeWork: the work lists of one cascade call: which changed objects
// each expert is to see. The configuration fills them from a change list's added,
// removed and modified objects and then calls the experts pass by pass.
//
// Invariants:
// - Experts keep the order in which they first received work, so every pass calls
//   them in the same order on every run (not in the order of their addresses).
// - One share per resource-expert wrapper; one share per object expert (component
//   and how it was found). An object-expert share owns the first wrapper the
//   manager handed out for it and gives it back when the work goes; a later
//   wrapper of the same expert is given back at once.
// - The objects and records are the caller's: they outlive the work.
//
// Adding work may throw std::bad_alloc; what was added stays and is freed with
// the work.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "source/Common/cfxChangeRecords.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

class CcfxCfgObjectExpert;
class CcfxCfgResourceExpert;
class IcfxObject;

class CcfxCfgCascadeWork {
 public:
  struct ResourceShare {
    CcfxCfgResourceExpert* expert;
    bool batch;  // the expert offers the batch update
    std::vector<IcfxObject*> added;
    std::vector<IcfxObject*> removed;
    std::vector<const cfxCascadedModifyChange*> modified;
  };
  struct ObjectShare {
    CcfxCfgObjectExpert* expert;
    std::vector<const cfxCascadedModifyChange*> modified;
  };

  CcfxCfgCascadeWork() = default;
  ~CcfxCfgCascadeWork();
  CcfxCfgCascadeWork(const CcfxCfgCascadeWork&) = delete;
  CcfxCfgCascadeWork& operator=(const CcfxCfgCascadeWork&) = delete;

  // The expert's share, made empty on first use; `batch` is asked only then.
  template <class Batch>
  ResourceShare& Resource(CcfxCfgResourceExpert* expert, Batch batch) {
    const auto [found, added] = resourceIndex_.emplace(expert, resources_.size());
    if (added) {
      try {
        resources_.push_back(ResourceShare{expert, batch(), {}, {}, {}});
      } catch (...) {
        resourceIndex_.erase(found);
        throw;
      }
    }
    return resources_[found->second];
  }
  // The share of the expert behind `wrapper`, which this call takes over.
  ObjectShare& Object(CcfxCfgObjectExpert* wrapper);

  std::vector<ResourceShare>& Resources() { return resources_; }
  std::vector<ObjectShare>& Objects() { return objects_; }

 private:
  using ObjectKey = std::pair<cfxID, int32_t>;
  struct ObjectKeyLess {
    bool operator()(const ObjectKey& a, const ObjectKey& b) const {
      if (cfxIDLess()(a.first, b.first)) return true;
      if (cfxIDLess()(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };

  std::vector<ResourceShare> resources_;
  std::map<CcfxCfgResourceExpert*, size_t> resourceIndex_;
  std::vector<ObjectShare> objects_;
  std::map<ObjectKey, size_t, ObjectKeyLess> objectIndex_;
};
