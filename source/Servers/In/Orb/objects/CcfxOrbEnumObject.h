#pragma once
// CcfxOrbEnumObject: the stored objects over the records a query selects, with the
// object filter of CcfxOrbEnumID (cfxOrbEnumKeepsRecord); it also steps backwards.
// CcfxOrbEnumExternalObject: the same walk, each object first wrapped by the
// configuration that hands the enumerator out.
//
// Invariants: storage and iterator are set for the whole life (the query may be
// null); one reference on the storage and the query, one use of the iterator. The
// wrapper storage is the one the stored objects are made over; it is not counted.
// Every operation but query-interface and reference counting runs under the
// process-wide database lock. A clone steps its own copy of the iterator, so a clone
// and its original never move each other.
#include <cstdint>

#include "objectdb/index/OrbIterator.h"
#include "source/Common/IcfxEnum.h"
#include "zk/qal/AtomicInteger.h"

class CcfxOrbStorage;
class CcfxOrbQuery;
class CcfxOrbObject;

inline constexpr IID IID_CcfxOrbEnumObject = {0xdcdbb091, 0x2432, 0x4a20, {0xac, 0xb2, 0x05, 0x5f, 0x27, 0x49, 0xbb, 0xfc}};

class CcfxOrbEnumObject : public IcfxEnumObjectBiDirectional {
 public:
  // Adds a reference to storage and query (when given) and a use to the iterator.
  CcfxOrbEnumObject(CcfxOrbStorage* storage, CcfxOrbQuery* query, COrbIteratorBase* iterator,
                    CcfxOrbStorage* wrapperStorage);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Count 0 stores the iterator's count in fetched. Otherwise S_OK when count objects
  // were stored, S_FALSE when the records ran out first, E_OUTOFMEMORY when an object
  // could not be made; fetched counts the objects stored in every case, each with one
  // reference for the caller.
  HRESULT Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) override;
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IcfxEnumObject** out) override;
  // Moves back count raw entries; S_OK also when the start comes first, and the
  // enumerator then stands on the first entry.
  HRESULT SkipBack(uint32_t count) override;

  // One object: 0 with *out set, 1 at the end (or on an engine error), or
  // E_OUTOFMEMORY with the position unchanged.
  virtual HRESULT NextOne(IcfxObject** out);

 protected:
  // Other's storage, query and wrapper storage, over the given iterator.
  CcfxOrbEnumObject(const CcfxOrbEnumObject& other, COrbIteratorBase* iterator);
  // The same over other's own iterator, which the two then share.
  CcfxOrbEnumObject(const CcfxOrbEnumObject& other);
  virtual ~CcfxOrbEnumObject();
  // A copy of the iterator at the same position, or null.
  COrbIteratorBase* CloneIterator() const;


 private:
  zk::qal::AtomicInteger references_{1};
  CcfxOrbStorage* storage_;
  CcfxOrbQuery* query_;
  TOrbSwizzler<COrbIteratorBase> iterator_;
  CcfxOrbStorage* wrapperStorage_;
};

// What the external enumerator needs of the configuration: the object a caller sees
// for a stored object (a plain or an expert-backed configuration object).
class IcfxOrbObjectTransformer {
 public:
  // On success *out holds one reference for the caller; the stored object's own
  // references are the caller's business.
  virtual HRESULT TransformInternalToExternal(CcfxOrbObject* object, IcfxObject** out) = 0;

 protected:
  ~IcfxOrbObjectTransformer() = default;
};

class CcfxOrbEnumExternalObject : public CcfxOrbEnumObject {
 public:
  // Takes over the walk of source, the storage's enumerator: it shares source's
  // iterator, so source is not stepped afterwards. The configuration outlives every
  // enumerator it hands out and is not counted.
  CcfxOrbEnumExternalObject(const CcfxOrbEnumObject& source, IcfxOrbObjectTransformer* configuration);

  HRESULT Clone(IcfxEnumObject** out) override;
  // The base steps, each object wrapped. Wrapping may load an object expert's
  // library and run its code, so it runs with the database mutex released: only
  // each step holds it.
  HRESULT Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) override;
  // The base step, its object wrapped; the stored object is released in every case.
  HRESULT NextOne(IcfxObject** out) override;

 private:
  CcfxOrbEnumExternalObject(const CcfxOrbEnumExternalObject& other, COrbIteratorBase* iterator);
  ~CcfxOrbEnumExternalObject() override = default;

  IcfxOrbObjectTransformer* configuration_;
};
