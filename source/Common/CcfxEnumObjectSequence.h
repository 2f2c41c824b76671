#pragma once
// CcfxEnumObjectSequence: an enumerator over a fixed sequence of objects,
// handed out both as objects (IcfxEnumObject) and as their IDs (IcfxEnumID).
//
// Invariants: every non-null item holds one reference, released when the
// enumerator is destroyed; the position lies between 0 and the item count. The
// reference count is atomic; the position is not, so one enumerator belongs to
// one thread. A clone owns its own copy of the items and their references.
//
// Next (count, out, fetched):
// - count 0 with fetched: fetched receives the number of items left; S_OK;
//   nothing moves;
// - count 0 without fetched, or a null out: fetched (when given) is 0;
//   E_INVALIDARG;
// - at the end: fetched (when given) is 0; S_FALSE;
// - otherwise up to count items from the position, each out entry null for a
//   null item or the item with one reference for the caller; fetched (when
//   given) receives the number handed out; S_OK when it equals count, else
//   S_FALSE.
// Skip (n) answers S_OK only when the new position is still before the end;
// otherwise the position becomes the end and the answer is S_FALSE.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxObject.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/Vector.h"

template <class Sequence>
class CcfxEnumObjectSequence final : public IcfxEnumObject, public IcfxEnumID {
 public:
  // Made with a reference count of 0: the maker asks it for IcfxEnumObject or
  // IcfxEnumID, which gives the caller the one reference. Adds a reference to
  // every non-null item; throws std::bad_alloc when the copy cannot be made.
  explicit CcfxEnumObjectSequence(const Sequence& items, uint32_t position = 0);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IcfxEnumObject** out) override;

  // The IcfxEnumID forms: each object handed out gives its ID (the nil GUID for
  // a null item) and is released again.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  HRESULT Clone(IcfxEnumID** out) override;

 private:
  ~CcfxEnumObjectSequence();

  zk::qal::AtomicInteger references_{0};
  Sequence items_;
  uint32_t position_;
};

using CcfxEnumObjectVector = CcfxEnumObjectSequence<zk::qal::Vector<IcfxObject*>>;
