/*
 * Loads the input into a change list, checks that saving, loading and saving again gives the same
 * bytes, then runs the list's walks against a QuietPeer. The peer serves as target, notify sink,
 * observer and cascader at once and reads the arrays it is given, so a bad count or pointer shows
 * up as a stray read. The results of the walks are ignored; only the round trip can make the case
 * return false. Holder keeps each list alive by one reference for the length of its scope.
 */
#include "tests/fuzz/common/ChangeListCase.h"

#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"

namespace cfxfuzz {

namespace {

using Bytes = std::vector<unsigned char>;

// Answers every call with S_OK and lives on the stack.
class QuietPeer final : public IcfxChangeTarget,
                        public IcfxChangeNotify,
                        public IcfxChangeListObserver,
                        public IcfxChangeCascader {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Constant counts: the peer lives as long as its scope, so a Release must never delete it, and
  // whatever takes a reference must be done with it before the case returns.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT BeginApplyChanges() override { return S_OK; }
  HRESULT DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject**) override { return S_OK; }
  HRESULT DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject**) override {
    return S_OK;
  }
  HRESULT UndoAddObjectChange(IcfxObject*, BOOL) override { return S_OK; }
  HRESULT DoRemoveObjectChange(cfxID, cfxID, IcfxObject**) override { return S_OK; }
  HRESULT UndoRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT DoModifyObjectChange(cfxID, cfxID, uint32_t count, const cfxAttributeID*, const cfxValue* values,
                               cfxValue* oldValues, uint32_t*, IcfxObject**) override {
    // Reads the old value slots without filling them, so the caller must pass slots whose type is
    // already set. The sum only forces the reads and, being unsigned, may wrap.
    for (uint32_t i = 0; i < count; ++i) sum_ += values[i].type + oldValues[i].type;
    return S_OK;
  }
  HRESULT UndoModifyObjectChange(IcfxObject*, uint32_t count, const cfxAttributeID*,
                                 const cfxValue* oldValues) override {
    for (uint32_t i = 0; i < count; ++i) sum_ += oldValues[i].type;
    return S_OK;
  }
  HRESULT EndApplyChanges(HRESULT outcome) override { return outcome; }
  HRESULT NotifyBeginChange(cfxID) override { return S_OK; }
  HRESULT NotifyAddObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyModifyObjectChange(IcfxObject*, uint32_t count, const cfxAttributeID*,
                                   const cfxValue* values) override {
    for (uint32_t i = 0; i < count; ++i) sum_ += values[i].type;
    return S_OK;
  }
  HRESULT NotifyEndChange(cfxID) override { return S_OK; }
  HRESULT BeginChanges() override { return S_OK; }
  HRESULT AddObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, HRESULT) override { return S_OK; }
  HRESULT RemoveObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, HRESULT) override { return S_OK; }
  HRESULT ModifyObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, uint32_t count, const cfxAttributeID*,
                             const cfxValue* oldValues, const cfxValue* newValues, uint32_t, HRESULT) override {
    for (uint32_t i = 0; i < count; ++i) sum_ += oldValues[i].type + newValues[i].type;
    return S_OK;
  }
  HRESULT EndChanges(HRESULT result) override { return result; }
  HRESULT CascadeChanges(cfxChangeSource, uint32_t addedCount, IcfxObject** added, uint32_t removedCount,
                         IcfxObject** removed, uint32_t modifiedCount, const cfxCascadedModifyChange* modified,
                         IcfxChangeList** out) override {
    for (uint32_t i = 0; i < addedCount; ++i) sum_ += added[i] != nullptr;
    for (uint32_t i = 0; i < removedCount; ++i) sum_ += removed[i] != nullptr;
    for (uint32_t i = 0; i < modifiedCount; ++i)
      for (uint32_t j = 0; j < modified[i].count; ++j) sum_ += modified[i].ids[j] + modified[i].newValues[j].type;
    *out = nullptr;
    return S_OK;
  }

 private:
  uint32_t sum_ = 0;
};

class Holder {
 public:
  // One reference is taken here and given back in the destructor; copying is deleted because two
  // holders would release that one reference twice.
  Holder() : list_(new CcfxChangeList(8, kCfxNilID, nullptr)) { list_->AddRef(); }
  ~Holder() { list_->Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  CcfxChangeList* operator->() const { return list_; }
  CcfxChangeList* get() const { return list_; }

 private:
  CcfxChangeList* list_;
};

// The bytes are copied even when Save fails or answers S_FALSE, and the exact code goes out
// through result, since the caller must tell S_OK from S_FALSE and check that the latter wrote
// nothing.
bool Saved(CcfxChangeList* list, Bytes* bytes, HRESULT* result) {
  CcfxOutputStream out;
  *result = list->Save(&out);
  bytes->assign(out.Data(), out.Data() + out.Size());
  return SUCCEEDED(*result);
}

}  // namespace

bool RunChangeListCase(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return true;
  Holder list;
  CcfxInputStream in(static_cast<uint32_t>(size), data);
  // The result is not looked at: whatever the list holds after a failed load goes through the
  // checks below too.
  list->Load(&in);

  Bytes first;
  HRESULT saved = S_OK;
  if (!Saved(list.get(), &first, &saved)) return false;
  // S_OK must come with bytes that load whole, with none left over, and save the same; the only
  // other code allowed is S_FALSE, with an empty stream.
  if (saved == S_OK) {
    Holder again;
    CcfxInputStream reread(static_cast<uint32_t>(first.size()), first.data());
    if (again->Load(&reread) != S_OK || reread.Remaining() != 0) return false;
    Bytes second;
    if (!Saved(again.get(), &second, &saved) || second != first) return false;
  } else if (saved != S_FALSE || !first.empty()) {
    return false;
  }

  QuietPeer peer;
  list->SendNotifications(&peer);
  list->DeliverChanges(&peer);
  IcfxChangeList* follow = nullptr;
  list->CascadeChanges(&peer, &follow);
  if (follow != nullptr) follow->Release();
  IcfxEnumObject* dirty = nullptr;
  if (list->EnumDirtyObjects(&dirty) == S_OK) dirty->Release();
  list->ApplyChanges(&peer);
  // Comes after ApplyChanges, so it walks a list that has already been through the peer.
  list->UndoChanges(&peer);
  Holder merged;
  // merged starts empty, so it first takes in list's changes and is then checked for overrides
  // against that same list.
  merged->MergeChanges(list.get());
  merged->RemoveOverriddenChanges(list.get());
  list->CompactComposites();
  return true;
}

}  // namespace cfxfuzz
