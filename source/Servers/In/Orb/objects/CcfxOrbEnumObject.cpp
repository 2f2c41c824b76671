/*
 * Wraps the records under a database iterator in stored objects, and in the derived class passes
 * each stored object to the configuration for conversion. NextOne does the work for a single
 * object: it finds the next record the filter keeps, makes the object and then advances, while
 * Next gathers the results and decides the code. The derived class reuses the base step but has
 * its own loop, because the lock must not be held during conversion. Storage and query references
 * are taken in one constructor that the others lead to, and given back in the base destructor.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbEnumObject.h"

#include <new>

#include "objectdb/schema/OrbPersist.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumID.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

CcfxOrbEnumObject::CcfxOrbEnumObject(CcfxOrbStorage* storage, CcfxOrbQuery* query, COrbIteratorBase* iterator,
                                     CcfxOrbStorage* wrapperStorage)
    : storage_(storage), query_(query), iterator_(iterator), wrapperStorage_(wrapperStorage) {
  storage_->AddRef();
  if (query_ != nullptr) query_->AddRef();
}

// Delegating takes the references in one place, and references_ starts at 1 rather than at other's
// value.
CcfxOrbEnumObject::CcfxOrbEnumObject(const CcfxOrbEnumObject& other, COrbIteratorBase* iterator)
    : CcfxOrbEnumObject(other.storage_, other.query_, iterator, other.wrapperStorage_) {}

CcfxOrbEnumObject::CcfxOrbEnumObject(const CcfxOrbEnumObject& other)
    : CcfxOrbEnumObject(other, other.iterator_.getObject()) {}

CcfxOrbEnumObject::~CcfxOrbEnumObject() {
  CcfxOrbLock lock;
  // Same order as in ~CcfxOrbEnumID: the iterator goes while the lock and the storage reference
  // are still held.
  iterator_.clear();
  CcfxOrbStorage* storage = storage_;
  storage_ = nullptr;
  storage->Release();
  if (CcfxOrbQuery* query = query_) {
    query_ = nullptr;
    query->Release();
  }
}

HRESULT CcfxOrbEnumObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxEnumObject) &&
      !cfxIsEqualGuid(iid, IID_IcfxEnumObjectBiDirectional) && !cfxIsEqualGuid(iid, IID_CcfxOrbEnumObject)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxEnumObjectBiDirectional*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbEnumObject::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxOrbEnumObject::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxOrbEnumObject::NextOne(IcfxObject** out) {
  CcfxOrbLock lock;
  *out = nullptr;
  try {
    const int32_t queryClass = query_ != nullptr && query_->subclasses == 0 ? query_->classID : -1;
    TOrbSwizzler<COrbPersistBase> record;
    iterator_->currentObject(record);
    while (record && !cfxOrbEnumKeepsRecord(record, false, queryClass)) iterator_->nextObject(record);
    if (!record) return 1;
    static constexpr const char* kSignature = "virtual HRESULT CcfxOrbEnumObject::Next(IcfxObject**)";
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    auto* object = new (std::nothrow) CcfxOrbObject(wrapperStorage_, record);
    if (object == nullptr) return cfxOutOfMemory(kSignature);
    *out = static_cast<IcfxObjectWithOrbID*>(object);
    iterator_->nextObject(record);
    return 0;
  } catch (int32_t) {
    // An object is present only if the throw came after it was stored, from the advance. The
    // caller is told 1 and would not release it, so it is released here.
    if (*out != nullptr) {
      (*out)->Release();
      *out = nullptr;
    }
    return 1;
  }
}

HRESULT CcfxOrbEnumObject::Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  if (count == 0) {
    try {
      *fetched = static_cast<uint32_t>(iterator_->getCount());
    } catch (int32_t) {
      *fetched = 0;
    }
    return S_OK;
  }
  if (objects == nullptr) return E_POINTER;
  uint32_t done = 0;
  HRESULT result = S_OK;
  while (done < count) {
    const HRESULT step = NextOne(&objects[done]);
    if (step == 0) {
      ++done;
      continue;
    }
    // The end arrives as 1, which is no failure code, and becomes S_FALSE. With count 4 and memory
    // running out on the third object, fetched is 2 and the result E_OUTOFMEMORY; the caller owns
    // the first two.
    result = FAILED(step) ? step : S_FALSE;
    break;
  }
  *fetched = done;
  return result;
}

HRESULT CcfxOrbEnumObject::Skip(uint32_t count) { return cfxOrbEnumSkip(iterator_, count); }

HRESULT CcfxOrbEnumObject::Reset() { return cfxOrbEnumReset(iterator_); }

HRESULT CcfxOrbEnumObject::SkipBack(uint32_t count) {
  CcfxOrbLock lock;
  try {
    TOrbSwizzler<COrbPersistBase> record;
    // From the third entry, SkipBack(5) reaches the second and the first, then finds nothing and
    // resets to the first. The walk can stop on an entry the filter drops; the next NextOne then
    // moves forward to a kept record.
    for (uint32_t i = 0; i < count; ++i) {
      iterator_->previousObject(record);
      if (!record) {
        // Stepping back past the first entry leaves the engine's iterator before the
        // start, where it yields nothing more: stand on the first entry instead.
        iterator_->reset();
        break;
      }
      record.clear();
    }
  } catch (int32_t) {
  }
  return S_OK;
}

// Takes no lock itself: both Clone methods call it with the lock held and put the result in a
// swizzler at once, so that it is let go on every return. Either kind of failure becomes null.
COrbIteratorBase* CcfxOrbEnumObject::CloneIterator() const {
  try {
    return iterator_->clone();
  } catch (int32_t) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

HRESULT CcfxOrbEnumObject::Clone(IcfxEnumObject** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  *out = nullptr;
  const TOrbSwizzler<COrbIteratorBase> copy(CloneIterator());
  if (!copy) return E_FAIL;
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbEnumObject::Clone(IcfxEnumObject**)";
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* clone = new (std::nothrow) CcfxOrbEnumObject(*this, copy);
  if (clone == nullptr) return cfxOutOfMemory(kSignature);
  *out = clone;
  return S_OK;
}

CcfxOrbEnumExternalObject::CcfxOrbEnumExternalObject(const CcfxOrbEnumObject& source,
                                                     IcfxOrbObjectTransformer* configuration)
    : CcfxOrbEnumObject(source),
      configuration_(configuration) {}

CcfxOrbEnumExternalObject::CcfxOrbEnumExternalObject(const CcfxOrbEnumExternalObject& other,
                                                     COrbIteratorBase* iterator)
    : CcfxOrbEnumObject(other, iterator), configuration_(other.configuration_) {}

HRESULT CcfxOrbEnumExternalObject::Next(uint32_t count, IcfxObject** objects, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  // Counting steps nothing and wraps nothing.
  if (count == 0) return CcfxOrbEnumObject::Next(0, objects, fetched);
  if (objects == nullptr) return E_POINTER;
  uint32_t done = 0;
  HRESULT result = S_OK;
  while (done < count) {
    // No lock around this loop: it would still be held while NextOne converts the object.
    const HRESULT step = NextOne(&objects[done]);
    // Success without an object ends the loop too, so no counted slot is null.
    if (step == 0 && objects[done] != nullptr) {
      ++done;
      continue;
    }
    result = FAILED(step) ? step : S_FALSE;
    break;
  }
  *fetched = done;
  return result;
}

HRESULT CcfxOrbEnumExternalObject::NextOne(IcfxObject** out) {
  IcfxObject* stored = nullptr;
  HRESULT step;
  {
    CcfxOrbLock lock;
    // Named with its class to reach the base step; a plain call would come back to this override.
    step = CcfxOrbEnumObject::NextOne(&stored);
  }
  if (step != 0 || stored == nullptr) {
    *out = nullptr;
    return step;
  }
  // The cast retraces the one in the base NextOne and is valid because that step makes nothing but
  // CcfxOrbObject. The iterator has already advanced, so after a failed conversion the next call
  // goes on with the following record.
  const HRESULT wrapped =
      configuration_->TransformInternalToExternal(static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(stored)), out);
  stored->Release();
  if (FAILED(wrapped)) *out = nullptr;
  return wrapped;
}

HRESULT CcfxOrbEnumExternalObject::Clone(IcfxEnumObject** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  *out = nullptr;
  const TOrbSwizzler<COrbIteratorBase> copy(CloneIterator());
  if (!copy) return E_FAIL;
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbEnumExternalObject::Clone(IcfxEnumObject**)";
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The inherited Clone would return an enumerator that hands out unconverted objects.
  auto* clone = new (std::nothrow) CcfxOrbEnumExternalObject(*this, copy);
  if (clone == nullptr) return cfxOutOfMemory(kSignature);
  *out = clone;
  return S_OK;
}
