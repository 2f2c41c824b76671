#pragma once
// CcfxChangedIDs: the IDs a committed change list removes or modifies, read from
// its records without touching them (the list is played back to the
// configuration's observers meanwhile). An object the list adds was sent to no
// client and kept by nobody, so its changes drop nothing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "source/Common/IcfxChangeList.h"

class CcfxChangedIDs final : public IcfxChangeListObserver {
 public:
  std::vector<cfxID> removed, modified, added;

  // The IDs `list` drops (Forgotten), or the failure of its playback; may throw
  // std::bad_alloc.
  static HRESULT Of(IcfxChangeList* list, std::vector<cfxID>& out) {
    CcfxChangedIDs changed;
    const HRESULT result = list->DeliverChanges(&changed);
    out = changed.Forgotten();
    return result;
  }

  // Every removed ID, and the modified ones the list does not add.
  std::vector<cfxID> Forgotten() {
    const auto less = [](const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof(cfxID)) < 0; };
    std::sort(added.begin(), added.end(), less);
    std::vector<cfxID> forgotten = std::move(removed);
    forgotten.reserve(forgotten.size() + modified.size());
    for (const cfxID& id : modified)
      if (!std::binary_search(added.begin(), added.end(), id, less)) forgotten.push_back(id);
    return forgotten;
  }

  HRESULT QueryInterface(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT BeginChanges() override { return S_OK; }
  HRESULT AddObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, HRESULT) override {
    added.push_back(object);
    return S_OK;
  }
  HRESULT RemoveObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, HRESULT) override {
    removed.push_back(object);
    return S_OK;
  }
  HRESULT ModifyObjectChange(cfxChangeSource, cfxID, cfxID object, IcfxObject*, uint32_t, const cfxAttributeID*,
                             const cfxValue*, const cfxValue*, uint32_t, HRESULT) override {
    modified.push_back(object);
    return S_OK;
  }
  HRESULT EndChanges(HRESULT result) override { return result; }
};
