#pragma once
// CcfxEnumObjectSequence: an enumerator over a fixed list of objects, handed
// out as IcfxEnumObject and as IcfxEnumID (the objects' IDs); what a read-now
// enumeration of the configuration answers.
//
// Kept true: it holds one reference on every non-null element of its own copy
// of the list for as long as it lives, and releases each once when it goes;
// the position never passes the end. It takes no lock: one enumerator serves
// one thread at a time (the elements' own counting is theirs to guard).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxObject.h"
#include "source/Servers/Out/Client/ZKComObject.h"

class CcfxEnumObjectSequence : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                               public IcfxEnumObject,
                               public IcfxEnumID {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxEnumObjectSequence* object);

  // A new sequence over a copy of `objects` (null elements allowed), at
  // `position` (at most the end), into *out with the caller's reference.
  // E_POINTER for a null out; E_OUTOFMEMORY (reported with `signature`) when
  // it cannot be made, nothing counted then.
  static HRESULT Create(const std::vector<IcfxObject*>& objects, size_t position, const char* signature,
                        IcfxEnumObject** out);

  // ---- IcfxEnumObject
  // Count 0 with fetched: *fetched = the objects left, S_OK. Count 0 or a null
  // out: E_INVALIDARG (fetched 0). Otherwise up to count objects from the
  // position, each with a reference (a null element stays null): S_OK when
  // count were handed out, else S_FALSE.
  HRESULT Next(uint32_t count, IcfxObject** out, uint32_t* fetched) override;
  // S_OK while the new position is before the end; otherwise the position
  // becomes the end and the answer is S_FALSE.
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  // A new sequence over the same objects at the same position.
  HRESULT Clone(IcfxEnumObject** out) override;

  // ---- IcfxEnumID: the same walk, handing out the objects' IDs (nil for a
  // null element).
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  HRESULT Clone(IcfxEnumID** out) override;

  virtual ~CcfxEnumObjectSequence();

 protected:
  CcfxEnumObjectSequence() = default;

 private:
  std::vector<IcfxObject*> objects_;  // one reference on each non-null element
  size_t position_ = 0;
};
