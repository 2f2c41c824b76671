// The record of an object added as the child of another along a path.
#include <new>

#include "source/Common/CcfxChange.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/cfxTestPoint.h"

// Holds a reference on each object given, returned by the destructor, and copies their IDs, which
// are what Apply() and Save() use. A null path counts as empty whatever the count says.
CcfxAddChildObjectChange::CcfxAddChildObjectChange(IcfxObject* parent, IcfxObject* child, uint32_t count,
                                                   const cfxChildPathEntry* path)
    : path_(path, path + (path != nullptr ? count : 0)) {
  parent_ = parent;
  child_ = child;
  if (parent_ != nullptr) {
    parent_->AddRef();
    parent_->GetID(&parentID_);
  }
  if (child_ != nullptr) {
    child_->AddRef();
    child_->GetID(&childID_);
  }
}

CcfxAddChildObjectChange::~CcfxAddChildObjectChange() {
  if (parent_ != nullptr) parent_->Release();
  if (child_ != nullptr) child_->Release();
}

HRESULT CcfxAddChildObjectChange::Apply(IcfxChangeTarget* target) {
  IcfxObject* handed = nullptr;
  // Works from IDs rather than the held pointers, so a record filled by Load() can be applied too.
  // The result is kept because Notify() depends on it.
  result_ = target->DoAddChildObjectChange(parentID_, childID_, static_cast<uint32_t>(path_.size()), path_.data(),
                                           &handed);
  cfxTakeAppliedObject(child_, handed, result_);
  return result_;
}

HRESULT CcfxAddChildObjectChange::Notify(IcfxChangeNotify* sink) {
  // Only an exact S_OK is announced; another success code counts as nothing to tell.
  if (result_ != S_OK) return S_FALSE;
  return child_ != nullptr ? sink->NotifyAddChildObjectChange(child_) : S_OK;
}

HRESULT CcfxAddChildObjectChange::Save(IcfxOutputStream* stream) {
  // The kind goes first, and Load() does not read it: the caller must have consumed it before. A
  // path of two entries gives the kind, two GUIDs, the count 2 and then four values, each
  // attribute ID before its index.
  HRESULT result = stream->WriteU32(kCfxAddChildChange);
  if (SUCCEEDED(result)) result = stream->WriteGuid(parentID_);
  if (SUCCEEDED(result)) result = stream->WriteGuid(childID_);
  if (SUCCEEDED(result)) result = stream->WriteU32(static_cast<uint32_t>(path_.size()));
  for (size_t i = 0; i < path_.size() && SUCCEEDED(result); ++i) {
    result = stream->WriteULong(path_[i].attributeID);
    if (SUCCEEDED(result)) result = stream->WriteI32(path_[i].index);
  }
  return result;
}

HRESULT CcfxAddChildObjectChange::Load(IcfxInputStream* stream) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxAddChildObjectChange::Load(IcfxInputStream*)";
  uint32_t count = 0;
  HRESULT result = stream->ReadGuid(&parentID_);
  if (SUCCEEDED(result)) result = stream->ReadGuid(&childID_);
  if (SUCCEEDED(result)) result = stream->ReadU32(&count);
  // An empty path is a complete record and leaves path_ untouched.
  if (FAILED(result) || count == 0) return result;
  // The count comes from outside: entries are appended as they are read, and
  // the first read that fails ends the record.
  const size_t before = path_.size();
  try {
    for (uint32_t i = 0; i < count; ++i) {
      cfxChildPathEntry entry{};
      result = stream->ReadULong(&entry.attributeID);
      if (SUCCEEDED(result)) result = stream->ReadI32(&entry.index);
      if (FAILED(result)) return result;
      if (i == 1) CFX_TEST_POINT();
      path_.push_back(entry);
    }
  } catch (const std::bad_alloc&) {
    // Shrinking allocates nothing, so it works even when memory has run out. Only the entries
    // added by this call go; the two IDs already read stay.
    path_.resize(before);
    return cfxOutOfMemory(kSignature);
  }
  return result;
}
