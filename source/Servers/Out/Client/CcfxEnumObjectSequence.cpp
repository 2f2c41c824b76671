/*
 * Walks a private copy of an object list and hands it out either as counted object pointers or as
 * the objects' IDs. Create copies the list and takes one reference per non-null element, the
 * destructor gives those back, and both Clone forms go through Create, so a clone counts its own
 * references. Both Next forms, Skip and Reset work on the single position_, so a caller using both
 * interfaces of one object advances one shared walk.
 */
#include "source/Servers/Out/Client/CcfxEnumObjectSequence.h"

#include <algorithm>
#include <new>

#include "source/Common/cfxTestPoint.h"

namespace {

constexpr char kSigClone[] = "virtual HRESULT CcfxEnumObjectSequence::Clone(IcfxEnumObject**)";
constexpr char kSigNextIds[] = "virtual HRESULT CcfxEnumObjectSequence::Next(u32, cfxID*, u32*)";

}  // namespace

const ZKInterfaceMapEntry* CcfxEnumObjectSequence::InterfaceMap(CcfxEnumObjectSequence* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxEnumObject>(object, &IID_IcfxEnumObject),
                                            zkMapEntry<IcfxEnumID>(object, &IID_IcfxEnumID), kZKMapEndEntry};
  return map;
}

HRESULT CcfxEnumObjectSequence::Create(const std::vector<IcfxObject*>& objects, size_t position,
                                       const char* signature, IcfxEnumObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CZKComObject<CcfxEnumObjectSequence>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxEnumObjectSequence>::CreateInstance(&made)))
    return cfxOutOfMemory(signature);
  IcfxEnumObject* sequence = made;
  // The new object starts at count 0, so this reference lets the failure path below destroy it
  // with one Release; on success it becomes the caller's.
  sequence->AddRef();
  try {
    CFX_TEST_POINT();
    made->objects_ = objects;
  } catch (const std::bad_alloc&) {
    sequence->Release();
    return cfxOutOfMemory(signature);
  }
  // Counting starts only once the copy has succeeded: if the copy throws, objects_ is still empty
  // and the destructor releases nothing.
  for (IcfxObject* object : made->objects_)
    if (object != nullptr) object->AddRef();
  made->position_ = std::min(position, made->objects_.size());
  *out = sequence;
  return S_OK;
}

CcfxEnumObjectSequence::~CcfxEnumObjectSequence() {
  for (IcfxObject* object : objects_)
    if (object != nullptr) object->Release();
}

HRESULT CcfxEnumObjectSequence::Next(uint32_t count, IcfxObject** out, uint32_t* fetched) {
  const size_t left = objects_.size() - position_;
  if (count == 0 && fetched != nullptr) {
    *fetched = static_cast<uint32_t>(left);
    return S_OK;
  }
  if (fetched != nullptr) *fetched = 0;
  if (count == 0 || out == nullptr) return E_INVALIDARG;
  if (left == 0) return S_FALSE;
  const size_t n = std::min<size_t>(count, left);
  for (size_t i = 0; i < n; ++i) {
    out[i] = objects_[position_ + i];
    if (out[i] != nullptr) out[i]->AddRef();
  }
  position_ += n;
  if (fetched != nullptr) *fetched = static_cast<uint32_t>(n);
  return n < count ? S_FALSE : S_OK;
}

HRESULT CcfxEnumObjectSequence::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  // The cast picks the object overload; a bare nullptr would fit both forms of Next.
  if (count == 0 && fetched != nullptr) return Next(count, static_cast<IcfxObject**>(nullptr), fetched);
  if (fetched != nullptr) *fetched = 0;
  if (count == 0 || ids == nullptr) return E_INVALIDARG;
  std::vector<IcfxObject*> block;
  try {
    CFX_TEST_POINT();
    // Sized by what is left, so a huge count allocates no more than the list can fill. With 3 left
    // and count 5 the block holds 3, the inner Next answers S_OK for those 3, and the return below
    // still gives S_FALSE because 3 < 5.
    block.assign(std::min<size_t>(count, objects_.size() - position_), nullptr);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigNextIds);
  }
  if (block.empty()) return S_FALSE;
  uint32_t got = 0;
  const HRESULT result = Next(static_cast<uint32_t>(block.size()), block.data(), &got);
  for (uint32_t i = 0; i < got; ++i) {
    ids[i] = kCfxNilID;
    if (block[i] == nullptr) continue;
    block[i]->GetID(&ids[i]);
    // The inner Next added this reference, but only the ID goes out to the caller.
    block[i]->Release();
  }
  if (fetched != nullptr) *fetched = got;
  return FAILED(result) ? result : (got < count ? S_FALSE : S_OK);
}

HRESULT CcfxEnumObjectSequence::Skip(uint32_t count) {
  const size_t left = objects_.size() - position_;
  // With 4 elements at position 1, 3 are left: Skip(2) moves to 3 with S_OK, while Skip(3) lands
  // on the end with S_FALSE.
  if (count < left) {
    position_ += count;
    return S_OK;
  }
  position_ = objects_.size();
  return S_FALSE;
}

HRESULT CcfxEnumObjectSequence::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CcfxEnumObjectSequence::Clone(IcfxEnumObject** out) {
  if (out == nullptr) return E_POINTER;
  return Create(objects_, position_, kSigClone, out);
}

HRESULT CcfxEnumObjectSequence::Clone(IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxEnumObject* objects = nullptr;
  HRESULT result = Clone(&objects);
  if (FAILED(result)) return result;
  result = objects->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  // The query took its own reference for *out, so Clone's is dropped; if the query failed, this
  // destroys the new sequence.
  objects->Release();
  return result;
}
