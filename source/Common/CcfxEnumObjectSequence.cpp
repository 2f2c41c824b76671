/*
 * Walks a private copy of an object sequence with one position, giving out either the objects or
 * the IDs read from them. The ID form of Next is built on the object form: it fetches objects,
 * asks them for their IDs, releases them and moves the position back over what it could not
 * deliver. The ID form of Clone likewise wraps the object form, which copies the items and the
 * current position. Both interfaces share that position, so a Skip or Reset through one is seen
 * through the other.
 */
#include "source/Common/CcfxEnumObjectSequence.h"

#include <new>

#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"

template <class Sequence>
CcfxEnumObjectSequence<Sequence>::CcfxEnumObjectSequence(const Sequence& items, uint32_t position)
    : items_(items), position_(position < items.size() ? position : items.size()) {
  // References are taken only once the items are copied, so a copy that throws leaves none to give
  // back.
  for (IcfxObject* item : items_)
    if (item != nullptr) item->AddRef();
}

template <class Sequence>
CcfxEnumObjectSequence<Sequence>::~CcfxEnumObjectSequence() {
  for (IcfxObject* item : items_)
    if (item != nullptr) item->Release();
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // IUnknown is answered through the IcfxEnumObject base: the class has two interface bases, and
  // callers comparing identities need the same pointer each time.
  if (zk::qal::GuidEquals(iid, IID_IUnknown) || zk::qal::GuidEquals(iid, IID_IcfxEnumObject)) {
    *out = static_cast<IcfxEnumObject*>(this);
  } else if (zk::qal::GuidEquals(iid, IID_IcfxEnumID)) {
    *out = static_cast<IcfxEnumID*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

template <class Sequence>
uint32_t CcfxEnumObjectSequence<Sequence>::AddRef() {
  return static_cast<uint32_t>(references_.increment());
}

template <class Sequence>
uint32_t CcfxEnumObjectSequence<Sequence>::Release() {
  const int32_t left = references_.decrement();
  // The count is kept in a local because members must not be read after the delete.
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) {
  if (count == 0 && fetched != nullptr) {
    *fetched = items_.size() - position_;
    return S_OK;
  }
  if (count == 0 || objects == nullptr) {
    if (fetched != nullptr) *fetched = 0;
    return E_INVALIDARG;
  }
  uint32_t handedOut = 0;
  for (; handedOut < count && position_ < items_.size(); ++handedOut, ++position_) {
    IcfxObject* item = items_[position_];
    // Cleared first so that a null item leaves a null entry, which still counts as handed out.
    objects[handedOut] = nullptr;
    if (item != nullptr) item->QueryInterface(IID_IcfxObject, reinterpret_cast<void**>(&objects[handedOut]));
  }
  if (fetched != nullptr) *fetched = handedOut;
  return handedOut == count ? S_OK : S_FALSE;
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::Skip(uint32_t count) {
  // Added in 64 bits so that a huge count cannot wrap to a small position. With 5 items at
  // position 2, Skip(2) stops at 4 with S_OK; Skip(3) reaches the end and gives S_FALSE.
  if (uint64_t{position_} + count < items_.size()) {
    position_ += count;
    return S_OK;
  }
  position_ = items_.size();
  return S_FALSE;
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::Reset() {
  position_ = 0;
  return S_OK;
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::Clone(IcfxEnumObject** out) {
  static constexpr char kSignature[] =
      "HRESULT CcfxEnumObjectSequence<Sequence>::Clone(IcfxEnumObject**) [with Sequence = "
      "zk::qal::Vector<IcfxObject*>]";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  CcfxEnumObjectSequence* copy = nullptr;
  try {
    copy = new CcfxEnumObjectSequence(items_, position_);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  return copy->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(out));
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  static constexpr char kSignature[] =
      "HRESULT CcfxEnumObjectSequence<Sequence>::Next(u32, cfxID*, u32*) [with Sequence = "
      "zk::qal::Vector<IcfxObject*>]";
  // The cast selects the object overload, which settles both cases without touching an object.
  if (count == 0 || ids == nullptr) return Next(count, static_cast<IcfxObject**>(nullptr), fetched);
  // The block holds what is left, never more: the count is the caller's.
  const uint32_t left = items_.size() - position_;
  const uint32_t wanted = count < left ? count : left;
  if (wanted == 0) {
    if (fetched != nullptr) *fetched = 0;
    return S_FALSE;
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  IcfxObject** objects = new (std::nothrow) IcfxObject*[wanted];
  if (objects == nullptr) return cfxOutOfMemory(kSignature);
  uint32_t got = 0;
  Next(wanted, objects, &got);
  // Only real IDs are handed out: the walk stops before the first object whose
  // ID cannot be read (a lost connection), which the next call meets again.
  HRESULT failure = S_OK;
  // For items A, null, B, C where B's ID cannot be read, got is 4, named 1 and taken 2. The
  // position, already moved by 4, goes back by 2 and stands at B.
  uint32_t named = 0;
  uint32_t taken = 0;  // items consumed: those named and empty ones before the failure
  for (uint32_t i = 0; i < got; ++i) {
    if (objects[i] == nullptr) {
      if (failure == S_OK) ++taken;
      continue;
    }
    cfxID id = kCfxNilID;
    // After the first failure no further ID is asked for; the remaining objects are only released.
    const HRESULT read = failure == S_OK ? objects[i]->GetID(&id) : failure;
    if (SUCCEEDED(read)) {
      ids[named++] = id;
      ++taken;
    } else {
      failure = read;
    }
    objects[i]->Release();
  }
  delete[] objects;
  position_ -= got - taken;
  if (fetched != nullptr) *fetched = named;
  if (named == 0 && FAILED(failure)) return failure;
  return named == count ? S_OK : S_FALSE;
}

template <class Sequence>
HRESULT CcfxEnumObjectSequence<Sequence>::Clone(IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxEnumObject* copy = nullptr;
  const HRESULT result = Clone(&copy);
  if (FAILED(result)) return result;
  const HRESULT answer = copy->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  // Drops the reference from the object form of Clone. The caller keeps the one from the query;
  // had that failed, this would delete the clone.
  copy->Release();
  return answer;
}

// The member bodies live in this source file, so a sequence of another type needs its own
// instantiation here to link.
template class CcfxEnumObjectSequence<zk::qal::Vector<IcfxObject*>>;
